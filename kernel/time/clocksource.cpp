// The clock-source registry: conversion factors and limits of each counter,
// the list ordered by rating, the choice of the counter timekeeping uses
// (the best one or the one the administrator named), and the counter that
// keeps running through suspend.
#define pr_fmt(fmt) "clocksource: " fmt
#include <ovrel/bug.h>
#include <ovrel/clocksource.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/mutex.h>
#include <ovrel/printk.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/tick.h>
#include <ovrel/time.h>
#include <ovrel/timekeeping.h>

// Keeps the counters that timekeeping can read in a list of falling rating and picks the current
// one. Registration first computes conversion factors, error margin and idle limit, then enqueues
// the counter under registry_mutex and selects again; a changed rating, a new override name and
// the unbinding of the current counter lead back to the same selection. Selection does nothing
// until clocksource_done_booting has set finished_booting. A separate choice, suspend_clocksource,
// measures the time asleep between the start and stop timing calls.
#define CS_NAME_LEN 32

// Finds the largest shift up to 32, and so the finest precision, for which mult = to * 2^shift /
// from still fits the allowed bits; a value is then converted as value * mult >> shift. For 1 MHz
// to nanoseconds over 4294 s, all 32 bits are allowed and the result is shift 22, mult 4194304000.
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
    // leave room so that maxsec seconds of input do not overflow 64 bits
    u64 tmp = ((u64)maxsec * from) >> 32;
    u32 sftacc = 32;
    // Each bit the largest input needs beyond 32 is taken from the bits allowed to mult, so that
    // their product stays within 64.
    while (tmp) {
        tmp >>= 1;
        sftacc--;
    }
    u32 sft;
    for (sft = 32; sft > 0; sft--) {
        tmp = (u64)to << sft;
        // Adding half the divisor rounds mult to the nearest value instead of down.
        tmp += from / 2;
        tmp /= from;
        if ((tmp >> sftacc) == 0)
            break;
    }
    *mult = (u32)tmp;
    *shift = sft;
}

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc)
{
    // the largest cycle count whose product with the largest mult fits
    u64 max_cycles = ~(u64)0 / ((u64)mult + maxadj);
    // A counter wraps at its mask, so a larger difference could not be measured even if the
    // product fitted.
    if (max_cycles > mask)
        max_cycles = mask;
    // The limit in cycles assumes the largest adjusted mult, the time the smallest, so the result
    // holds wherever the adjustment stands. The cycle limit handed back through max_cyc is not
    // halved.
    u64 max_nsecs = (max_cycles * (u64)(mult - maxadj)) >> shift;
    if (max_cyc)
        *max_cyc = max_cycles;
    // half the range, as a safety margin
    return max_nsecs >> 1;
}

// Eleven percent of mult, the room left for steering the clock rate; the product is formed in 64
// bits because mult may use all 32.
static u32 clocksource_max_adjustment(clocksource *cs) { return (u32)((u64)cs->mult * 11 / 100); }

void __clocksource_update_freq_scale(clocksource *cs, u32 scale, u32 freq)
{
    // A zero freq means the source brought its own mult and shift, which are then left unchanged.
    // With a nonzero freq, scale must be nonzero too.
    if (freq) {
        u64 sec = cs->mask / freq / scale;
        if (!sec)
            sec = 1;
        else if (sec > 600 && cs->mask > 0xFFFFFFFFULL)
            sec = 600; // ten minutes of range keeps the precision good
        // freq counts units of scale Hz: 24 MHz may come as scale 1000 and freq 24000. Dividing
        // the target by scale and multiplying the seconds by it leaves the ratio and the covered
        // time the same.
        clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, NSEC_PER_SEC / scale, (u32)(sec * scale));
    }
    if (scale && freq && !cs->uncertainty_ns) {
        // One counter period in nanoseconds, but at least 200000: 1 MHz gives 1000 and is raised,
        // 1 kHz gives 1000000 and stays.
        u64 unc = NSEC_PER_SEC / ((u64)scale * freq);
        cs->uncertainty_ns = (u32)(unc < 200000 ? 200000 : unc);
    } else if (!cs->uncertainty_ns) {
        cs->uncertainty_ns = 31250000;
    }
    WARN_ON_ONCE(cs->uncertainty_ns < 200000);

    cs->max_adj = clocksource_max_adjustment(cs);
    // Halves mult and lowers shift together, which keeps the ratio at the cost of one bit, until
    // mult plus its adjustment fits 32 bits. For mult 4194304000 the adjustment is 461373440 and
    // the sum too large; after one halving, 2097152000 + 230686720 fits.
    while (freq && ((u64)cs->mult + cs->max_adj < cs->mult || (u64)cs->mult + cs->max_adj > 0xFFFFFFFFULL ||
                    cs->mult - cs->max_adj > cs->mult)) {
        cs->mult >>= 1;
        cs->shift--;
        cs->max_adj = clocksource_max_adjustment(cs);
    }
    WARN_ONCE((u64)cs->mult + cs->max_adj > 0xFFFFFFFFULL,
              "timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);
    // Comes last, since the limits depend on the final mult, shift and max_adj.
    cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->max_adj, cs->mask, &cs->max_cycles);
    pr_info("%s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name, (unsigned long long)cs->mask,
            (unsigned long long)cs->max_cycles, (long long)cs->max_idle_ns);
}

