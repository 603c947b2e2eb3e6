/* The clock reads of the vDSO: user-space code, run in the caller's
   process, that reads the kernel's time data pages mapped just below the
   vDSO ("[vvar]": page 0 at -8192, page 1 at -4096) and falls back to the
   system call when the counter cannot be used. Freestanding: nothing but
   this file and the data-page layout the kernel publishes. */

typedef unsigned long u64;
typedef long s64;
typedef unsigned int u32;
typedef int s32;

struct vdso_timestamp {
    u64 sec;
    u64 nsec;
};

/* one 240-byte record of a data page; record 0 serves the high-resolution
   and coarse clocks, record 1 the raw clock */
struct vdso_clock_data {
    u32 seq;
    s32 clock_mode;
    u64 cycle_last;
    u64 mask;
    u32 mult;
    u32 shift;
    struct vdso_timestamp basetime[12];
    s32 tz_minuteswest;
    s32 tz_dsttime;
    u32 hrtimer_res;
    u32 unused;
};
_Static_assert(sizeof(struct vdso_clock_data) == 240, "data-page record");
_Static_assert(__builtin_offsetof(struct vdso_clock_data, basetime) == 32, "data-page record");
_Static_assert(__builtin_offsetof(struct vdso_clock_data, tz_minuteswest) == 224, "data-page record");

struct ts {
    s64 tv_sec;
    s64 tv_nsec;
};
struct tv {
    s64 tv_sec;
    s64 tv_usec;
};
struct tz {
    int tz_minuteswest;
    int tz_dsttime;
};

#define CLOCKMODE_NONE 0
#define CLOCKMODE_TIMENS 0x7fffffff
#define HRES_CLOCKS 0x883   /* realtime, monotonic, boottime, tai */
#define COARSE_CLOCKS 0x60  /* realtime and monotonic coarse */
#define RAW_CLOCKS 0x10     /* monotonic raw, through record 1 */
#define RES_HRES_CLOCKS 0x893
#define COARSE_RES_NS 4000000
#define NSEC_PER_SEC 1000000000UL

#define NR_gettimeofday 169
#define NR_clock_gettime 113
#define NR_clock_getres 114

/* page 0 of "[vvar]"; page 1 follows it (linker script) */
extern const struct vdso_clock_data _vdso_data[2] __attribute__((visibility("hidden")));

static inline const struct vdso_clock_data *page1_data(void)
{
    return (const struct vdso_clock_data *)((const char *)_vdso_data + 4096);
}

#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))

static inline void rmb(void) { __asm__ __volatile__("dmb ishld" ::: "memory"); }
static inline void relax(void) { __asm__ __volatile__("yield" ::: "memory"); }

static inline u64 read_counter(void)
{
    u64 v;
    __asm__ __volatile__("isb\n\tmrs %0, cntvct_el0" : "=r"(v)::"memory");
    return v;
}

static inline long syscall2(long nr, long a0, long a1)
{
    register long x8 __asm__("x8") = nr;
    register long x0 __asm__("x0") = a0;
    register long x1 __asm__("x1") = a1;
    __asm__ __volatile__("svc #0" : "+r"(x0) : "r"(x8), "r"(x1) : "memory");
    return x0;
}

static inline void normalise(u64 sec, u64 ns, struct ts *t)
{
    while (ns >= NSEC_PER_SEC) {
        ns -= NSEC_PER_SEC;
        sec++;
    }
    t->tv_sec = (s64)sec;
    t->tv_nsec = (s64)ns;
}

/* A counter read of clock `clk` from record `vd`: 0, or -1 when only the
   system call can answer. *sec and *ns (still shifted back) are the result
   before normalisation. */
