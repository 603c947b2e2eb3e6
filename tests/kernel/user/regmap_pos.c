/* The register-map debugfs "registers" file read from positions that are
   not line starts, with debugfs mounted at /rmdbg by the test case: a
   position inside a line restarts at that line, and a count smaller than
   one line gives nothing. Lines are "RR: VVVVVVVV\n" (13 bytes). */
#include "uprog.h"

#define NR_openat 56
#define NR_close 57
#define NR_lseek 62
#define NR_read 63
#define AT_FDCWD -100
#define O_RDONLY 0
#define SEEK_SET 0

int umain(long arg, u64 vdso)
{
    char buf[32];
    long fd = usys4(NR_openat, AT_FDCWD, "/rmdbg/regmap/dummy-ktest/registers", O_RDONLY, 0);
    CHECK(1, fd >= 0);
    CHECK(2, usys3(NR_lseek, fd, 14, SEEK_SET) == 14);
    long n = usys3(NR_read, fd, buf, 13);
    CHECK(3, n == 13);
    CHECK(4, buf[0] == '0' && buf[1] == '4' && buf[2] == ':' && buf[12] == '\n');
    CHECK(5, usys3(NR_lseek, fd, 0, 1) == 14 + 13); /* advanced by the bytes copied */
    CHECK(6, usys3(NR_read, fd, buf, 12) == 0);      /* less than one line */
    usys1(NR_close, fd);
    return 0;
}
