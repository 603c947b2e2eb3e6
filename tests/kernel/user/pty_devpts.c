/* devpts instances: option errors, the per-instance limit, and a remount
   that resets the options (the "ptmx" node loses its permissions). */
#include "uprog.h"

int umain(long arg, u64 vdso)
{
    CHECK(1, fs_mkdir("/ptyd", 0755) == 0);
    CHECK(2, pt_mount("devpts", "/ptyd", "devpts", 0, "foo") == -22);
    CHECK(3, pt_mount("devpts", "/ptyd", "devpts", 0, "max=1048577") == -22);
    CHECK(4, pt_mount("devpts", "/ptyd", "devpts", 0, "mode=9") == -22);
    CHECK(5, pt_mount("devpts", "/ptyd", "devpts", 0, "max=1,ptmxmode=0666,,gid=5") == 0);

    unsigned int mode = 0;
    unsigned long rdev = 0;
    CHECK(6, pt_stat("/ptyd/ptmx", &mode, &rdev) == 0 && mode == (PT_S_IFCHR | 0666));
    long a = tt_open("/ptyd/ptmx", PT_O_RDWR | PT_O_NOCTTY);
    CHECK(7, a >= 0);
    CHECK(8, tt_open("/ptyd/ptmx", PT_O_RDWR | PT_O_NOCTTY) == -28);
    fs_close(a);
    /* the index came back with the close */
    a = tt_open("/ptyd/ptmx", PT_O_RDWR | PT_O_NOCTTY);
    CHECK(9, a >= 0);
    fs_close(a);

    /* a remount without options: defaults again */
    CHECK(10, pt_mount("devpts", "/ptyd", "devpts", MS_REMOUNT, "") == 0);
    CHECK(11, pt_stat("/ptyd/ptmx", &mode, &rdev) == 0 && mode == PT_S_IFCHR);
    CHECK(12, usys2(NR_umount2, "/ptyd", 0) == 0);

    /* max=0 allows no terminal at all */
    CHECK(13, pt_mount("devpts", "/ptyd", "devpts", 0, "max=0,ptmxmode=666") == 0);
    CHECK(14, tt_open("/ptyd/ptmx", PT_O_RDWR | PT_O_NOCTTY) == -28);
    CHECK(15, usys2(NR_umount2, "/ptyd", 0) == 0);
    return 0;
}
