/* Reading and writing a ramfs file: positional and vector forms, per-call
   flags, seeking (end, data, hole, negative), appending, truncating and
   the bad-descriptor answers. */
#include "uprog.h"

int umain(long arg, u64 vdso)
{
    char buf[64];
    const char *dir = "/files_rw";
    const char *path = "/files_rw/a";

    CHECK(1, umkdir(dir, 0755) == 0);
    long fd = uopen(path, F_O_CREAT | F_O_RDWR | F_O_EXCL, 0644);
    CHECK(2, fd >= 0);
    CHECK(3, uopen(path, F_O_CREAT | F_O_RDWR | F_O_EXCL, 0644) == -F_EEXIST);
    CHECK(4, uwrite(fd, "hello world", 11) == 11);
    CHECK(5, ulseek(fd, 0, F_SEEK_CUR) == 11);
    /* positional calls leave the position alone */
    CHECK(6, usys4(NR_pwrite64, fd, "W", 1, 6) == 1);
    CHECK(7, usys4(NR_pread64, fd, buf, 5, 6) == 5 && umemeq(buf, "World", 5));
    CHECK(8, ulseek(fd, 0, F_SEEK_CUR) == 11);
    CHECK(9, usys4(NR_pread64, fd, buf, 1, -1) == -EINVAL);
    /* seeking: from the end, data and hole, and before the start */
    CHECK(10, ulseek(fd, -5, F_SEEK_END) == 6);
    CHECK(11, uread(fd, buf, 64) == 5 && umemeq(buf, "World", 5));
    CHECK(12, uread(fd, buf, 64) == 0);
    CHECK(13, ulseek(fd, 3, F_SEEK_DATA) == 3);
    CHECK(14, ulseek(fd, 3, F_SEEK_HOLE) == 11);
    CHECK(15, ulseek(fd, 11, F_SEEK_DATA) == -F_ENXIO);
    CHECK(16, ulseek(fd, -1, F_SEEK_SET) == -EINVAL);
    CHECK(17, ulseek(fd, 0, 5) == -EINVAL);
    CHECK(18, ulseek(fd, 0, F_SEEK_CUR) == 11);
    /* vectors: writev gathers, readv scatters */
    struct uiovec w[3] = {{(void *)"ab", 2}, {(void *)"", 0}, {(void *)"cde", 3}};
    CHECK(19, ulseek(fd, 0, F_SEEK_SET) == 0);
    CHECK(20, usys3(NR_writev, fd, w, 3) == 5);
    char r1[2], r2[8];
    struct uiovec r[2] = {{r1, 2}, {r2, 8}};
    CHECK(21, ulseek(fd, 0, F_SEEK_SET) == 0);
    CHECK(22, usys3(NR_readv, fd, r, 2) == 10);
    CHECK(23, umemeq(r1, "ab", 2) && umemeq(r2, "cde World", 8));
    /* preadv2: offset -1 reads at the position and moves it, an offset
       leaves it; unknown flags and no-wait are refused */
    CHECK(24, ulseek(fd, 2, F_SEEK_SET) == 2);
    struct uiovec one = {buf, 3};
    CHECK(25, usys6(NR_preadv2, fd, (long)&one, 1, -1, 0, 0) == 3 && umemeq(buf, "cde", 3));
    CHECK(26, ulseek(fd, 0, F_SEEK_CUR) == 5);
    CHECK(27, usys6(NR_preadv2, fd, (long)&one, 1, 0, 0, 0) == 3 && umemeq(buf, "abc", 3));
    CHECK(28, ulseek(fd, 0, F_SEEK_CUR) == 5);
    CHECK(29, usys6(NR_preadv2, fd, (long)&one, 1, 0, 0, 0x20) == -F_EOPNOTSUPP);
    CHECK(30, usys6(NR_preadv2, fd, (long)&one, 1, 0, 0, F_RWF_NOWAIT) == -F_EOPNOTSUPP);
    CHECK(31, usys6(NR_preadv2, fd, (long)&one, 0, 0, 0, 0x20) == 0);
    CHECK(32, uclose(fd) == 0);
    CHECK(33, uclose(fd) == -F_EBADF);
    /* bad descriptors */
    CHECK(34, uread(fd, buf, 1) == -F_EBADF);
    CHECK(35, uwrite(-1, buf, 1) == -F_EBADF);
    CHECK(36, ulseek(999, 0, F_SEEK_SET) == -F_EBADF);
    /* a read-only descriptor cannot write, a write-only one cannot read */
    fd = uopen(path, F_O_RDONLY, 0);
    CHECK(37, fd >= 0);
    CHECK(38, uwrite(fd, "x", 1) == -F_EBADF);
    CHECK(39, uclose(fd) == 0);
    fd = uopen(path, F_O_WRONLY | F_O_APPEND, 0);
    CHECK(40, fd >= 0);
    CHECK(41, uread(fd, buf, 1) == -F_EBADF);
    /* appending writes go to the end whatever the position */
    CHECK(42, ulseek(fd, 0, F_SEEK_SET) == 0);
    CHECK(43, uwrite(fd, "!", 1) == 1);
    CHECK(44, ulseek(fd, 0, F_SEEK_CUR) == 12);
    CHECK(45, uclose(fd) == 0);
    /* truncation on open empties the file */
    fd = uopen(path, F_O_RDWR | F_O_TRUNC, 0);
    CHECK(46, fd >= 0);
    CHECK(47, ulseek(fd, 0, F_SEEK_END) == 0);
    CHECK(48, uread(fd, buf, 8) == 0);
    CHECK(49, uclose(fd) == 0);
    /* a directory reads as -EISDIR */
    fd = uopen(dir, F_O_RDONLY | F_O_DIRECTORY, 0);
    CHECK(50, fd >= 0);
    CHECK(51, uread(fd, buf, 8) == -F_EISDIR);
    CHECK(52, uclose(fd) == 0);
    /* openat2: a short record and non-zero tail bytes are refused */
    u64 how[5] = {0, 0, 0, 0, 0};
    CHECK(53, usys4(NR_openat2, F_AT_FDCWD, path, how, 16) == -EINVAL);
    how[4] = 1;
    CHECK(54, usys4(NR_openat2, F_AT_FDCWD, path, how, 40) == -F_E2BIG);
    how[4] = 0;
    fd = usys4(NR_openat2, F_AT_FDCWD, path, how, 40);
    CHECK(55, fd >= 0);
    CHECK(56, uclose(fd) == 0);
    CHECK(57, uunlink(path, 0) == 0);
    CHECK(58, uunlink(dir, F_AT_REMOVEDIR) == 0);
    return 0;
}