// Registry state, all under registry_mutex.
static LIST_HEAD(clocksource_list);
static DEFINE_MUTEX(registry_mutex);
static clocksource *curr_clocksource;
static clocksource *suspend_clocksource;
static u64 suspend_start;
static char override_name[CS_NAME_LEN];
// While this is false, clocksource_find_best returns nullptr, so early registrations fill the list
// without switching timekeeping for each one.
static bool finished_booting;

static void clocksource_enqueue(clocksource *cs)
{
    // after every entry of at least the same rating: equal ratings keep
    // registration order
    list_head *entry = &clocksource_list;
    clocksource *tmp;
    list_for_each_entry(tmp, &clocksource_list, list_link) {
        if (tmp->rating < cs->rating)
            break;
        entry = &tmp->list_link;
    }
    // With no entry of at least this rating, entry is still the list head and the counter becomes
    // first. In a list rated 400, 300, 200 a new 300 lands between 300 and 200.
    list_add(&cs->list_link, entry);
}

// The list is ordered by rating, so the first acceptable entry is the best one. skipcur leaves out
// the current counter when it is about to be removed.
static clocksource *clocksource_find_best(bool oneshot, bool skipcur)
{
    clocksource *cs;
    if (!finished_booting || list_empty(&clocksource_list))
        return nullptr;
    list_for_each_entry(cs, &clocksource_list, list_link) {
        if (skipcur && cs == curr_clocksource)
            continue;
        if (oneshot && !(cs->flags & CS_VALID_FOR_HRES))
            continue;
        return cs;
    }
    return nullptr;
}

// Called with registry_mutex held. A registered counter with the override name wins over the
// rating, unless one-shot mode is active and it cannot serve that.
static void __clocksource_select(bool skipcur)
{
    bool oneshot = tick_oneshot_mode_active();
    clocksource *best = clocksource_find_best(oneshot, skipcur);
    if (!best)
        return;
    if (override_name[0]) {
        clocksource *cs;
        list_for_each_entry(cs, &clocksource_list, list_link) {
            if (skipcur && cs == curr_clocksource)
                continue;
            if (strcmp(cs->name, override_name) != 0)
                continue;
            if (!(cs->flags & CS_VALID_FOR_HRES) && oneshot) {
                if (cs->flags & CS_UNSTABLE) {
                    pr_warn("Override clocksource %s is unstable and not HRT compatible - cannot switch while in "
                            "HRT/NOHZ mode\n",
                            cs->name);
                    // Clearing the name stops later selections from trying the unstable counter
                    // again. In the other branch the name stays, so the override can still take
                    // effect once the counter qualifies.
                    override_name[0] = 0;
                } else {
                    pr_info("Override clocksource %s is not currently HRT compatible - deferring\n", cs->name);
                }
            } else {
                best = cs;
            }
            break;
        }
    }
    // curr_clocksource moves only when timekeeping_notify returned 0; clocksource_unbind compares
    // it afterwards to learn whether the switch happened.
    if (curr_clocksource != best && !timekeeping_notify(best)) {
        pr_info("Switched to clocksource %s\n", best->name);
        curr_clocksource = best;
    }
}

static void clocksource_select(void) { __clocksource_select(false); }
static void clocksource_select_fallback(void) { __clocksource_select(true); }

// The suspend clock source: the non-stop counter of the highest rating.
static void __clocksource_suspend_select(clocksource *cs)
{
    if (!(cs->flags & CS_SUSPEND_NONSTOP))
        return;
    if (cs->suspend || cs->resume)
        pr_warn("Nonstop clocksource %s should not supply suspend/resume interfaces\n", cs->name);
    // The strict comparison keeps the earlier candidate when ratings are equal.
    if (!suspend_clocksource || cs->rating > suspend_clocksource->rating)
        suspend_clocksource = cs;
}

