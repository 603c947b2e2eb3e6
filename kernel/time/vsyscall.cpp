// Keeps the clocks' data page current for readers in user space, and the
// histogram of suspend durations.
#include "timekeeping_internal.h"
#include <ovrel/printk.h>
#include <ovrel/vdso_datapage.h>

// A page of its own: user space sees all of it.
static union {
    vdso_data_page data;
    // Stretches the union to a full page, so the linker can't place another variable in the part
    // that user space can see.
    u8 page[PAGE_SIZE];
} vdso_data_store __attribute__((aligned(PAGE_SIZE)));
vdso_data_page *vdso_data = &vdso_data_store.data;

// Makes both sequence counts odd, which tells readers that an update is under way. A second begin
// before the end would make them even again, so sections must not nest or overlap.
static void vdso_write_begin(vdso_clock_data *vc)
{
    for (int i = 0; i < CS_BASES; i++)
        __atomic_store_n(&vc[i].seq, vc[i].seq + 1, __ATOMIC_RELAXED);
    // Keeps the data stores that follow from becoming visible before the odd counts.
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

static void vdso_write_end(vdso_clock_data *vc)
{
    // Publishes the data before the counts turn even: from 6, begin gives 7 and this gives 8, and
    // a reader that saw 6 knows to retry.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    for (int i = 0; i < CS_BASES; i++)
        __atomic_store_n(&vc[i].seq, vc[i].seq + 1, __ATOMIC_RELAXED);
}

static void normalise_shifted(vdso_timestamp *ts, u32 shift)
{
    // nsec is in units of a nanosecond shifted left, so the limit for one second is shifted too.
    // Shift 0 means plain nanoseconds: 1300000000 becomes one more second and 300000000.
    u64 limit = (u64)NSEC_PER_SEC << shift;
    while (ts->nsec >= limit) {
        ts->nsec -= limit;
        ts->sec++;
    }
}

static void update_vdso_data(vdso_clock_data *vc, const timekeeper *tk)
{
    vdso_clock_data *hres = &vc[CS_HRES_COARSE], *raw = &vc[CS_RAW];
    u32 shift = tk->mono.shift;
    hres->cycle_last = tk->mono.last_cycles;
    hres->mask = tk->mono.mask;
    hres->mult = tk->mono.mult;
    hres->shift = shift;
    raw->cycle_last = tk->raw.last_cycles;
    raw->mask = tk->raw.mask;
    raw->mult = tk->raw.mult;
    raw->shift = tk->raw.shift;

    vdso_timestamp *ts = &hres->basetime[CLOCK_MONOTONIC];
    ts->sec = (u64)(tk->wall_sec + tk->wall_to_mono.tv_sec);
    // tv_nsec is plain nanoseconds and has to be shifted to match shifted_ns before the two are
    // added.
    ts->nsec = tk->mono.shifted_ns + ((u64)tk->wall_to_mono.tv_nsec << shift);
    normalise_shifted(ts, shift);

    vdso_timestamp *boot = &hres->basetime[CLOCK_BOOTTIME];
    // Builds on the monotonic base, which must already be filled in and normalised.
    boot->sec = ts->sec + (u64)tk->mono_to_boot.tv_sec;
    boot->nsec = ts->nsec + ((u64)tk->mono_to_boot.tv_nsec << shift);
    normalise_shifted(boot, shift);

    raw->basetime[CLOCK_MONOTONIC_RAW] = {(u64)tk->raw_seconds, tk->raw.shifted_ns};
    // TAI differs from wall time by whole seconds, so the fraction is reused and needs no carry.
    hres->basetime[CLOCK_TAI] = {(u64)(tk->wall_sec + tk->tai_seconds), tk->mono.shifted_ns};
}

void update_vsyscall(timekeeper *tk)
{
    vdso_clock_data *vc = vdso_data->clock_data;
    vdso_write_begin(vc);
    s32 mode = tk->mono.source_clock ? (s32)tk->mono.source_clock->vdso_mode : VDSO_CLOCKMODE_NONE;
    vc[CS_HRES_COARSE].clock_mode = mode;
    vc[CS_RAW].clock_mode = mode;

    vc[CS_HRES_COARSE].basetime[CLOCK_REALTIME] = {(u64)tk->wall_sec, tk->mono.shifted_ns};
    // The coarse clocks hold whole nanoseconds; the shift drops the fraction.
    u64 wall_ns = tk->mono.shifted_ns >> tk->mono.shift;
    vc[CS_HRES_COARSE].basetime[CLOCK_REALTIME_COARSE] = {(u64)tk->wall_sec, wall_ns};
    vdso_timestamp *coarse = &vc[CS_HRES_COARSE].basetime[CLOCK_MONOTONIC_COARSE];
    coarse->sec = (u64)(tk->wall_sec + tk->wall_to_mono.tv_sec);
    coarse->nsec = wall_ns + (u64)tk->wall_to_mono.tv_nsec;
    normalise_shifted(coarse, 0);
    vc[CS_HRES_COARSE].hrtimer_res = hrtimer_resolution;

    // Without a usable clock mode the high-resolution bases keep their old contents, while the
    // coarse clocks above are still refreshed.
    if (mode != VDSO_CLOCKMODE_NONE)
        update_vdso_data(vc, tk);
    vc[CS_HRES_COARSE].mask = VDSO_PRECISION_MASK;
    vc[CS_RAW].mask = VDSO_PRECISION_MASK;
    vdso_write_end(vc);
}

void update_vsyscall_tz(void)
{
    vdso_data->clock_data[CS_HRES_COARSE].tz_minuteswest = sys_tz.tz_minuteswest;
    vdso_data->clock_data[CS_HRES_COARSE].tz_dsttime = sys_tz.tz_dsttime;
}

// Returns with timekeeper_lock held and the counts odd; the caller must hand the flags to
// vdso_update_end.
unsigned long vdso_update_begin(void) __no_thread_safety_analysis
{
    unsigned long flags;
    spin_lock_irqsave(&timekeeper_lock, flags);
    vdso_write_begin(vdso_data->clock_data);
    return flags;
}

void vdso_update_end(unsigned long flags) __no_thread_safety_analysis
{
    // Closes the sequence before unlocking, so that the next lock holder starts from even counts.
    vdso_write_end(vdso_data->clock_data);
    spin_unlock_irqrestore(&timekeeper_lock, flags);
}

unsigned int sleep_time_bin[SLEEP_TIME_BINS];

void tk_debug_account_sleep_time(const timespec64 *t)
{
    // Bit length of the seconds: 0 s in bin 0, 1 s in bin 1, 2-3 s in 2...
    int bin = t->tv_sec > 0 ? 64 - __builtin_clzll((u64)t->tv_sec) : 0;
    // The last bin also collects all longer sleeps.
    if (bin > SLEEP_TIME_BINS - 1)
        bin = SLEEP_TIME_BINS - 1;
    sleep_time_bin[bin]++;
    pr_debug("Timekeeping suspended for %lld.%03lu seconds\n", (long long)t->tv_sec,
             (unsigned long)(t->tv_nsec / NSEC_PER_MSEC));
}
