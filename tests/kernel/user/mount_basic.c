/* mount(2) and umount(2) from a user program: a ramfs mounted and written
   to, refused while a file on it is open, binds, read-only mounts, lazy
   unmounts, bad flags, and pivot_root inside a child's own mount
   namespace. */
#include "uprog.h"

static int pivot_child(void)
{
    /* the namespace root cannot be pivoted: work under a mount of its own */
    if (mt_mkdir("/upv") || mt_mount("upv", "/upv", "ramfs", 0))
        return 20;
    if (usys1(NR_chroot, "/upv") || usys1(NR_chdir, "/"))
        return 21;
    if (mt_mkdir("/new") || mt_mount("upv_new", "/new", "ramfs", 0) || mt_mkdir("/new/old"))
        return 22;
    if (mt_mkdir("/new/mark"))
        return 23;
    if (usys2(NR_pivot_root, "/new", "/new/old") != 0)
        return 24;
    if (usys1(NR_chdir, "/"))
        return 25;
    /* the new root shows its own entries, the old one sits on /old */
    if (!mt_exists("/mark") || !mt_exists("/old/new"))
        return 26;
    /* pivoting onto the current root again is refused */
    if (usys2(NR_pivot_root, "/", "/old") != -UM_EBUSY)
        return 27;
    if (mt_umount("/old", UM_MNT_DETACH))
        return 28;
    if (mt_exists("/old/new"))
        return 29;
    return 0;
}

int umain(long arg, u64 vdso)
{
    /* a ramfs, written through an open file */
    CHECK(1, mt_mkdir("/um") == 0);
    CHECK(2, mt_mount("um_src", "/um", "ramfs", 0) == 0);
    long fd = usys4(NR_openat, AT_FDCWD, "/um/f", UM_O_CREAT | UM_O_RDWR, 0644);
    CHECK(3, fd >= 0);
    CHECK(4, usys3(NR_write, fd, "hi", 2) == 2);
    /* busy while the file is open */
    CHECK(5, mt_umount("/um", 0) == -UM_EBUSY);
    CHECK(6, usys1(NR_close, fd) == 0);
    CHECK(7, mt_umount_settled("/um", 0) == 0);
    CHECK(8, !mt_exists("/um/f"));

    /* a bind shows the source's entries */
    CHECK(9, mt_mkdir("/ub1") == 0 && mt_mkdir("/ub2") == 0);
    CHECK(10, mt_mount("/ub1", "/ub2", 0, UM_MS_BIND) == 0);
    CHECK(11, mt_mkdir("/ub1/x") == 0);
    CHECK(12, mt_exists("/ub2/x"));
    /* made read-only through the bind alone */
    CHECK(13, mt_mount(0, "/ub2", 0, UM_MS_REMOUNT | UM_MS_BIND | UM_MS_RDONLY) == 0);
    CHECK(14, mt_mkdir("/ub2/y") == -UM_EROFS);
    CHECK(15, mt_mkdir("/ub1/y") == 0);
    CHECK(16, mt_umount("/ub2", 0) == 0);
    CHECK(17, !mt_exists("/ub2/x"));

    /* a lazy unmount takes effect even while busy */
    CHECK(18, mt_mount("um_src2", "/um", "ramfs", 0) == 0);
    fd = usys4(NR_openat, AT_FDCWD, "/um/g", UM_O_CREAT | UM_O_RDWR, 0600);
    CHECK(19, fd >= 0);
    CHECK(30, mt_umount("/um", UM_MNT_DETACH) == 0);
    CHECK(31, !mt_exists("/um/g"));
    /* the open file still works */
    CHECK(32, usys3(NR_write, fd, "x", 1) == 1);
    CHECK(33, usys1(NR_close, fd) == 0);

    /* unknown flags and unknown types */
    CHECK(34, mt_umount("/um", 0x10) == -EINVAL);
    CHECK(35, mt_mount("x", "/um", "no-such-type", 0) == -19);
    CHECK(36, mt_mount("/ub1", "/um/nonexistent", 0, UM_MS_BIND) == -UM_ENOENT);

    /* pivot_root in a child with its own mount namespace: the parent's
       tree is untouched */
    long child = usys6(NR_clone, SIGCHLD | UM_CLONE_NEWNS, 0, 0, 0, 0, 0);
    if (child == 0)
        uexit(pivot_child());
    int status = -1;
    CHECK(37, child > 0 && uwait(child, &status) == child);
    CHECK(38, status == 0);
    CHECK(39, mt_exists("/ub1/x"));
    CHECK(40, !mt_exists("/upv/new"));

    CHECK(41, mt_rmdir("/ub1/x") == 0 && mt_rmdir("/ub1/y") == 0);
    CHECK(42, mt_rmdir("/ub1") == 0 && mt_rmdir("/ub2") == 0 && mt_rmdir("/um") == 0);
    CHECK(43, mt_rmdir("/upv") == 0);
    return 0;
}
