/* Memory areas from user space: anonymous mappings that fault in zeroed,
   merge and split; munmap, MAP_FIXED_NOREPLACE, bad arguments; the heap
   moved by brk; a private mapping copied on write after fork. */
#include "uprog.h"

#define PROT_READ 1
#define PROT_WRITE 2
#define MAP_PRIVATE 2
#define MAP_SHARED_VALIDATE 3
#define MAP_FIXED 0x10
#define MAP_ANONYMOUS 0x20
#define MAP_FIXED_NOREPLACE 0x100000
#define EEXIST 17
#define ENOMEM 12
#define PAGE 4096UL

static long ummap(u64 addr, u64 len, long prot, long flags)
{
    return usys6(NR_mmap, (long)addr, (long)len, prot, flags, -1, 0);
}

int umain(long arg, u64 vdso)
{
    /* an anonymous mapping reads as zeros and keeps what is written */
    long a = ummap(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK(1, a > 0 && (a & (PAGE - 1)) == 0);
    volatile long *p = (volatile long *)a;
    for (unsigned i = 0; i < 4; i++)
        CHECK(2, p[i * PAGE / 8] == 0);
    for (unsigned i = 0; i < 4; i++)
        p[i * PAGE / 8] = 0x1234 + i;
    for (unsigned i = 0; i < 4; i++)
        CHECK(3, p[i * PAGE / 8] == (long)(0x1234 + i));

    /* unmapping the middle keeps both ends */
    CHECK(4, usys2(NR_munmap, a + PAGE, 2 * PAGE) == 0);
    CHECK(5, p[0] == 0x1234 && p[3 * PAGE / 8] == 0x1237);
    /* mapping it again fills with zeros; the old contents are gone */
    CHECK(6, ummap(a + PAGE, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED) == a + (long)PAGE);
    CHECK(7, p[PAGE / 8] == 0 && p[2 * PAGE / 8] == 0);
    CHECK(8, ummap(a, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE) == -EEXIST);
    CHECK(9, p[0] == 0x1234);

    /* bad arguments */
    CHECK(10, ummap(0, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS) == -EINVAL);
    CHECK(11, ummap(0, PAGE, PROT_READ, MAP_SHARED_VALIDATE | MAP_ANONYMOUS) == -EINVAL);
    CHECK(12, ummap(0, (u64)-PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS) == -ENOMEM);
    CHECK(13, usys2(NR_munmap, a + 1, PAGE) == -EINVAL);
    CHECK(14, usys6(NR_mmap, 0, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 100) == -EINVAL);

    /* the heap */
    long brk0 = usys1(NR_brk, 0);
    CHECK(20, brk0 > 0);
    CHECK(21, usys1(NR_brk, brk0 + 3 * PAGE) == brk0 + 3 * (long)PAGE);
    volatile char *h = (volatile char *)brk0;
    h[0] = 1;
    h[3 * PAGE - 1] = 2;
    CHECK(22, h[0] == 1 && h[3 * PAGE - 1] == 2);
    CHECK(23, usys1(NR_brk, brk0) == brk0);
    CHECK(24, usys1(NR_brk, brk0 - 100 * PAGE) == brk0); /* below the start: unchanged */
    CHECK(25, usys1(NR_brk, brk0 + PAGE) == brk0 + (long)PAGE);
    CHECK(26, h[0] == 0); /* a fresh page */

    /* copy on write after fork */
    p[0] = 111;
    long pid = ufork();
    if (pid == 0) {
        if (p[0] != 111)
            uexit(1);
        p[0] = 222;
        uexit(p[0] == 222 ? 0 : 2);
    }
    CHECK(30, pid > 0);
    int status = -1;
    CHECK(31, uwait(pid, &status) == pid);
    CHECK(32, status == 0);
    CHECK(33, p[0] == 111);
    CHECK(34, usys2(NR_munmap, a, 4 * PAGE) == 0);
    return 0;
}
