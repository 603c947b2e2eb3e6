/* Reading and writing a ramfs file: positional and vector forms, per-call
   flags, seeking (end, data, hole, negative), appending, truncating and
   the bad-descriptor answers. */
#include "uprog.h"

int umain(long arg, u64 vdso)
{
    char buf[64];
    const char *dir = "/files_rw";
    const char *path = "/files_rw/a";

    CHECK(1, fs_mkdir(dir, 0755) == 0);
    long fd = fs_open(path, F_O_CREAT | F_O_RDWR | F_O_EXCL, 0644);
    CHECK(2, fd >= 0);
    CHECK(3, fs_open(path, F_O_CREAT | F_O_RDWR | F_O_EXCL, 0644) == -F_EEXIST);
    CHECK(4, fs_write(fd, "hello world", 11) == 11);
    CHECK(5, fs_lseek(fd, 0, F_SEEK_CUR) == 11);
    /* positional calls leave the position alone */
    CHECK(6, usys4(NR_pwrite64, fd, "W", 1, 6) == 1);
    CHECK(7, usys4(NR_pread64, fd, buf, 5, 6) == 5 && fs_memeq(buf, "World", 5));
    CHECK(8, fs_lseek(fd, 0, F_SEEK_CUR) == 11);
    CHECK(9, usys4(NR_pread64, fd, buf, 1, -1) == -EINVAL);
    /* seeking: from the end, data and hole, and before the start */
    CHECK(10, fs_lseek(fd, -5, F_SEEK_END) == 6);
    CHECK(11, fs_read(fd, buf, 64) == 5 && fs_memeq(buf, "World", 5));
    CHECK(12, fs_read(fd, buf, 64) == 0);
    CHECK(13, fs_lseek(fd, 3, F_SEEK_DATA) == 3);
    CHECK(14, fs_lseek(fd, 3, F_SEEK_HOLE) == 11);
    CHECK(15, fs_lseek(fd, 11, F_SEEK_DATA) == -F_ENXIO);
    CHECK(16, fs_lseek(fd, -1, F_SEEK_SET) == -EINVAL);
    CHECK(17, fs_lseek(fd, 0, 5) == -EINVAL);
    CHECK(18, fs_lseek(fd, 0, F_SEEK_CUR) == 11);
    /* vectors: writev gathers, readv scatters */
    struct fs_iovec w[3] = {{(void *)"ab", 2}, {(void *)"", 0}, {(void *)"cde", 3}};
    CHECK(19, fs_lseek(fd, 0, F_SEEK_SET) == 0);
    CHECK(20, usys3(NR_writev, fd, w, 3) == 5);
    char r1[2], r2[8];
    struct fs_iovec r[2] = {{r1, 2}, {r2, 8}};
    CHECK(21, fs_lseek(fd, 0, F_SEEK_SET) == 0);
    CHECK(22, usys3(NR_readv, fd, r, 2) == 10);
    CHECK(23, fs_memeq(r1, "ab", 2) && fs_memeq(r2, "cde World", 8));
    /* preadv2: offset -1 reads at the position and moves it, an offset
       leaves it; unknown flags and no-wait are refused */
    CHECK(24, fs_lseek(fd, 2, F_SEEK_SET) == 2);
    struct fs_iovec one = {buf, 3};
    CHECK(25, usys6(NR_preadv2, fd, (long)&one, 1, -1, 0, 0) == 3 && fs_memeq(buf, "cde", 3));
    CHECK(26, fs_lseek(fd, 0, F_SEEK_CUR) == 5);
    CHECK(27, usys6(NR_preadv2, fd, (long)&one, 1, 0, 0, 0) == 3 && fs_memeq(buf, "abc", 3));
    CHECK(28, fs_lseek(fd, 0, F_SEEK_CUR) == 5);
    CHECK(29, usys6(NR_preadv2, fd, (long)&one, 1, 0, 0, 0x20) == -F_EOPNOTSUPP);
    CHECK(30, usys6(NR_preadv2, fd, (long)&one, 1, 0, 0, F_RWF_NOWAIT) == -F_EOPNOTSUPP);
    CHECK(31, usys6(NR_preadv2, fd, (long)&one, 0, 0, 0, 0x20) == 0);
    CHECK(32, fs_close(fd) == 0);
    CHECK(33, fs_close(fd) == -F_EBADF);
    /* bad descriptors */
    CHECK(34, fs_read(fd, buf, 1) == -F_EBADF);
    CHECK(35, fs_write(-1, buf, 1) == -F_EBADF);
    CHECK(36, fs_lseek(999, 0, F_SEEK_SET) == -F_EBADF);
    /* a read-only descriptor cannot write, a write-only one cannot read */
    fd = fs_open(path, F_O_RDONLY, 0);
    CHECK(37, fd >= 0);
    CHECK(38, fs_write(fd, "x", 1) == -F_EBADF);
    CHECK(39, fs_close(fd) == 0);
    fd = fs_open(path, F_O_WRONLY | F_O_APPEND, 0);
    CHECK(40, fd >= 0);
    CHECK(41, fs_read(fd, buf, 1) == -F_EBADF);
    /* appending writes go to the end whatever the position */
    CHECK(42, fs_lseek(fd, 0, F_SEEK_SET) == 0);
    CHECK(43, fs_write(fd, "!", 1) == 1);
    CHECK(44, fs_lseek(fd, 0, F_SEEK_CUR) == 12);
    CHECK(45, fs_close(fd) == 0);
    /* truncation on open empties the file */
    fd = fs_open(path, F_O_RDWR | F_O_TRUNC, 0);
    CHECK(46, fd >= 0);
    CHECK(47, fs_lseek(fd, 0, F_SEEK_END) == 0);
    CHECK(48, fs_read(fd, buf, 8) == 0);
    CHECK(49, fs_close(fd) == 0);
    /* a directory reads as -EISDIR */
    fd = fs_open(dir, F_O_RDONLY | F_O_DIRECTORY, 0);
    CHECK(50, fd >= 0);
    CHECK(51, fs_read(fd, buf, 8) == -F_EISDIR);
    CHECK(52, fs_close(fd) == 0);
    /* openat2: a short record and non-zero tail bytes are refused */
    u64 how[5] = {0, 0, 0, 0, 0};
    CHECK(53, usys4(NR_openat2, F_AT_FDCWD, path, how, 16) == -EINVAL);
    how[4] = 1;
    CHECK(54, usys4(NR_openat2, F_AT_FDCWD, path, how, 40) == -F_E2BIG);
    how[4] = 0;
    fd = usys4(NR_openat2, F_AT_FDCWD, path, how, 40);
    CHECK(55, fd >= 0);
    CHECK(56, fs_close(fd) == 0);
    CHECK(57, fs_unlink(path, 0) == 0);
    CHECK(58, fs_unlink(dir, F_AT_REMOVEDIR) == 0);
    return 0;
}
