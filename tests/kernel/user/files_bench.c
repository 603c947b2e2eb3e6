/* The work of the file benchmarks: arg = (operation << 32) | count.
   Operations: 0 open+close, 1 a 4 KB read of a cached file, 2 stat of a
   5-component path, 3 create+unlink. The set-up (a 4 KB file five
   directories deep) runs whatever the count, so a run with count 0
   measures everything but the operations. */
#include "uprog.h"

#define NR_newfstatat 79

static char page[4096];

static long setup(void)
{
    static const char *dirs[] = {"/fb", "/fb/a", "/fb/a/b", "/fb/a/b/c", "/fb/a/b/c/d"};
    for (int i = 0; i < 5; i++) {
        long r = fs_mkdir(dirs[i], 0755);
        if (r != 0 && r != -F_EEXIST)
            return 1;
    }
    long fd = fs_open("/fb/a/b/c/d/f", F_O_CREAT | F_O_RDWR | F_O_TRUNC, 0644);
    if (fd < 0)
        return 2;
    for (int i = 0; i < 4096; i++)
        page[i] = (char)i;
    if (fs_write(fd, page, sizeof(page)) != sizeof(page))
        return 3;
    fs_close(fd);
    return 0;
}

int umain(long arg, u64 vdso)
{
    long op = arg >> 32, count = arg & 0xffffffff;
    static char st[128];
    CHECK(1, setup() == 0);
    long fd = fs_open("/fb/a/b/c/d/f", F_O_RDONLY, 0);
    CHECK(2, fd >= 0);
    for (long i = 0; i < count; i++) {
        switch (op) {
        case 0: {
            long f = fs_open("/fb/a/b/c/d/f", F_O_RDONLY, 0);
            CHECK(3, f >= 0);
            fs_close(f);
            break;
        }
        case 1:
            CHECK(4, usys4(NR_pread64, fd, page, sizeof(page), 0) == sizeof(page));
            break;
        case 2:
            CHECK(5, usys4(NR_newfstatat, F_AT_FDCWD, "/fb/a/b/c/d/f", st, 0) == 0);
            break;
        case 3: {
            long f = fs_open("/fb/a/b/c/d/g", F_O_CREAT | F_O_WRONLY, 0644);
            CHECK(6, f >= 0);
            fs_close(f);
            CHECK(7, fs_unlink("/fb/a/b/c/d/g", 0) == 0);
            break;
        }
        }
    }
    fs_close(fd);
    return 0;
}
