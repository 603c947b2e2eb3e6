/* Bad inputs to the name-taking calls: each is refused with its error and
   the tree is left exactly as it was. */
#include "uprog.h"

/* A small non-null address, used where a call should fail with EFAULT on copying the name in, as
   distinct from an empty name, which gives ENOENT. */
#define BAD_PTR ((const char *)0x10)

static char huge[4200];

/* One row of the table: call number, raw arguments and expected result. Pointers are cast to long
   so that calls with different signatures share one shape, and err is stored already negated, as
   the raw system call returns it. */
struct bad_call {
    long nr;
    long a0, a1, a2, a3, a4;
    long err;
};

/* Builds a small tree, runs each table row against it, then checks that no refused call left a
   trace. Row i fails with 10 + i and a stray name with 60 + i, so the return value alone tells
   which entry to look at. */
int umain(long arg, u64 vdso)
{
    (void)arg;
    (void)vdso;
    /* Needs a file system without /nb, since mkdir refuses an existing name. */
    CHECK(1, u_mkdir("/nb", 0755) == 0);
    CHECK(2, u_mkdir("/nb/d", 0755) == 0);
    CHECK(3, u_touch("/nb/d/keep") == 0);
    /* The target is relative, so it resolves inside /nb/d. The link also serves as an existing
       destination for the linkat and renameat2 rows. */
    CHECK(4, u_symlink("keep", "/nb/d/lk") == 0);
    /* Only 4150 of the 4200 bytes are filled; the static array's remaining zeroes terminate the
       string. */
    for (int i = 0; i < 4150; i++)
        huge[i] = 'h';
    huge[0] = '/';
    /* A descriptor of a regular file, for the row that passes it as a directory. It must be open
       before the table is built, because the row copies its value. */
    long ffd = u_open("/nb/d/keep", U_O_RDONLY, 0);
    CHECK(5, ffd >= 0);

    const struct bad_call calls[] = {
        {NR_mkdirat, U_AT_FDCWD, (long)BAD_PTR, 0755, 0, 0, -U_EFAULT},
        {NR_mkdirat, U_AT_FDCWD, (long)"", 0755, 0, 0, -U_ENOENT},
        {NR_mkdirat, U_AT_FDCWD, (long)huge, 0755, 0, 0, -U_ENAMETOOLONG},
        {NR_mkdirat, 999, (long)"x", 0755, 0, 0, -U_EBADF},
        {NR_mkdirat, ffd, (long)"x", 0755, 0, 0, -U_ENOTDIR},
        {NR_mkdirat, U_AT_FDCWD, (long)"/nb/d/keep/x", 0755, 0, 0, -U_ENOTDIR},
        {NR_mknodat, U_AT_FDCWD, (long)"/nb/d/q", 0170644, 0, 0, -U_EINVAL},
        {NR_unlinkat, U_AT_FDCWD, (long)"/nb/d/keep", 0x100, 0, 0, -U_EINVAL},
        {NR_unlinkat, U_AT_FDCWD, (long)"/nb/d/keep/", 0, 0, 0, -U_ENOTDIR},
        {NR_unlinkat, U_AT_FDCWD, (long)"/nb/d", 0, 0, 0, -U_EISDIR},
        {NR_unlinkat, U_AT_FDCWD, (long)"/nb/d", U_AT_REMOVEDIR, 0, 0, -U_ENOTEMPTY},
        {NR_unlinkat, U_AT_FDCWD, (long)BAD_PTR, 0, 0, 0, -U_EFAULT},
        {NR_symlinkat, (long)BAD_PTR, U_AT_FDCWD, (long)"/nb/d/s", 0, 0, -U_EFAULT},
        {NR_symlinkat, (long)"t", U_AT_FDCWD, (long)"/nb/d/keep", 0, 0, -U_EEXIST},
        {NR_symlinkat, (long)"t", U_AT_FDCWD, (long)"/nb/d/none/s", 0, 0, -U_ENOENT},
        {NR_linkat, U_AT_FDCWD, (long)"/nb/d/keep", U_AT_FDCWD, (long)"/nb/d/k2", 0x2, -U_EINVAL},
        {NR_linkat, U_AT_FDCWD, (long)"/nb/d/keep", U_AT_FDCWD, (long)"/nb/d/lk", 0, -U_EEXIST},
        {NR_linkat, U_AT_FDCWD, (long)"/nb/d", U_AT_FDCWD, (long)"/nb/d2", 0, -U_EPERM},
        {NR_linkat, U_AT_FDCWD, (long)"", U_AT_FDCWD, (long)"/nb/d/k3", 0, -U_ENOENT},
        {NR_renameat2, U_AT_FDCWD, (long)"/nb/d/keep", U_AT_FDCWD, (long)"/nb/d/k4", 8, -U_EINVAL},
        {NR_renameat2, U_AT_FDCWD, (long)"/nb/d/keep", U_AT_FDCWD, (long)"/nb/d/lk",
         U_RENAME_NOREPLACE, -U_EEXIST},
        {NR_renameat2, U_AT_FDCWD, (long)"/nb/d/none", U_AT_FDCWD, (long)"/nb/d/k5", 0, -U_ENOENT},
        {NR_renameat2, U_AT_FDCWD, (long)"/nb/d", U_AT_FDCWD, (long)"/nb/d/sub", 0, -U_EINVAL},
        {NR_renameat2, U_AT_FDCWD, (long)"/nb/d/..", U_AT_FDCWD, (long)"/nb/x", 0, -U_EBUSY},
        {NR_renameat2, U_AT_FDCWD, (long)"/nb/d/keep", U_AT_FDCWD, (long)"/", 0, -U_EBUSY},
        {NR_renameat2, U_AT_FDCWD, (long)"/nb/d/keep", U_AT_FDCWD, (long)"/nb/d/.",
         U_RENAME_NOREPLACE, -U_EEXIST},
        {NR_renameat2, U_AT_FDCWD, (long)"", U_AT_FDCWD, (long)"/nb/d/k6", 0, -U_ENOENT},
        {NR_renameat2, U_AT_FDCWD, (long)"/nb/d/keep", U_AT_FDCWD, (long)BAD_PTR, 0, -U_EFAULT},
        {NR_openat, U_AT_FDCWD, (long)"/nb/d/o", U_O_CREAT | U_O_DIRECTORY, 0644, 0, -U_EINVAL},
        {NR_openat, U_AT_FDCWD, (long)"/nb/d/o/", U_O_CREAT | U_O_WRONLY, 0644, 0, -U_EISDIR},
        {NR_openat, U_AT_FDCWD, (long)"/nb/d/none/o", U_O_CREAT | U_O_WRONLY, 0644, 0, -U_ENOENT},
        {NR_chdir, (long)BAD_PTR, 0, 0, 0, 0, -U_EFAULT},
        {NR_chdir, (long)"/nb/d/keep", 0, 0, 0, 0, -U_ENOTDIR},
    };
    int n = (int)(sizeof(calls) / sizeof(calls[0]));
    for (int i = 0; i < n; i++) {
        const struct bad_call *c = &calls[i];
        long want = c->err;
        long got = usys6(c->nr, c->a0, c->a1, c->a2, c->a3, c->a4, 0);
        /* With 33 rows the codes run from 10 to 42; a table of more than 50 rows would run into
           the codes from 60. */
        if (got != want)
            return 10 + i;
    }
    u_close(ffd);

    /* the tree is as it was: /nb/d holds keep and lk, nothing else appeared */
    CHECK(6, u_exists("/nb/d/keep") && u_exists("/nb/d/lk"));
    /* Names the refused calls would have created. A new row that could create something needs its
       name here too. */
    const char *never[] = {"/nb/d/x", "/nb/d/s", "/nb/d/k2", "/nb/d/k3", "/nb/d/k4", "/nb/d/k5",
                           "/nb/d/k6", "/nb/d2", "/nb/d/sub", "/nb/x", "/nb/d/o", "/nb/d/q", "/x"};
    for (unsigned i = 0; i < sizeof(never) / sizeof(never[0]); i++)
        if (u_exists(never[i]))
            return 60 + (int)i;
    /* and keep is still the file lk points at */
    long fd = u_open("/nb/d/lk", U_O_RDONLY, 0);
    /* Following the link fails if keep has gone. */
    CHECK(7, fd >= 0);
    u_close(fd);
    return 0;
}
