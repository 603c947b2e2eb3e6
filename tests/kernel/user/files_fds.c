/* Descriptor numbers seen from a user program: dup takes the lowest free
   number, dup3 refuses equal numbers, close_range closes a range and
   checks its bounds. */
#include "uprog.h"

int umain(long arg, u64 vdso)
{
    CHECK(1, fs_mkdir("/files_fds", 0755) == 0);
    long a = fs_open("/files_fds/a", F_O_CREAT | F_O_RDWR, 0600);
    long b = fs_open("/files_fds/a", F_O_RDONLY, 0);
    CHECK(2, a >= 0 && b > a);
    long d = usys1(NR_dup, a);
    CHECK(3, d > b);
    CHECK(4, usys3(NR_dup3, a, a, 0) == -EINVAL);
    CHECK(5, usys3(NR_dup3, a, 40, F_O_CLOEXEC) == 40);
    CHECK(6, usys3(NR_dup3, 39, 41, 0) == -F_EBADF);
    /* the duplicate shares the position */
    CHECK(7, fs_write(40, "xyz", 3) == 3);
    CHECK(8, fs_lseek(a, 0, F_SEEK_CUR) == 3);
    CHECK(9, usys3(NR_close_range, 5, 4, 0) == -EINVAL);
    CHECK(10, usys3(NR_close_range, d, ~0UL, 0) == 0);
    CHECK(11, fs_close(40) == -F_EBADF && fs_close(d) == -F_EBADF);
    /* the freed numbers are handed out again, lowest first */
    CHECK(12, usys1(NR_dup, b) == d);
    CHECK(13, fs_close(d) == 0 && fs_close(b) == 0 && fs_close(a) == 0);
    CHECK(14, fs_unlink("/files_fds/a", 0) == 0);
    CHECK(15, fs_unlink("/files_fds", F_AT_REMOVEDIR) == 0);
    return 0;
}