static void clocksource_suspend_select(bool fallback)
{
    clocksource *cs, *old = suspend_clocksource;
    // Chosen from nothing, because the old choice may have dropped in rating or, with fallback, is
    // about to leave. It stays null when no other non-stop counter exists.
    suspend_clocksource = nullptr;
    list_for_each_entry(cs, &clocksource_list, list_link) {
        if (fallback && cs == old)
            continue;
        __clocksource_suspend_select(cs);
    }
}

int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq)
{
    // The cast to unsigned makes a negative id fail the range check as well.
    if (WARN_ON_ONCE((unsigned)cs->id >= CSID_MAX))
        cs->id = CSID_GENERIC;
    if ((unsigned)cs->vdso_mode >= VDSO_CLOCKMODE_MAX) {
        pr_warn("clocksource %s registered with invalid VDSO mode %d. Disabling VDSO support.\n", cs->name,
                (int)cs->vdso_mode);
        cs->vdso_mode = VDSO_CLOCKMODE_NONE;
    }
    // Done before the counter is on the list, so a selection never meets it without factors.
    __clocksource_update_freq_scale(cs, scale, freq);

    mutex_lock(&registry_mutex);
    clocksource_enqueue(cs);
    // Has to precede the selection, which in one-shot mode skips counters lacking this flag.
    if (cs->flags & CS_CONTINUOUS)
        cs->flags |= CS_VALID_FOR_HRES;
    clocksource_select();
    __clocksource_suspend_select(cs);
    mutex_unlock(&registry_mutex);
    return 0;
}

void clocksource_change_rating(clocksource *cs, int rating)
{
    mutex_lock(&registry_mutex);
    // Taken out and enqueued again, since changing the rating in place would break the list order
    // that selection relies on.
    list_del(&cs->list_link);
    cs->rating = rating;
    clocksource_enqueue(cs);
    clocksource_select();
    clocksource_suspend_select(false);
    mutex_unlock(&registry_mutex);
}

static bool clocksource_registered(clocksource *cs)
{
    clocksource *tmp;
    list_for_each_entry(tmp, &clocksource_list, list_link)
        if (tmp == cs)
            return true;
    return false;
}

// Called with registry_mutex held. If no other counter can replace the current one, it stays
// registered and the result is -EBUSY.
static int clocksource_unbind(clocksource *cs)
{
    if (cs == curr_clocksource) {
        clocksource_select_fallback();
        if (curr_clocksource == cs)
            return -EBUSY;
    }
    if (cs == suspend_clocksource)
        clocksource_suspend_select(true);
    list_del_init(&cs->list_link);
    return 0;
}

// A counter that is not on the list gives 0, so unregistering twice does no harm.
int clocksource_unregister(clocksource *cs)
{
    int ret = 0;
    mutex_lock(&registry_mutex);
    if (clocksource_registered(cs))
        ret = clocksource_unbind(cs);
    mutex_unlock(&registry_mutex);
    return ret;
}

void clocksource_mark_unstable(clocksource *cs) {}
void clocksource_touch_watchdog(void) {}

void clocksource_start_suspend_timing(clocksource *cs, u64 start_cycles)
{
    if (!suspend_clocksource)
        return;
    // When timekeeping already uses this counter, its reading is taken over, so both measure from
    // the same cycle; otherwise the counter is enabled and read here.
    if (cs == suspend_clocksource) {
        suspend_start = start_cycles;
        return;
    }
    if (suspend_clocksource->enable && suspend_clocksource->enable(suspend_clocksource)) {
        pr_warn_once("Failed to enable the non-suspend-able clocksource.\n");
        return;
    }
    suspend_start = suspend_clocksource->read(suspend_clocksource);
}

u64 clocksource_stop_suspend_timing(clocksource *cs, u64 cycle_now)
{
    if (!suspend_clocksource)
        return 0;
    clocksource *scs = suspend_clocksource;
    u64 now = cs == scs ? cycle_now : scs->read(scs);
    u64 nsec = 0;
    // A reading at or before the start gives 0 rather than a huge unsigned difference.
    if (now > suspend_start) {
        u64 delta = (now - suspend_start) & scs->mask;
        // From max_cycles on, delta * mult may exceed 64 bits, so the product is formed in 128.
        if (delta >= scs->max_cycles)
            nsec = (u64)(((u128)delta * scs->mult) >> scs->shift);
        else
            nsec = (u64)clocksource_cyc2ns(delta, scs->mult, scs->shift);
    }
    // Mirrors the enable in clocksource_start_suspend_timing, which was called only when the two
    // counters differ.
    if (cs != scs && scs->disable)
        scs->disable(scs);
    return nsec;
}

