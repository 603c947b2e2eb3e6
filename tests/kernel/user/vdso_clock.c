/* The vDSO as a program finds it: an ELF shared object at the address the
   kernel handed over, whose clock functions agree with the system calls,
   whose coarse resolution is fixed, whose clock ids without a counter read
   fall back to the call, and whose signal return is rt_sigreturn. */
#include "uprog.h"

#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_MONOTONIC_COARSE 6
#define NR_clock_getres 114

struct ts {
    long sec, nsec;
};
struct tv {
    long sec, usec;
};
struct tz {
    int minuteswest, dsttime;
};

struct ehdr {
    unsigned char ident[16];
    unsigned short type, machine;
    unsigned int version;
    u64 entry, phoff, shoff;
    unsigned int flags;
    unsigned short ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct phdr {
    unsigned int type, flags;
    u64 offset, vaddr, paddr, filesz, memsz, align;
};
struct dyn {
    long tag;
    u64 val;
};
struct sym {
    unsigned int name;
    unsigned char info, other;
    unsigned short shndx;
    u64 value, size;
};

static int streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

/* The address of a dynamic symbol, found the way a loader does: program
   headers, the dynamic section, its hash table for the symbol count. */
static void *vdso_sym(u64 base, const char *name)
{
    const struct ehdr *eh = (const struct ehdr *)base;
    const struct phdr *ph = (const struct phdr *)(base + eh->phoff);
    const struct dyn *dyn = 0;
    for (int i = 0; i < eh->phnum; i++)
        if (ph[i].type == 2 /* PT_DYNAMIC */)
            dyn = (const struct dyn *)(base + ph[i].vaddr);
    if (!dyn)
        return 0;
    const unsigned int *hash = 0;
    const char *strtab = 0;
    const struct sym *symtab = 0;
    for (; dyn->tag; dyn++) {
        if (dyn->tag == 4)
            hash = (const unsigned int *)(base + dyn->val);
        else if (dyn->tag == 5)
            strtab = (const char *)(base + dyn->val);
        else if (dyn->tag == 6)
            symtab = (const struct sym *)(base + dyn->val);
    }
    if (!hash || !strtab || !symtab)
        return 0;
    for (unsigned int i = 0; i < hash[1]; i++)
        if (symtab[i].shndx && streq(strtab + symtab[i].name, name))
            return (void *)(base + symtab[i].value);
    return 0;
}

static long ts_ns(struct ts t) { return t.sec * 1000000000L + t.nsec; }

int umain(long arg, u64 vdso)
{
    CHECK(1, vdso && !(vdso & 4095));
    const unsigned char *img = (const unsigned char *)vdso;
    CHECK(2, img[0] == 0x7f && img[1] == 'E' && img[2] == 'L' && img[3] == 'F');

    int (*gettime)(int, struct ts *) = (int (*)(int, struct ts *))vdso_sym(vdso, "__kernel_clock_gettime");
    int (*getres)(int, struct ts *) = (int (*)(int, struct ts *))vdso_sym(vdso, "__kernel_clock_getres");
    int (*gtod)(struct tv *, struct tz *) = (int (*)(struct tv *, struct tz *))vdso_sym(vdso, "__kernel_gettimeofday");
    const unsigned int *sigret = (const unsigned int *)vdso_sym(vdso, "__kernel_rt_sigreturn");
    CHECK(3, gettime && getres && gtod && sigret);

    /* monotonic: the vDSO, the call and the vDSO again, in order */
    struct ts a, b, c;
    CHECK(10, gettime(CLOCK_MONOTONIC, &a) == 0);
    CHECK(11, usys2(NR_clock_gettime, CLOCK_MONOTONIC, &b) == 0);
    CHECK(12, gettime(CLOCK_MONOTONIC, &c) == 0);
    CHECK(13, ts_ns(a) <= ts_ns(b) && ts_ns(b) <= ts_ns(c));
    CHECK(14, a.nsec >= 0 && a.nsec < 1000000000L);
    /* the raw clock goes through the second record */
    CHECK(15, gettime(CLOCK_MONOTONIC_RAW, &a) == 0);
    CHECK(16, usys2(NR_clock_gettime, CLOCK_MONOTONIC_RAW, &b) == 0);
    CHECK(17, ts_ns(a) <= ts_ns(b));

    /* wall time agrees with the call and with gettimeofday */
    CHECK(20, gettime(CLOCK_REALTIME, &a) == 0);
    CHECK(21, usys2(NR_clock_gettime, CLOCK_REALTIME, &b) == 0);
    CHECK(22, ts_ns(b) - ts_ns(a) >= 0 && ts_ns(b) - ts_ns(a) < 1000000000L);
    struct tv tv;
    struct tz tz = {-1, -1};
    CHECK(23, gtod(&tv, &tz) == 0);
    CHECK(24, tv.sec >= b.sec && tv.sec - b.sec < 2 && tv.usec >= 0 && tv.usec < 1000000);
    CHECK(25, tz.minuteswest == 0 && tz.dsttime == 0);
    CHECK(26, gtod(0, 0) == 0);

    /* resolutions: the high-resolution one as the call says, the coarse
       one fixed, a null result allowed */
    struct ts r1, r2;
    CHECK(30, getres(CLOCK_MONOTONIC, &r1) == 0);
    CHECK(31, usys2(NR_clock_getres, CLOCK_MONOTONIC, &r2) == 0);
    CHECK(32, r1.sec == 0 && r1.nsec == r2.nsec && r1.nsec > 0);
    CHECK(33, getres(CLOCK_MONOTONIC_COARSE, &r1) == 0 && r1.sec == 0 && r1.nsec == 4000000);
    CHECK(34, getres(CLOCK_MONOTONIC, 0) == 0);

    /* clocks without a counter read, and bad ids, answer as the call does */
    CHECK(40, gettime(CLOCK_PROCESS_CPUTIME_ID, &a) == usys2(NR_clock_gettime, CLOCK_PROCESS_CPUTIME_ID, &b));
    CHECK(41, gettime(100, &a) == usys2(NR_clock_gettime, 100, &b));
    CHECK(42, gettime(-5, &a) == usys2(NR_clock_gettime, -5, &b));

    /* mov x8, #139; svc #0 */
    CHECK(50, sigret[0] == 0xd2801168 && sigret[1] == 0xd4000001);

    /* the data page below says the counter is usable */
    const unsigned int *data = (const unsigned int *)(vdso - 8192);
    CHECK(61, data[1] != 0);
    return 0;
}
