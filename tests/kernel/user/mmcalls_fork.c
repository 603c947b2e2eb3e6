/* Fork-time advice and a moved mapping across fork: an area advised
   MADV_WIPEONFORK reads as zeroes in the child, an area advised
   MADV_DONTFORK is not mapped there at all, and an area moved by mremap
   carries its data into the child. */
#include "uprog.h"

#define NR_mmap 222
#define NR_mremap 216
#define NR_madvise 233
#define NR_mincore 232
#define PROT_RW 0x3
#define MAP_PRIVATE 0x02
#define MAP_ANONYMOUS 0x20
#define MADV_DONTFORK 10
#define MADV_WIPEONFORK 18
#define MREMAP_MAYMOVE 1
#define PAGE 4096UL
#define ENOMEM 12

int umain(long arg, u64 vdso)
{
    long a = usys6(NR_mmap, 0, 3 * PAGE, PROT_RW, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(1, a > 0);
    volatile u64 *p = (volatile u64 *)a;
    p[0] = 11;
    p[PAGE / 8] = 22;
    p[2 * PAGE / 8] = 33;
    CHECK(2, usys3(NR_madvise, a, PAGE, MADV_WIPEONFORK) == 0);
    CHECK(3, usys3(NR_madvise, a + PAGE, PAGE, MADV_DONTFORK) == 0);
    /* the third page moves elsewhere and grows */
    long m = usys5(NR_mremap, a + 2 * PAGE, PAGE, 4 * PAGE, MREMAP_MAYMOVE, 0);
    CHECK(4, m > 0 && m != a + 2 * PAGE);
    volatile u64 *q = (volatile u64 *)m;
    CHECK(5, q[0] == 33);

    long pid = ufork();
    CHECK(6, pid >= 0);
    if (pid == 0) {
        unsigned char vec[4];
        if (p[0] != 0)
            uexit(20); /* wiped */
        if (usys3(NR_mincore, a + PAGE, PAGE, vec) != -ENOMEM)
            uexit(21); /* not copied */
        if (q[0] != 33)
            uexit(22);
        q[3 * PAGE / 8] = 44; /* the grown part is usable */
        uexit(0);
    }
    int status = -1;
    CHECK(7, uwait(pid, &status) == pid);
    CHECK(8, status == 0);
    CHECK(9, p[0] == 11 && p[PAGE / 8] == 22); /* the parent keeps its data */
    return 0;
}
