/* process_vm_readv and process_vm_writev on the program's own memory: the
   copies land, bad flags are refused before anything is read, empty
   vectors copy nothing, and a remote range running into a hole copies the
   bytes before it. */
#include "uprog.h"

#define NR_process_vm_readv 270
#define NR_process_vm_writev 271
#define ESRCH 3
#define EFAULT 14
#define PROT_NONE 0
#define PROT_RW 3
#define MAP_PRIVATE_ANON_FIXED 0x32
#define NR_set_tid_address 96
#define HOLE_PAGE 0x300000000L

struct iov {
    void *base;
    u64 len;
};

static char src[6000], dst[6000];

int umain(long arg, u64 vdso)
{
    /* our pid: the thread id of the only thread (set_tid_address answers it) */
    long pid = usys1(NR_set_tid_address, 0);
    CHECK(1, pid > 1);
    for (int i = 0; i < (int)sizeof(src); i++)
        src[i] = (char)(i * 7 + 3);

    /* read: two local pieces gathered from one remote range */
    struct iov local[2] = {{dst, 100}, {dst + 100, 5000}};
    struct iov remote[1] = {{src + 17, 5100}};
    CHECK(2, usys6(NR_process_vm_readv, pid, (long)local, 2, (long)remote, 1, 0) == 5100);
    for (int i = 0; i < 5100; i++)
        CHECK(3, dst[i] == src[17 + i]);

    /* write: one local piece scattered into two remote ranges */
    struct iov wl[1] = {{src, 300}};
    struct iov wr[2] = {{dst + 4000, 200}, {dst + 10, 100}};
    CHECK(4, usys6(NR_process_vm_writev, pid, (long)wl, 1, (long)wr, 2, 0) == 300);
    for (int i = 0; i < 200; i++)
        CHECK(5, dst[4000 + i] == src[i]);
    for (int i = 0; i < 100; i++)
        CHECK(6, dst[10 + i] == src[200 + i]);

    /* non-zero flags: refused before the vectors are read */
    CHECK(7, usys6(NR_process_vm_readv, pid, 1, 2, 3, 1, 1) == -EINVAL);
    /* an empty local vector copies nothing, even for a bad pid */
    struct iov none[1] = {{dst, 0}};
    CHECK(8, usys6(NR_process_vm_readv, -5, (long)none, 1, (long)remote, 1, 0) == 0);
    /* remote entries of length 0 only */
    struct iov rzero[2] = {{src, 0}, {src + 5, 0}};
    CHECK(9, usys6(NR_process_vm_readv, pid, (long)local, 2, (long)rzero, 2, 0) == 0);
    /* no such process */
    CHECK(10, usys6(NR_process_vm_readv, 0x7ffffff0, (long)local, 2, (long)remote, 1, 0) == -ESRCH);

    /* a remote range that runs into a hole: the bytes before it */
    /* one page with nothing mapped after it */
    long map = usys6(NR_mmap, HOLE_PAGE, 4096, PROT_RW, MAP_PRIVATE_ANON_FIXED, -1, 0);
    CHECK(11, map == HOLE_PAGE);
    char *page = (char *)map;
    for (int i = 0; i < 4096; i++)
        page[i] = (char)i;
    struct iov big[1] = {{dst, 5000}};
    struct iov edge[1] = {{page + 4096 - 64, 5000}};
    CHECK(13, usys6(NR_process_vm_readv, pid, (long)big, 1, (long)edge, 1, 0) == 64);
    for (int i = 0; i < 64; i++)
        CHECK(14, dst[i] == (char)(4096 - 64 + i));
    /* nothing mapped at all */
    struct iov hole[1] = {{page + 4096, 16}};
    CHECK(15, usys6(NR_process_vm_readv, pid, (long)big, 1, (long)hole, 1, 0) == -EFAULT);
    return 0;
}
