/* getcwd: the root, a new working directory, the size limits, a removed
   working directory, and one outside the root after chroot. Answers 100
   when the image cannot create directories (no path walk yet). */
#include "uprog.h"

static int streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

int umain(long arg, u64 vdso)
{
    char buf[256];
    long n;

    n = usys3(NR_mkdirat, AT_FDCWD, "/dcache_cwd", 0755);
    if (n == -ENOSYS)
        return 100;
    CHECK(1, n == 0);

    /* the length counts the NUL */
    n = usys2(NR_getcwd, buf, sizeof(buf));
    CHECK(2, n == 2 && streq(buf, "/"));

    CHECK(3, usys1(NR_chdir, "/dcache_cwd") == 0);
    n = usys2(NR_getcwd, buf, sizeof(buf));
    CHECK(4, n == 12 && streq(buf, "/dcache_cwd"));
    CHECK(5, usys2(NR_getcwd, buf, 12) == 12);
    CHECK(6, usys2(NR_getcwd, buf, 11) == -ERANGE);
    CHECK(7, usys2(NR_getcwd, 0, 0) == -ERANGE);

    /* the working directory removed under us */
    CHECK(8, usys3(NR_unlinkat, AT_FDCWD, "/dcache_cwd", AT_REMOVEDIR) == 0);
    CHECK(9, usys2(NR_getcwd, buf, sizeof(buf)) == -ENOENT);

    /* a working directory outside the root after chroot (the two
       directories stay behind: nothing outside the new root is
       reachable any more) */
    CHECK(10, usys1(NR_chdir, "/") == 0);
    CHECK(11, usys3(NR_mkdirat, AT_FDCWD, "/dcache_jail", 0755) == 0);
    CHECK(12, usys3(NR_mkdirat, AT_FDCWD, "/dcache_out", 0755) == 0);
    CHECK(13, usys1(NR_chdir, "/dcache_out") == 0);
    CHECK(14, usys1(NR_chroot, "/dcache_jail") == 0);
    n = usys2(NR_getcwd, buf, sizeof(buf));
    CHECK(15, n == 25 && streq(buf, "(unreachable)/dcache_out"));
    return 0;
}
