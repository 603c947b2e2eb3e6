/* The control files of a bus in sysfs, over the fake bus the kernel case
   set up: device kt-u-0 bound to driver kt-u, device kt-v-0 added while
   automatic probing was off. Unbinding and binding by name, unknown names,
   drivers_autoprobe, drivers_probe and the bus's devices directory.
   Exit 100: no sysfs to mount. */
#include "uprog.h"

#define BUS_ENODEV 19
#define D "/bus_sys/bus/ktbus"

static long bus_write(const char *path, const char *text)
{
    long fd = fs_open(path, F_O_WRONLY, 0);
    if (fd < 0)
        return fd;
    unsigned long n = 0;
    while (text[n])
        n++;
    long ret = fs_write(fd, text, n);
    fs_close(fd);
    return ret;
}

static long bus_read(const char *path, char *buf, unsigned long n)
{
    long fd = fs_open(path, F_O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long ret = fs_read(fd, buf, n);
    fs_close(fd);
    return ret;
}

int umain(long arg, u64 vdso)
{
    char buf[16];

    CHECK(1, fs_mkdir("/bus_sys", 0755) == 0);
    if (usys6(NR_mount, (long)"sysfs", (long)"/bus_sys", (long)"sysfs", 0, 0, 0) != 0)
        return 100;

    /* the device is listed under the bus */
    long fd = fs_open(D "/devices/kt-u-0", F_O_RDONLY | F_O_DIRECTORY, 0);
    CHECK(2, fd >= 0);
    fs_close(fd);

    /* unbind by name, with or without the newline; twice is no device */
    CHECK(3, bus_write(D "/drivers/kt-u/unbind", "kt-u-0\n") == 7);
    CHECK(4, bus_write(D "/drivers/kt-u/unbind", "kt-u-0") == -BUS_ENODEV);
    CHECK(5, bus_write(D "/drivers/kt-u/bind", "nosuch") == -BUS_ENODEV);
    CHECK(6, bus_write(D "/drivers/kt-u/bind", "kt-u-0") == 6);
    /* the driver of another name cannot unbind it */
    CHECK(7, bus_write(D "/drivers/kt-v/unbind", "kt-u-0") == -BUS_ENODEV);

    /* autoprobe is off (the kernel case turned it off before adding kt-v-0) */
    CHECK(10, bus_read(D "/drivers_autoprobe", buf, sizeof(buf)) == 2 && fs_memeq(buf, "0\n", 2));
    CHECK(11, bus_write(D "/drivers_probe", "nosuch\n") == -BUS_ENODEV);
    CHECK(12, bus_write(D "/drivers_probe", "kt-v-0\n") == 7);
    CHECK(13, bus_write(D "/drivers_autoprobe", "1") == 1);
    CHECK(14, bus_read(D "/drivers_autoprobe", buf, sizeof(buf)) == 2 && fs_memeq(buf, "1\n", 2));
    CHECK(15, bus_write(D "/uevent", "change") == 6);
    return 0;
}