static int hres_read(const struct vdso_clock_data *vd, int clk, u64 *sec, u64 *ns)
{
    const struct vdso_timestamp *base = &vd->basetime[clk];
    u32 seq;
    do {
        while ((seq = READ_ONCE(vd->seq)) & 1)
            relax();
        rmb();
        if (READ_ONCE(vd->clock_mode) == CLOCKMODE_NONE)
            return -1;
        u64 cycles = read_counter();
        u64 n = base->nsec + ((cycles - vd->cycle_last) & vd->mask) * vd->mult;
        *ns = n >> vd->shift;
        *sec = base->sec;
        rmb();
    } while (seq != READ_ONCE(vd->seq));
    return 0;
}

static void coarse_read(const struct vdso_clock_data *vd, int clk, u64 *sec, u64 *ns)
{
    const struct vdso_timestamp *base = &vd->basetime[clk];
    u32 seq;
    do {
        while ((seq = READ_ONCE(vd->seq)) & 1)
            relax();
        rmb();
        *sec = base->sec;
        *ns = base->nsec;
        rmb();
    } while (seq != READ_ONCE(vd->seq));
}

/* Whether page 0 is a time-namespace page (the real data then is page 1). */
static inline int in_timens(void) { return READ_ONCE(_vdso_data[0].clock_mode) == CLOCKMODE_TIMENS; }

static int vdso_read(int clk, struct ts *t)
{
    if ((unsigned int)clk > 15)
        return -1;
    u32 msk = 1U << clk;
    int timens = in_timens();
    const struct vdso_clock_data *vd = timens ? page1_data() : _vdso_data;
    u64 sec, ns;
    if (msk & HRES_CLOCKS) {
        if (hres_read(&vd[0], clk, &sec, &ns))
            return -1;
    } else if (msk & COARSE_CLOCKS) {
        coarse_read(&vd[0], clk, &sec, &ns);
    } else if (msk & RAW_CLOCKS) {
        if (hres_read(&vd[1], clk, &sec, &ns))
            return -1;
    } else {
        return -1;
    }
    if (timens) {
        /* the namespace's offsets of this clock, from page 0 */
        const struct vdso_timestamp *off = &_vdso_data[0].basetime[clk];
        sec += off->sec;
        ns += off->nsec;
    }
    normalise(sec, ns, t);
    return 0;
}

__attribute__((visibility("default"))) int __kernel_clock_gettime(int clock, struct ts *t)
{
    if (vdso_read(clock, t))
        return (int)syscall2(NR_clock_gettime, clock, (long)t);
    return 0;
}

__attribute__((visibility("default"))) int __kernel_gettimeofday(struct tv *tv, struct tz *tz)
{
    if (tv) {
        struct ts t;
        if (vdso_read(0, &t))
            return (int)syscall2(NR_gettimeofday, (long)tv, (long)tz);
        tv->tv_sec = t.tv_sec;
        tv->tv_usec = (s64)(((u64)t.tv_nsec * 0x10624dd3UL) >> 38);
    }
    if (tz) {
        const struct vdso_clock_data *vd = in_timens() ? page1_data() : _vdso_data;
        tz->tz_minuteswest = vd->tz_minuteswest;
        tz->tz_dsttime = vd->tz_dsttime;
    }
    return 0;
}

__attribute__((visibility("default"))) int __kernel_clock_getres(int clock, struct ts *res)
{
    if ((unsigned int)clock > 15)
        return (int)syscall2(NR_clock_getres, clock, (long)res);
    u32 msk = 1U << clock;
    u64 ns;
    if (msk & RES_HRES_CLOCKS) {
        const struct vdso_clock_data *vd = in_timens() ? page1_data() : _vdso_data;
        ns = READ_ONCE(vd->hrtimer_res);
    } else if (msk & COARSE_CLOCKS) {
        ns = COARSE_RES_NS;
    } else {
        return (int)syscall2(NR_clock_getres, clock, (long)res);
    }
    if (res) {
        res->tv_sec = 0;
        res->tv_nsec = (s64)ns;
    }
    return 0;
}
