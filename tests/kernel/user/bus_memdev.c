/* The memory devices of major 1 through nodes made here: null swallows
   writes and reads as empty, zero reads as zeros, full refuses writes with
   ENOSPC, seeks on all three go to 0, and minors without a device refuse
   the open. */
#include "uprog.h"

#define BUS_S_IFCHR 0020000
#define BUS_ENOSPC 28
/* the user encoding of a device number: minor low byte, then major */
#define BUS_DEV(major, minor) (((minor) & 0xff) | ((major) << 8) | (((minor) & ~0xff) << 12))

static long bus_node(const char *path, int minor)
{
    return usys4(NR_mknodat, F_AT_FDCWD, path, BUS_S_IFCHR | 0666, BUS_DEV(1, minor));
}

static int bus_all(const unsigned char *p, unsigned long n, unsigned char v)
{
    while (n--)
        if (*p++ != v)
            return 0;
    return 1;
}

static unsigned char big[10000];

int umain(long arg, u64 vdso)
{
    unsigned char buf[256];

    CHECK(1, bus_node("/bus_null", 3) == 0);
    CHECK(2, bus_node("/bus_zero", 5) == 0);
    CHECK(3, bus_node("/bus_full", 7) == 0);
    CHECK(4, bus_node("/bus_gap", 2) == 0);
    CHECK(5, bus_node("/bus_past", 12) == 0);

    long fd = fs_open("/bus_null", F_O_RDWR, 0);
    CHECK(10, fd >= 0);
    CHECK(11, fs_read(fd, buf, sizeof(buf)) == 0);
    CHECK(12, fs_write(fd, big, 1000) == 1000);
    CHECK(13, fs_lseek(fd, 123, F_SEEK_SET) == 0);
    CHECK(14, fs_lseek(fd, 5, F_SEEK_END) == 0);
    CHECK(15, fs_close(fd) == 0);

    fd = fs_open("/bus_zero", F_O_RDWR, 0);
    CHECK(20, fd >= 0);
    memset(buf, 0xa5, sizeof(buf));
    CHECK(21, fs_read(fd, buf, 100) == 100);
    CHECK(22, bus_all(buf, 100, 0) && buf[100] == 0xa5);
    memset(big, 0x5a, sizeof(big));
    /* more than one chunk at a time */
    CHECK(23, fs_read(fd, big, sizeof(big)) == (long)sizeof(big));
    CHECK(24, bus_all(big, sizeof(big), 0));
    CHECK(25, fs_write(fd, buf, 10) == 10);
    CHECK(26, fs_lseek(fd, 77, F_SEEK_SET) == 0);
    CHECK(27, fs_close(fd) == 0);

    fd = fs_open("/bus_full", F_O_RDWR, 0);
    CHECK(30, fd >= 0);
    CHECK(31, fs_write(fd, buf, 1) == -BUS_ENOSPC);
    memset(buf, 0xa5, sizeof(buf));
    CHECK(32, fs_read(fd, buf, 64) == 64 && bus_all(buf, 64, 0));
    CHECK(33, fs_lseek(fd, 10, F_SEEK_CUR) == 0);
    CHECK(34, fs_close(fd) == 0);

    /* minors without a device */
    CHECK(40, fs_open("/bus_gap", F_O_RDONLY, 0) == -F_ENXIO);
    CHECK(41, fs_open("/bus_past", F_O_RDONLY, 0) == -F_ENXIO);

    fs_unlink("/bus_null", 0);
    fs_unlink("/bus_zero", 0);
    fs_unlink("/bus_full", 0);
    fs_unlink("/bus_gap", 0);
    fs_unlink("/bus_past", 0);
    return 0;
}
