/* What a program sees of the driver core in sysfs (mounted on /sys by the
   test case): /sys/class and /sys/devices list their entries, and a class
   device's "dev" and "uevent" files read as the device's number and
   variables. */
#include "uprog.h"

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
    CHECK(1, fs_lists("/sys", "class") && fs_lists("/sys", "devices") && fs_lists("/sys", "dev"));
    CHECK(2, fs_lists("/sys/class", "kobjtest"));
    CHECK(3, fs_lists("/sys/devices", "virtual"));
    CHECK(4, fs_lists("/sys/class/kobjtest", "kobju"));
    CHECK(5, fs_slurp("/sys/class/kobjtest/kobju/dev", buf, sizeof(buf)) == 6 && fs_streq(buf, "243:2\n"));
    CHECK(6, fs_slurp("/sys/class/kobjtest/kobju/uevent", buf, sizeof(buf)) > 0);
    CHECK(7, has_line(buf, "MAJOR=243") && has_line(buf, "MINOR=2") && has_line(buf, "DEVNAME=kobju"));
    CHECK(8, fs_lists("/sys/dev/char", "243:2"));
    CHECK(9, fs_slurp("/sys/dev/char/243:2/dev", buf, sizeof(buf)) == 6 && fs_streq(buf, "243:2\n"));
    return 0;
}