void clocksource_suspend(void)
{
    // From the lowest rating up, the reverse of clocksource_resume. Neither takes registry_mutex.
    for (list_head *pos = clocksource_list.prev; pos != &clocksource_list; pos = pos->prev) {
        clocksource *cs = list_entry(pos, clocksource, list_link);
        if (cs->suspend)
            cs->suspend(cs);
    }
}

void clocksource_resume(void)
{
    clocksource *cs;
    list_for_each_entry(cs, &clocksource_list, list_link)
        if (cs->resume)
            cs->resume(cs);
}

int clocksource_done_booting(void)
{
    mutex_lock(&registry_mutex);
    // The default counter is put in place first, so the selection compares against it and notifies
    // timekeeping only if a different one wins.
    curr_clocksource = clocksource_default_clock();
    finished_booting = true;
    clocksource_select();
    mutex_unlock(&registry_mutex);
    return 0;
}

// dst needs room for CS_NAME_LEN bytes. One trailing newline is dropped from the copy but still
// counted in the result, so the writer sees its whole input consumed: "tsc\n" with cnt 4 stores
// "tsc" and returns 4.
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt)
{
    size_t ret = cnt;
    if (!cnt || cnt >= CS_NAME_LEN)
        return -EINVAL;
    if (buf[cnt - 1] == '\n')
        cnt--;
    if (cnt > 0)
        memcpy(dst, buf, cnt);
    dst[cnt] = 0;
    return (ssize_t)ret;
}

void clocksource_set_override(const char *name)
{
    mutex_lock(&registry_mutex);
    strscpy(override_name, name, sizeof(override_name));
    clocksource_select();
    mutex_unlock(&registry_mutex);
}

int clocksource_unbind_by_name(const char *name)
{
    int ret = -ENODEV;
    clocksource *cs;
    mutex_lock(&registry_mutex);
    list_for_each_entry(cs, &clocksource_list, list_link) {
        if (strcmp(cs->name, name) == 0) {
            ret = clocksource_unbind(cs);
            // Stopping here is required: the unbound entry's link now points to itself, and
            // following it would never reach the list head.
            break;
        }
    }
    mutex_unlock(&registry_mutex);
    return ret;
}

ssize_t clocksource_current_show(char *buf, size_t size)
{
    mutex_lock(&registry_mutex);
    ssize_t n = scnprintf(buf, size, "%s\n", curr_clocksource ? curr_clocksource->name : "");
    mutex_unlock(&registry_mutex);
    return n;
}

// scnprintf returns what it really stored, so count stays below a nonzero size and the remaining
// space does not underflow; names that do not fit are cut off.
ssize_t clocksource_available_show(char *buf, size_t size)
{
    ssize_t count = 0;
    clocksource *cs;
    mutex_lock(&registry_mutex);
    list_for_each_entry(cs, &clocksource_list, list_link) {
        // in one-shot mode only the counters that can serve it
        if (!tick_oneshot_mode_active() || (cs->flags & CS_VALID_FOR_HRES))
            count += scnprintf(buf + count, size - (size_t)count, "%s ", cs->name);
    }
    mutex_unlock(&registry_mutex);
    count += scnprintf(buf + count, size - (size_t)count, "\n");
    return count;
}

// Only stores the name. The selection in clocksource_done_booting applies it, as the counters may
// not be registered yet.
static int __init boot_override_clocksource(char *str)
{
    mutex_lock(&registry_mutex);
    if (str)
        strscpy(override_name, str, sizeof(override_name));
    mutex_unlock(&registry_mutex);
    return 1;
}
__setup("clocksource=", boot_override_clocksource);

// Older spelling of the option: "pmtmr" is translated to "acpi_pm", and other values pass through
// unchanged.
static int __init boot_override_clock(char *str)
{
    if (str && !strcmp(str, "pmtmr")) {
        pr_warn("clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
        return boot_override_clocksource((char *)"acpi_pm");
    }
    pr_warn("clock= boot option is deprecated - use clocksource=xyz\n");
    return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);

// Late in the registration phase: from here on the best counter is chosen.
static int __init clocksource_done_booting_call(void) { return clocksource_done_booting(); }
fs_initcall(clocksource_done_booting_call);
