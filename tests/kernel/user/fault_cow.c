/* Anonymous memory of a process: untouched pages read as zeroes and take
   writes; after fork each side's writes stay its own (the child's copy,
   the parent's copy while the child still maps the page); the last mapper
   writes in place; munmap takes the range away. */
#include "uprog.h"

#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define MAP_PRIVATE 0x02
#define MAP_ANONYMOUS 0x20
#define PAGE_WORDS 512

static volatile u64 *map_anon(long pages)
{
    return (volatile u64 *)usys6(NR_mmap, 0, pages * 4096, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

int umain(long arg, u64 vdso)
{
    int status = -1;
    volatile u64 *p = map_anon(4);
    CHECK(1, (long)p > 0 && ((long)p & 4095) == 0);
    CHECK(2, p[0] == 0 && p[3 * PAGE_WORDS + 7] == 0);
    p[0] = 11;
    p[PAGE_WORDS] = 22;
    CHECK(3, p[0] == 11 && p[PAGE_WORDS] == 22);

    long pid = ufork();
    if (pid == 0) {
        if (p[0] != 11)
            uexit(101);
        p[0] = 12; /* the child's own copy */
        if (p[0] != 12)
            uexit(102);
        /* give the parent time to write its copy of page 1 */
        for (volatile long i = 0; i < 200000; i++)
            ;
        if (p[PAGE_WORDS] != 22)
            uexit(103);
        uexit(0);
    }
    CHECK(4, pid > 0);
    p[PAGE_WORDS] = 23; /* while the child still maps it */
    CHECK(5, uwait(pid, &status) == pid);
    CHECK(6, status == 0);
    CHECK(7, p[0] == 11 && p[PAGE_WORDS] == 23);
    /* the child is gone: the parent is the last mapper */
    p[0] = 13;
    CHECK(8, p[0] == 13);
    CHECK(9, p[2 * PAGE_WORDS] == 0);

    CHECK(10, usys2(NR_munmap, p, 4 * 4096) == 0);
    /* a new mapping comes zeroed, whatever the old pages held */
    volatile u64 *q = map_anon(2);
    CHECK(11, (long)q > 0);
    CHECK(12, q[0] == 0 && q[PAGE_WORDS] == 0);
    return 0;
}
