/* tmpfs from a user program: the size and inode limits of a small mount
   and its statfs figures, remount, sparse files with SEEK_DATA/SEEK_HOLE,
   hole punching, symbolic links short and long, rename exchange and
   whiteout, extended attributes, a shared file mapping and shared anonymous memory seen across
   fork. */
#include "uprog.h"

static char buf[4096];

static int all_bytes(const char *p, long n, char c)
{
    for (long i = 0; i < n; i++)
        if (p[i] != c)
            return 0;
    return 1;
}

/* A 64 KiB mount of 5 inodes filled to the brim. */
static int limits(void)
{
    struct tm_statfs st;
    CHECK(10, mt_mkdir("/tm") == 0);
    CHECK(11, tm_mount("tmpfs", "/tm", "tmpfs", 0, "size=64k,nr_inodes=5,mode=1777") == 0);
    CHECK(12, tm_statfs("/tm", &st) == 0);
    CHECK(13, st.f_type == TMPFS_SUPER_MAGIC && st.f_bsize == 4096);
    CHECK(14, st.f_blocks == 16 && st.f_bfree == 16 && st.f_bavail == 16);
    CHECK(15, st.f_files == 5 && st.f_ffree == 4); /* the root takes one */

    long fd = tm_open("/tm/a");
    CHECK(16, fd >= 0);
    for (int i = 0; i < 4096; i++)
        buf[i] = 'w';
    long total = 0, r;
    while ((r = usys3(TM_NR_write, fd, buf, 4096)) > 0)
        total += r;
    CHECK(17, total == 65536 && r == -TM_ENOSPC);
    CHECK(18, tm_statfs("/tm", &st) == 0 && st.f_bfree == 0);
    /* truncation gives the blocks back */
    CHECK(19, usys2(TM_NR_ftruncate, fd, 4096) == 0);
    CHECK(20, tm_statfs("/tm", &st) == 0 && st.f_bfree == 15);
    /* more than the mount holds is refused at once */
    CHECK(21, tm_fallocate(fd, 0, 0, 128 * 1024) == -TM_ENOSPC);
    CHECK(22, usys1(TM_NR_close, fd) == 0);

    /* inode slots: root, a, b, c, d; then nothing, hard links included */
    CHECK(23, u_touch("/tm/b") == 0 && u_touch("/tm/c") == 0 && u_touch("/tm/d") == 0);
    CHECK(24, tm_open("/tm/e") == -TM_ENOSPC);
    CHECK(25, usys6(TM_NR_linkat, TM_AT_FDCWD, (long)"/tm/b", TM_AT_FDCWD, (long)"/tm/l", 0, 0) == -TM_ENOSPC);
    CHECK(26, tm_statfs("/tm", &st) == 0 && st.f_ffree == 0);
    CHECK(27, u_unlink("/tm/d") == 0);
    CHECK(28, tm_statfs("/tm", &st) == 0 && st.f_ffree == 1);
    CHECK(29, usys6(TM_NR_linkat, TM_AT_FDCWD, (long)"/tm/b", TM_AT_FDCWD, (long)"/tm/l", 0, 0) == 0);
    CHECK(30, tm_open("/tm/e") == -TM_ENOSPC);
    CHECK(31, u_unlink("/tm/l") == 0);

    /* remount: a larger size; an unknown huge value is refused */
    CHECK(32, tm_mount(0, "/tm", 0, TM_MS_REMOUNT, "size=128k") == 0);
    CHECK(33, tm_statfs("/tm", &st) == 0 && st.f_blocks == 32 && st.f_bfree == 31);
    CHECK(34, tm_mount(0, "/tm", 0, TM_MS_REMOUNT, "huge=sometimes") == -TM_EINVAL);
    CHECK(35, tm_mount(0, "/tm", 0, TM_MS_REMOUNT, "nr_inodes=2") == -TM_EINVAL);
    /* a preallocation that runs out of room takes back what it allocated */
    fd = tm_open("/tm/a");
    CHECK(37, fd >= 0 && tm_fallocate(fd, 0, 4096, 32 * 4096) == -TM_ENOSPC);
    CHECK(38, tm_statfs("/tm", &st) == 0 && st.f_bfree == 31);
    CHECK(39, usys3(TM_NR_lseek, fd, 0, 2) == 4096 && usys1(TM_NR_close, fd) == 0);
    CHECK(36, usys2(TM_NR_umount2, "/tm", 0) == 0);
    return 0;
}

