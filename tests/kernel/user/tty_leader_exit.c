/* A session leader that takes a line of the test driver as its terminal
   and exits holding it: the terminal is hung up. */
#include "uprog.h"

int umain(long arg, u64 vdso)
{
    CHECK(1, tt_setsid() > 0);
    long fd = tt_open("/ttyktest0", 2 /* O_RDWR */);
    CHECK(2, fd >= 0);
    int sid = 0;
    CHECK(3, tt_ioctl(fd, TT_TIOCGSID, &sid) == 0 && sid == tt_getpid());
    return 0;
}
