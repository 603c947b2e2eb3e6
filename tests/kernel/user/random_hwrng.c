/* /dev/hwrng (a node the test made at /hwrng_test_dev) as a user sees it.
   Step 0: no source is registered; step 1: a source giving 0x5a bytes;
   step 2: the same source without data, read without waiting. Opening for
   writing is refused in every step. */
#include "uprog.h"

#define RH_EINVAL 22
#define RH_ENODEV 19
#define RH_EAGAIN 11
#define RH_EFAULT 14
#define RH_O_NONBLOCK 04000

static const char node[] = "/hwrng_test_dev";

int umain(long step, u64 vdso)
{
    static unsigned char buf[200];
    CHECK(1, fs_open(node, F_O_RDWR, 0) == -RH_EINVAL);
    CHECK(2, fs_open(node, F_O_WRONLY, 0) == -RH_EINVAL);
    long fd = fs_open(node, F_O_RDONLY | (step == 2 ? RH_O_NONBLOCK : 0), 0);
    CHECK(3, fd >= 0);
    if (step == 0) {
        CHECK(10, fs_read(fd, buf, 16) == -RH_ENODEV);
    } else if (step == 1) {
        CHECK(20, fs_read(fd, buf, sizeof(buf)) == (long)sizeof(buf));
        for (unsigned i = 0; i < sizeof(buf); i++)
            CHECK(21, buf[i] == 0x5a);
        CHECK(22, fs_read(fd, (void *)16, 8) == -RH_EFAULT);
        CHECK(23, fs_read(fd, buf, 0) == 0);
    } else {
        /* whatever is still buffered comes first, then nothing */
        long n;
        int rounds = 0;
        while ((n = fs_read(fd, buf, sizeof(buf))) > 0 && rounds < 10)
            rounds++;
        CHECK(30, n == -RH_EAGAIN);
    }
    fs_close(fd);
    return 0;
}