static int sparse_and_holes(void)
{
    struct tm_statfs st;
    long fd = tm_open("/tm2/sparse");
    CHECK(40, fd >= 0);
    CHECK(41, usys2(TM_NR_ftruncate, fd, 5 * 4096) == 0);
    CHECK(42, tm_pwrite(fd, "X", 1, 8192 + 10) == 1);
    CHECK(43, tm_statfs("/tm2", &st) == 0);
    unsigned long bfree = st.f_bfree;
    CHECK(44, usys3(TM_NR_lseek, fd, 0, TM_SEEK_DATA) == 8192);
    CHECK(45, usys3(TM_NR_lseek, fd, 8192, TM_SEEK_HOLE) == 12288);
    CHECK(46, usys3(TM_NR_lseek, fd, 0, TM_SEEK_HOLE) == 0);
    CHECK(47, usys3(TM_NR_lseek, fd, 12288, TM_SEEK_DATA) == -TM_ENXIO);
    CHECK(48, usys3(TM_NR_lseek, fd, -1, TM_SEEK_DATA) == -TM_ENXIO);
    /* holes read as zeros and take no memory */
    buf[0] = 1;
    CHECK(49, tm_pread(fd, buf, 4096, 4096) == 4096 && all_bytes(buf, 4096, 0));
    CHECK(50, tm_pread(fd, buf, 4096, 5 * 4096) == 0);
    CHECK(51, tm_statfs("/tm2", &st) == 0 && st.f_bfree == bfree);
    CHECK(52, usys1(TM_NR_close, fd) == 0);

    /* a punched hole not aligned to pages: edges zeroed, whole pages freed */
    fd = tm_open("/tm2/punch");
    CHECK(53, fd >= 0);
    for (int i = 0; i < 4096; i++)
        buf[i] = 'A';
    for (int i = 0; i < 3; i++)
        CHECK(54, tm_pwrite(fd, buf, 4096, i * 4096) == 4096);
    CHECK(55, tm_statfs("/tm2", &st) == 0);
    bfree = st.f_bfree;
    CHECK(56, tm_fallocate(fd, TM_FALLOC_PUNCH_HOLE | TM_FALLOC_KEEP_SIZE, 100, 8192) == 0);
    CHECK(57, tm_statfs("/tm2", &st) == 0 && st.f_bfree == bfree + 1);
    static char all[3 * 4096];
    CHECK(58, tm_pread(fd, all, sizeof(all), 0) == (long)sizeof(all));
    CHECK(59, all_bytes(all, 100, 'A') && all_bytes(all + 100, 8192, 0) && all_bytes(all + 8292, 12288 - 8292, 'A'));
    CHECK(60, usys3(TM_NR_lseek, fd, 0, 2) == 12288); /* the size is kept */
    CHECK(61, tm_fallocate(fd, TM_FALLOC_ZERO_RANGE, 0, 4096) == -TM_EOPNOTSUPP);
    /* preallocation grows the size and reads as zeros */
    CHECK(62, tm_fallocate(fd, 0, 12288, 8192) == 0);
    CHECK(63, usys3(TM_NR_lseek, fd, 0, 2) == 20480);
    CHECK(64, tm_pread(fd, buf, 4096, 16384) == 4096 && all_bytes(buf, 4096, 0));
    CHECK(65, usys1(TM_NR_close, fd) == 0);
    return 0;
}

