/* Making and removing names: mkdir and rmdir (with non-empty directories
   and the dot names), unlink, rename with its exchange and no-replace
   forms and the moves a directory may not make, hard links, symbolic
   links and readlink. */
#include "uprog.h"

/* Whether the link name reads back as text. */
static int link_says(const char *name, const char *text, long len)
{
    char buf[64];
    long n = u_readlink(name, buf, sizeof(buf));
    return n == len && u_memeq(buf, text, len);
}

int umain(long arg, u64 vdso)
{
    char buf[16];
    (void)arg;
    (void)vdso;

    /* mkdir */
    CHECK(1, u_mkdir("/nd", 0755) == 0);
    CHECK(2, u_mkdir("/nd/a", 0755) == 0);
    CHECK(3, u_mkdir("/nd/b/", 0755) == 0); /* a trailing slash is fine for a directory */
    CHECK(4, u_mkdir("/nd/a", 0755) == -U_EEXIST);
    CHECK(5, u_mkdir("/", 0755) == -U_EEXIST);
    CHECK(6, u_mkdir("/nd/a/.", 0755) == -U_EEXIST);
    CHECK(7, u_touch("/nd/f") == 0);
    CHECK(8, u_mkdir("/nd/f/x", 0755) == -U_ENOTDIR);
    CHECK(9, u_mkdir("/nd/missing/x", 0755) == -U_ENOENT);
    /* mknod: a trailing slash on a file, a directory type */
    CHECK(10, usys4(NR_mknodat, U_AT_FDCWD, "/nd/n/", U_S_IFREG | 0644, 0) == -U_ENOENT);
    CHECK(11, usys4(NR_mknodat, U_AT_FDCWD, "/nd/n", U_S_IFDIR | 0755, 0) == -U_EPERM);
    CHECK(12, usys4(NR_mknodat, U_AT_FDCWD, "/nd/n", 0644, 0) == 0); /* type 0: a regular file */
    CHECK(13, u_exists("/nd/n"));

    /* rmdir */
    CHECK(14, u_touch("/nd/a/x") == 0);
    CHECK(15, u_rmdir("/nd/a") == -U_ENOTEMPTY);
    CHECK(16, u_rmdir("/nd/a/.") == -U_EINVAL);
    CHECK(17, u_rmdir("/nd/a/..") == -U_ENOTEMPTY);
    CHECK(18, u_rmdir("/") == -U_EBUSY);
    CHECK(19, u_rmdir("/nd/f") == -U_ENOTDIR);
    CHECK(20, u_rmdir("/nd/b") == 0);
    CHECK(21, !u_exists("/nd/b"));

    /* unlink */
    CHECK(22, u_unlink("/nd/a") == -U_EISDIR);
    CHECK(23, u_unlink("/nd/a/") == -U_EISDIR);
    CHECK(24, u_unlink("/nd/f/") == -U_ENOTDIR);
    CHECK(25, u_unlink("/nd/..") == -U_EISDIR);
    CHECK(26, usys3(NR_unlinkat, U_AT_FDCWD, "/nd/f", 1) == -U_EINVAL);
    CHECK(27, u_unlink("/nd/n") == 0);
    CHECK(28, u_unlink("/nd/n") == -U_ENOENT);

    /* rename */
    CHECK(29, u_rename2("/nd/f", "/nd/g", 0) == 0);
    CHECK(30, !u_exists("/nd/f") && u_exists("/nd/g"));
    CHECK(31, u_touch("/nd/h") == 0);
    CHECK(32, u_rename2("/nd/g", "/nd/h", U_RENAME_NOREPLACE) == -U_EEXIST);
    CHECK(33, u_symlink("one", "/nd/s1") == 0);
    CHECK(34, u_symlink("two", "/nd/s2") == 0);
    CHECK(35, u_rename2("/nd/s1", "/nd/s2", U_RENAME_EXCHANGE) == 0);
    CHECK(36, link_says("/nd/s1", "two", 3) && link_says("/nd/s2", "one", 3));
    CHECK(37, u_rename2("/nd/s1", "/nd/none", U_RENAME_EXCHANGE) == -U_ENOENT);
    CHECK(38, u_rename2("/nd/s1", "/nd/s2", U_RENAME_EXCHANGE | U_RENAME_NOREPLACE) == -U_EINVAL);
    CHECK(39, u_rename2("/nd/s1", "/nd/s2", 8) == -U_EINVAL);
    CHECK(40, u_mkdir("/nd/a/sub", 0755) == 0);
    CHECK(41, u_rename2("/nd/a", "/nd/a/sub/in", 0) == -U_EINVAL); /* into its own subtree */
    CHECK(42, u_rename2("/nd/a/sub", "/nd/a", 0) == -U_ENOTEMPTY); /* over its ancestor */
    CHECK(43, u_rename2("/nd/g", "/nd/g/", 0) == -U_ENOTDIR);
    CHECK(44, u_rename2("/nd/a/sub", "/nd/sub2/", 0) == 0); /* directories may have one */
    CHECK(45, u_exists("/nd/sub2") && !u_exists("/nd/a/sub"));
    CHECK(46, u_rename2("/nd/sub2", "/nd/h", 0) == -U_ENOTDIR);
    CHECK(47, u_rename2("/nd/h", "/nd/sub2", 0) == -U_EISDIR);
    /* a file onto a hard link of itself: nothing changes */
    CHECK(48, u_link("/nd/g", "/nd/g2") == 0);
    CHECK(49, u_rename2("/nd/g", "/nd/g2", 0) == 0);
    CHECK(50, u_exists("/nd/g") && u_exists("/nd/g2"));

    /* link */
    CHECK(51, u_link("/nd/a", "/nd/alink") == -U_EPERM);
    CHECK(52, u_link("/nd/none", "/nd/nlink") == -U_ENOENT);
    CHECK(53, u_link("/nd/g", "/nd/h") == -U_EEXIST);
    CHECK(54, usys6(NR_linkat, U_AT_FDCWD, (long)"/nd/g", U_AT_FDCWD, (long)"/nd/g3", 1, 0) == -U_EINVAL);
    /* linkat follows a final link only when asked */
    CHECK(55, u_symlink("g", "/nd/lg") == 0);
    CHECK(56, u_link("/nd/lg", "/nd/lg2") == 0);
    CHECK(57, link_says("/nd/lg2", "g", 1));
    CHECK(58, usys6(NR_linkat, U_AT_FDCWD, (long)"/nd/lg", U_AT_FDCWD, (long)"/nd/g4",
                    U_AT_SYMLINK_FOLLOW, 0) == 0);
    CHECK(59, u_readlink("/nd/g4", buf, sizeof(buf)) == -U_EINVAL);
    CHECK(60, u_unlink("/nd/g") == 0 && u_exists("/nd/g2"));

    /* symlink and readlink */
    CHECK(61, u_symlink("some/target text", "/nd/t") == 0);
    CHECK(62, link_says("/nd/t", "some/target text", 16));
    buf[4] = 'Z';
    CHECK(63, u_readlink("/nd/t", buf, 4) == 4 && u_memeq(buf, "some", 4) && buf[4] == 'Z');
    CHECK(64, u_readlink("/nd/h", buf, sizeof(buf)) == -U_EINVAL);
    CHECK(65, u_symlink("x", "/nd/t") == -U_EEXIST);
    CHECK(66, u_symlink("", "/nd/empty") == -U_ENOENT);
    return 0;
}
