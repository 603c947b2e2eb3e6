/* File access advice from user space: the error table, every valid advice
   accepted, and POSIX_FADV_DONTNEED dropping only whole clean pages of the
   range (resident pages seen through mincore on a mapping of the file),
   and madvise(MADV_WILLNEED) reading a mapped range ahead. */
#include "uprog.h"

#define NR_unlinkat 35
#define NR_ftruncate 46
#define NR_openat 56
#define NR_close 57
#define NR_pipe2 59
#define NR_pread64 67
#define NR_pwrite64 68
#define NR_munmap 215
#define NR_mmap 222
#define NR_fadvise64 223
#define NR_mincore 232
#define NR_madvise 233
#define AT_FDCWD -100
#define O_RDWR 02
#define O_CREAT 0100
#define O_TRUNC 01000
#define PROT_READ 1
#define MAP_SHARED 1
#define EBADF 9
#define ESPIPE 29
#define PG 4096L

#define F "/pseudofs.fadv"

static long fadv(long fd, long off, long len, long advice) { return usys4(NR_fadvise64, fd, off, len, advice); }

static char buf[4 * 4096];

/* Bit i set when page i of the file's first n pages is in the page cache. */
static long resident(long fd, long n)
{
    long a = usys6(NR_mmap, 0, n * PG, PROT_READ, MAP_SHARED, fd, 0);
    if (a < 0 && a > -4096)
        return -1000;
    unsigned char vec[8];
    long r = usys3(NR_mincore, a, n * PG, vec);
    usys2(NR_munmap, a, n * PG);
    if (r)
        return -2000 + r;
    long bits = 0;
    for (long i = 0; i < n; i++)
        if (vec[i] & 1)
            bits |= 1L << i;
    return bits;
}

/* A sparse file of `size` bytes whose pages were all brought into the
   cache by reading (clean pages). */
static long sparse(long size)
{
    long fd = usys4(NR_openat, AT_FDCWD, F, O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd < 0)
        return fd;
    if (usys2(NR_ftruncate, fd, size) != 0 || usys4(NR_pread64, fd, buf, size, 0) != size)
        return -1;
    return fd;
}

int umain(long arg, u64 vdso)
{
    /* errors */
    CHECK(1, fadv(999, 0, 0, 0) == -EBADF);
    int p[2];
    CHECK(2, usys2(NR_pipe2, p, 0) == 0);
    CHECK(3, fadv(p[0], 0, 0, 0) == -ESPIPE && fadv(p[0], 0, 0, 99) == -ESPIPE);
    usys1(NR_close, p[0]);
    usys1(NR_close, p[1]);

    long fd = sparse(4 * PG);
    CHECK(4, fd >= 0);
    CHECK(5, fadv(fd, 0, -1, 0) == -EINVAL && fadv(fd, 0, 0, 6) == -EINVAL && fadv(fd, 0, 0, -1) == -EINVAL);
    for (long a = 0; a <= 5; a++)
        if (a != 4)
            CHECK(6, fadv(fd, 0, 0, a) == 0);
    CHECK(7, resident(fd, 4) == 0xf);

    /* no whole page inside [100, 200): nothing goes */
    CHECK(10, fadv(fd, 100, 100, 4) == 0 && resident(fd, 4) == 0xf);
    /* exactly page 0 */
    CHECK(11, fadv(fd, 0, PG, 4) == 0 && resident(fd, 4) == 0xe);
    /* length 0 from inside page 1: from page 2 to the end */
    CHECK(12, fadv(fd, PG + 1, 0, 4) == 0 && resident(fd, 4) == 0x2);
    /* a huge length that overflows also means the end */
    CHECK(13, fadv(fd, PG, 0x7fffffffffffffffL, 4) == 0 && resident(fd, 4) == 0);
    /* WILLNEED reads the range back in, partial pages at both ends included */
    CHECK(14, fadv(fd, PG + 10, PG, 3) == 0 && resident(fd, 4) == 0x6);
    /* madvise(MADV_WILLNEED) on a mapping reads the file's pages ahead */
    CHECK(15, fadv(fd, 0, 0, 4) == 0 && resident(fd, 4) == 0);
    long a = usys6(NR_mmap, 0, 4 * PG, PROT_READ, MAP_SHARED, fd, 0);
    CHECK(16, a > 0 && usys3(NR_madvise, a + PG, 2 * PG, 3) == 0);
    usys2(NR_munmap, a, 4 * PG);
    CHECK(17, resident(fd, 4) == 0x6);
    usys1(NR_close, fd);

    /* a range ending at the file's last byte drops its partial last page */
    fd = sparse(2 * PG + 100);
    CHECK(20, fd >= 0 && resident(fd, 3) == 0x7);
    CHECK(21, fadv(fd, PG, PG + 100, 4) == 0 && resident(fd, 3) == 0x1);
    /* a page with unwritten data stays */
    CHECK(22, usys4(NR_pwrite64, fd, "data", 4, 0) == 4);
    CHECK(23, fadv(fd, 0, 0, 4) == 0 && (resident(fd, 3) & 1) == 1);
    usys1(NR_close, fd);
    CHECK(24, usys3(NR_unlinkat, AT_FDCWD, F, 0) == 0);
    return 0;
}