static int names(void)
{
    static char target[300], got[400];
    CHECK(70, usys3(TM_NR_symlinkat, "short/target", TM_AT_FDCWD, "/tm2/s") == 0);
    CHECK(71, usys4(TM_NR_readlinkat, TM_AT_FDCWD, "/tm2/s", got, sizeof(got)) == 12 && u_memeq(got, "short/target", 12));
    for (int i = 0; i < 299; i++)
        target[i] = (char)('a' + i % 26);
    target[299] = 0;
    CHECK(72, usys3(TM_NR_symlinkat, target, TM_AT_FDCWD, "/tm2/long") == 0);
    CHECK(73, usys4(TM_NR_readlinkat, TM_AT_FDCWD, "/tm2/long", got, sizeof(got)) == 299 && u_memeq(got, target, 299));

    long fd = tm_open("/tm2/x");
    CHECK(74, fd >= 0 && tm_pwrite(fd, "x", 1, 0) == 1 && usys1(TM_NR_close, fd) == 0);
    fd = tm_open("/tm2/y");
    CHECK(75, fd >= 0 && tm_pwrite(fd, "y", 1, 0) == 1 && usys1(TM_NR_close, fd) == 0);
    CHECK(76, usys6(TM_NR_renameat2, TM_AT_FDCWD, (long)"/tm2/x", TM_AT_FDCWD, (long)"/tm2/y", TM_RENAME_EXCHANGE, 0) == 0);
    fd = tm_open("/tm2/x");
    CHECK(77, fd >= 0 && tm_pread(fd, got, 1, 0) == 1 && got[0] == 'y' && usys1(TM_NR_close, fd) == 0);
    /* a whiteout stays under the old name */
    CHECK(78, usys6(TM_NR_renameat2, TM_AT_FDCWD, (long)"/tm2/x", TM_AT_FDCWD, (long)"/tm2/z", TM_RENAME_WHITEOUT, 0) == 0);
    CHECK(79, u_exists("/tm2/x") && u_exists("/tm2/z"));

    /* trusted and security attributes live in the inode; user ones are refused */
    CHECK(90, usys6(TM_NR_setxattr, (long)"/tm2/z", (long)"trusted.k", (long)"val", 3, 0, 0) == 0);
    CHECK(91, usys4(TM_NR_getxattr, "/tm2/z", "trusted.k", got, sizeof(got)) == 3 && u_memeq(got, "val", 3));
    CHECK(92, usys6(TM_NR_setxattr, (long)"/tm2/z", (long)"user.k", (long)"val", 3, 0, 0) == -TM_EOPNOTSUPP);

    /* attribute flags: no-dump and no-atime are kept, others refused */
    fd = tm_open("/tm2/z");
    int flags = 0x40 | 0x80;
    CHECK(93, fd >= 0 && usys3(TM_NR_ioctl, fd, TM_FS_IOC_SETFLAGS, &flags) == 0);
    flags = 0;
    CHECK(94, usys3(TM_NR_ioctl, fd, TM_FS_IOC_GETFLAGS, &flags) == 0 && flags == (0x40 | 0x80));
    flags = 0x8; /* synchronous updates mean nothing in memory */
    CHECK(95, usys3(TM_NR_ioctl, fd, TM_FS_IOC_SETFLAGS, &flags) == -TM_EOPNOTSUPP);
    CHECK(96, usys1(TM_NR_close, fd) == 0);
    return 0;
}

static int mappings(void)
{
    long fd = tm_open("/tm2/m");
    CHECK(80, fd >= 0 && usys2(TM_NR_ftruncate, fd, 4096) == 0);
    volatile char *p = (volatile char *)tm_mmap(fd, 4096, TM_MAP_SHARED);
    CHECK(81, (long)p > 0);
    long pid = ufork();
    if (pid == 0) {
        p[7] = 'C';
        uexit(0);
    }
    int status = -1;
    CHECK(82, pid > 0 && uwait(pid, &status) == pid && status == 0);
    char c = 0;
    CHECK(83, p[7] == 'C' && tm_pread(fd, &c, 1, 7) == 1 && c == 'C');
    CHECK(84, usys2(TM_NR_munmap, p, 4096) == 0 && usys1(TM_NR_close, fd) == 0);

    volatile char *a = (volatile char *)tm_mmap(-1, 8192, TM_MAP_SHARED | TM_MAP_ANONYMOUS);
    CHECK(85, (long)a > 0);
    CHECK(86, a[4096 + 5] == 0);
    pid = ufork();
    if (pid == 0) {
        a[4096 + 5] = 7;
        a[0] = 9;
        uexit(0);
    }
    CHECK(87, pid > 0 && uwait(pid, &status) == pid && status == 0);
    CHECK(88, a[4096 + 5] == 7 && a[0] == 9);
    CHECK(89, usys2(TM_NR_munmap, a, 8192) == 0);
    return 0;
}

int umain(long arg, u64 vdso)
{
    int r = limits();
    if (r)
        return r;
    CHECK(2, mt_mkdir("/tm2") == 0);
    CHECK(3, tm_mount("tmpfs", "/tm2", "tmpfs", 0, "size=1m") == 0);
    if ((r = sparse_and_holes()) || (r = names()) || (r = mappings()))
        return r;
    CHECK(4, usys2(TM_NR_umount2, "/tm2", 0) == 0);
    return 0;
}
