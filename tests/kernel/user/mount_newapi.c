/* The descriptor-based mount calls: a detached copy from open_tree moved
   into place, a ramfs made with fsopen/fsconfig/fsmount, mount_setattr, and
   the flag and size checks of each. */
#include "uprog.h"

#define OPEN_TREE_CLONE 0x1
#define AT_RECURSIVE 0x8000
#define MOVE_MOUNT_F_EMPTY_PATH 0x4
#define FSCONFIG_CMD_CREATE 6
#define MOUNT_ATTR_RDONLY 0x1
#define MOUNT_ATTR_NODEV 0x4

struct mount_attr_rec {
    u64 attr_set, attr_clr, propagation, userns_fd;
    u64 extra;
};

int umain(long arg, u64 vdso)
{
    CHECK(1, mt_mkdir("/un_src") == 0 && mt_mkdir("/un_dst") == 0);
    CHECK(2, mt_mount("un_src", "/un_src", "ramfs", 0) == 0);
    CHECK(3, mt_mkdir("/un_src/inside") == 0);

    /* a recursive copy needs the clone flag */
    CHECK(4, usys3(NR_open_tree, AT_FDCWD, "/un_src", AT_RECURSIVE) == -EINVAL);
    long tree = usys3(NR_open_tree, AT_FDCWD, "/un_src", OPEN_TREE_CLONE);
    CHECK(5, tree >= 0);
    /* a detached copy is nowhere until moved */
    CHECK(6, !mt_exists("/un_dst/inside"));
    CHECK(7, usys5(NR_move_mount, tree, "", AT_FDCWD, "/un_dst", MOVE_MOUNT_F_EMPTY_PATH) == 0);
    CHECK(8, mt_exists("/un_dst/inside"));
    /* closing the descriptor of a moved tree leaves the mount in place */
    CHECK(9, usys1(NR_close, tree) == 0);
    CHECK(10, mt_exists("/un_dst/inside"));
    CHECK(11, mt_umount_settled("/un_dst", 0) == 0);
    CHECK(12, !mt_exists("/un_dst/inside"));

    /* a new ramfs through a file-system context */
    long fsfd = usys2(NR_fsopen, "ramfs", 0);
    CHECK(13, fsfd >= 0);
    CHECK(14, usys5(NR_fsconfig, fsfd, FSCONFIG_CMD_CREATE, 0, 0, 0) == 0);
    /* an access-time field value that does not exist */
    CHECK(15, usys3(NR_fsmount, fsfd, 0, 0x30) == -EINVAL);
    long mfd = usys3(NR_fsmount, fsfd, 0, MOUNT_ATTR_NODEV);
    CHECK(16, mfd >= 0);
    /* the context is used up */
    CHECK(17, usys3(NR_fsmount, fsfd, 0, 0) == -UM_EBUSY);
    CHECK(18, usys5(NR_move_mount, mfd, "", AT_FDCWD, "/un_dst", MOVE_MOUNT_F_EMPTY_PATH) == 0);
    CHECK(19, mt_mkdir("/un_dst/made") == 0);
    CHECK(20, !mt_exists("/un_src/made"));
    usys1(NR_close, mfd);
    usys1(NR_close, fsfd);

    /* mount_setattr: sizes, a no-op record, then read-only */
    struct mount_attr_rec a = {0, 0, 0, 0, 0};
    CHECK(21, usys5(NR_mount_setattr, AT_FDCWD, "/un_dst", 0, &a, 24) == -EINVAL);
    a.extra = 1;
    CHECK(22, usys5(NR_mount_setattr, AT_FDCWD, "/un_dst", 0, &a, 40) == -7);
    a.extra = 0;
    CHECK(23, usys5(NR_mount_setattr, AT_FDCWD, "/nonexistent", 0, &a, 32) == 0);
    a.attr_set = MOUNT_ATTR_RDONLY;
    CHECK(24, usys5(NR_mount_setattr, AT_FDCWD, "/un_dst", 0, &a, 32) == 0);
    CHECK(25, mt_mkdir("/un_dst/later") == -UM_EROFS);
    a.attr_set = 0;
    a.attr_clr = MOUNT_ATTR_RDONLY;
    CHECK(26, usys5(NR_mount_setattr, AT_FDCWD, "/un_dst", 0, &a, 32) == 0);
    CHECK(27, mt_mkdir("/un_dst/later") == 0);

    CHECK(28, mt_umount_settled("/un_dst", 0) == 0);
    CHECK(29, mt_umount_settled("/un_src", 0) == 0);
    CHECK(30, mt_rmdir("/un_src") == 0 && mt_rmdir("/un_dst") == 0);
    return 0;
}
