/* A ramfs mounted by mount(2) in the tree: statfs by path, the read-only
   flag after a remount, and a super block that goes away at umount. */
#include "uprog.h"

int umain(long arg, u64 vdso)
{
    struct ustatfs st;
    const char *dir = "/superstat";
    CHECK(1, usys3(NR_mkdirat, AT_FDCWD, dir, 0755) == 0);
    CHECK(2, usys6(NR_mount, (long)"none", (long)dir, (long)"ramfs", 0, (long)"mode=700,size=1m", 0) == 0);
    CHECK(3, usys2(NR_statfs, dir, &st) == 0);
    CHECK(4, st.f_type == RAMFS_MAGIC && st.f_bsize == 4096 && st.f_namelen == 255);
    CHECK(5, (st.f_flags & ST_VALID) && !(st.f_flags & ST_RDONLY));
    CHECK(6, usys6(NR_mount, 0, (long)dir, 0, MS_REMOUNT | MS_RDONLY, 0, 0) == 0);
    CHECK(7, usys2(NR_statfs, dir, &st) == 0 && (st.f_flags & ST_RDONLY));
    CHECK(8, usys2(NR_umount2, dir, 0) == 0);
    /* the directory below is rootfs again: also ramfs, writable */
    CHECK(9, usys2(NR_statfs, dir, &st) == 0 && st.f_type == RAMFS_MAGIC && !(st.f_flags & ST_RDONLY));
    CHECK(10, usys3(NR_unlinkat, AT_FDCWD, dir, AT_REMOVEDIR) == 0);
    CHECK(11, usys2(NR_statfs, dir, &st) == -2);
    return 0;
}
