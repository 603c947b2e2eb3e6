/* Files through the page cache from user space: data written and read back
   at offsets (a hole reads as zeroes, reads stop at the end of file), a
   write past the end then truncation (the cut part reads as zeroes after
   growing again), and a shared mapping of one file written by a child
   process and seen by the parent, its own second mapping and read(2).
   Exits 100 when the kernel has no directory calls yet. */
#include "uprog.h"

#define NR_mkdirat 34
#define NR_unlinkat 35
#define NR_ftruncate 46
#define NR_openat 56
#define NR_close 57
#define NR_lseek 62
#define NR_pread64 67
#define NR_pwrite64 68

#define AT_FDCWD -100
#define AT_REMOVEDIR 0x200
#define O_RDWR 02
#define O_CREAT 0100
#define O_TRUNC 01000
#define SEEK_END 2
#define PROT_READ 1
#define PROT_WRITE 2
#define MAP_SHARED 1
#define MAP_PRIVATE 2

#define DIR "/pagecache.d"
#define F_RW DIR "/rw"
#define F_MAP DIR "/map"

static long uopen(const char *path) { return usys4(NR_openat, AT_FDCWD, path, O_CREAT | O_RDWR | O_TRUNC, 0644); }
static long upread(long fd, void *buf, long len, long pos) { return usys4(NR_pread64, fd, buf, len, pos); }
static long upwrite(long fd, const void *buf, long len, long pos) { return usys4(NR_pwrite64, fd, buf, len, pos); }
static long ummap(long len, long prot, long flags, long fd)
{
    return usys6(NR_mmap, 0, len, prot, flags, fd, 0);
}
static int all(const char *p, long n, char c)
{
    for (long i = 0; i < n; i++)
        if (p[i] != c)
            return 0;
    return 1;
}

static char buf[3 * 4096];

static int offsets_and_truncation(void)
{
    long fd = uopen(F_RW);
    CHECK(10, fd >= 0);
    CHECK(11, upwrite(fd, "hello", 5, 0) == 5);
    CHECK(12, upwrite(fd, "world", 5, 10000) == 5);
    CHECK(13, usys3(NR_lseek, fd, 0, SEEK_END) == 10005);
    CHECK(14, upread(fd, buf, 5, 0) == 5 && buf[0] == 'h' && buf[4] == 'o');
    /* the hole between the two writes, across a page boundary */
    memset(buf, 0x55, sizeof(buf));
    CHECK(15, upread(fd, buf, 8000, 5) == 8000 && all(buf, 8000, 0));
    CHECK(16, upread(fd, buf, 4, 9998) == 4 && buf[0] == 0 && buf[1] == 0 && buf[2] == 'w' && buf[3] == 'o');
    /* the end of file */
    CHECK(17, upread(fd, buf, 100, 10003) == 2 && buf[0] == 'l' && buf[1] == 'd');
    CHECK(18, upread(fd, buf, 100, 10005) == 0);
    CHECK(19, upread(fd, buf, 100, 50000) == 0);

    long r = usys2(NR_ftruncate, fd, 3);
    if (r != -ENOSYS) {
        CHECK(20, r == 0);
        CHECK(21, upread(fd, buf, 10, 0) == 3 && buf[2] == 'l');
        CHECK(22, usys2(NR_ftruncate, fd, 8192) == 0);
        memset(buf, 0x55, sizeof(buf));
        CHECK(23, upread(fd, buf, sizeof(buf), 0) == 8192);
        CHECK(24, buf[0] == 'h' && buf[2] == 'l' && all(buf + 3, 8192 - 3, 0));
    }
    usys1(NR_close, fd);
    CHECK(25, usys3(NR_unlinkat, AT_FDCWD, F_RW, 0) == 0);
    return 0;
}

static int shared_mapping(void)
{
    long fd = uopen(F_MAP);
    CHECK(30, fd >= 0);
    memset(buf, 'a', 2 * 4096);
    CHECK(31, upwrite(fd, buf, 2 * 4096, 0) == 2 * 4096);
    long m1 = ummap(2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
    long m2 = ummap(2 * 4096, PROT_READ, MAP_SHARED, fd);
    long mp = ummap(2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd);
    CHECK(32, m1 > 0 && m2 > 0 && mp > 0);
    volatile char *p1 = (volatile char *)m1, *p2 = (volatile char *)m2, *pp = (volatile char *)mp;
    CHECK(33, p1[0] == 'a' && p2[4096 + 1] == 'a');
    /* a private store stays private */
    pp[100] = 'P';
    long pid = ufork();
    if (pid == 0) {
        /* the child writes through its copy of the shared mapping */
        p1[5000] = 'C';
        p1[7] = 'D';
        uexit(pp[100] == 'P' ? 0 : 1);
    }
    CHECK(34, pid > 0);
    int status = -1;
    CHECK(35, uwait(pid, &status) == pid && status == 0);
    CHECK(36, p1[5000] == 'C' && p2[5000] == 'C' && p2[7] == 'D');
    CHECK(37, upread(fd, buf, 1, 5000) == 1 && buf[0] == 'C');
    CHECK(38, upread(fd, buf, 1, 100) == 1 && buf[0] == 'a' && pp[100] == 'P');
    /* a write through the file shows in the mapping */
    CHECK(39, upwrite(fd, "W", 1, 8000) == 1 && p2[8000] == 'W');
    CHECK(40, usys2(NR_munmap, m1, 2 * 4096) == 0);
    CHECK(41, usys2(NR_munmap, m2, 2 * 4096) == 0);
    CHECK(42, usys2(NR_munmap, mp, 2 * 4096) == 0);
    usys1(NR_close, fd);
    CHECK(43, usys3(NR_unlinkat, AT_FDCWD, F_MAP, 0) == 0);
    return 0;
}

int umain(long arg, u64 vdso)
{
    long r = usys3(NR_mkdirat, AT_FDCWD, DIR, 0777);
    if (r == -ENOSYS)
        return 100;
    CHECK(1, r == 0);
    int ret = offsets_and_truncation();
    if (ret)
        return ret;
    ret = shared_mapping();
    if (ret)
        return ret;
    CHECK(2, usys3(NR_unlinkat, AT_FDCWD, DIR, AT_REMOVEDIR) == 0);
    return 0;
}
