/* What a program sees of the driver core in sysfs (mounted on /sys by the
   test case): /sys/class and /sys/devices list their entries, and a class
   device's "dev" and "uevent" files read as the device's number and
   variables. */
#include "uprog.h"

/* Whether the directory lists an entry called name. */
static int lists(const char *dir, const char *name)
{
    static char buf[512] __attribute__((aligned(8)));
    long fd = fs_open(dir, F_O_RDONLY | F_O_DIRECTORY, 0);
    if (fd < 0)
        return 0;
    int found = 0;
    long n;
    while ((n = usys3(NR_getdents64, fd, buf, sizeof(buf))) > 0) {
        for (long off = 0; off < n;) {
            unsigned short reclen = *(unsigned short *)(buf + off + 16);
            if (fs_streq(buf + off + 19, name))
                found = 1;
            off += reclen;
        }
    }
    fs_close(fd);
    return found;
}

/* Reads a whole small file; its length or a negative error. */
static long slurp(const char *name, char *buf, long size)
{
    long fd = fs_open(name, F_O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long total = 0, n;
    while (total < size - 1 && (n = fs_read(fd, buf + total, size - 1 - total)) > 0)
        total += n;
    buf[total] = 0;
    fs_close(fd);
    return total;
}

static int has_line(const char *text, const char *line)
{
    for (const char *p = text; *p;) {
        const char *a = p, *b = line;
        while (*b && *a == *b)
            a++, b++;
        if (!*b && (*a == '\n'))
            return 1;
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return 0;
}

int umain(long arg, u64 vdso)
{
    static char buf[1024];
    CHECK(1, lists("/sys", "class") && lists("/sys", "devices") && lists("/sys", "dev"));
    CHECK(2, lists("/sys/class", "kobjtest"));
    CHECK(3, lists("/sys/devices", "virtual"));
    CHECK(4, lists("/sys/class/kobjtest", "kobju"));
    CHECK(5, slurp("/sys/class/kobjtest/kobju/dev", buf, sizeof(buf)) == 6 && fs_streq(buf, "243:2\n"));
    CHECK(6, slurp("/sys/class/kobjtest/kobju/uevent", buf, sizeof(buf)) > 0);
    CHECK(7, has_line(buf, "MAJOR=243") && has_line(buf, "MINOR=2") && has_line(buf, "DEVNAME=kobju"));
    CHECK(8, lists("/sys/dev/char", "243:2"));
    CHECK(9, slurp("/sys/dev/char/243:2/dev", buf, sizeof(buf)) == 6 && fs_streq(buf, "243:2\n"));
    return 0;
}
