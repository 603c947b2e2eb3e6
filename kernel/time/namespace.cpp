// Time namespaces: monotonic and boot time seen shifted by fixed offsets,
// the namespace's data page, and absolute times converted to the host.
#include <ovrel/errno.h>
#include <ovrel/guard.h>
#include <ovrel/ktime.h>
#include <ovrel/mutex.h>
#include <ovrel/timekeeping.h>
#include <ovrel/vdso_datapage.h>

time_namespace init_time_ns = {
    .inum = PROC_TIME_INIT_INO,
    .offsets = {},
    .vvar_page = nullptr,
    .frozen_offsets = true,
};

time_namespace *current_time_ns(void) { return &init_time_ns; }

// Serialises offset writers with freezing.
static DEFINE_MUTEX(offset_lock);

ktime_t do_timens_ktime_to_host(clockid_t clockid, ktime_t tim, const timens_offsets *ns_offsets)
{
    ktime_t offset;
    switch (clockid) {
    case CLOCK_MONOTONIC:
        offset = timespec64_to_ktime(ns_offsets->monotonic);
        break;
    case CLOCK_BOOTTIME:
    case CLOCK_BOOTTIME_ALARM:
        offset = timespec64_to_ktime(ns_offsets->boottime);
        break;
    default:
        return tim;
    }
    // Before the namespace's start on the host: already expired.
    if (tim < offset)
        return 0;
    // A negative offset may push a far time past the largest: saturate.
    ktime_t host;
    if (__builtin_sub_overflow(tim, offset, &host))
        return KTIME_MAX;
    return host;
}

void timens_set_vvar_page(time_namespace *ns)
{
    if (ns == &init_time_ns || READ_ONCE(ns->frozen_offsets))
        return;
    guard<mutex> g(&offset_lock);
    if (ns->frozen_offsets)
        return;
    ns->frozen_offsets = true;
    // FIXME: the page is allocated with the namespace once namespaces can
    // be created; without one there is nothing to fill.
    if (!ns->vvar_page)
        return;
    const timespec64 &mono = ns->offsets.monotonic, &boot = ns->offsets.boottime;
    static const int mono_ids[] = {CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW, CLOCK_MONOTONIC_COARSE};
    static const int boot_ids[] = {CLOCK_BOOTTIME, CLOCK_BOOTTIME_ALARM};
    for (int i = 0; i < CS_BASES; i++) {
        vdso_clock_data *vc = &ns->vvar_page->clock_data[i];
        vc->seq = 1;
        vc->clock_mode = VDSO_CLOCKMODE_TIMENS;
        for (int id : mono_ids)
            vc->offset[id] = {mono.tv_sec, (u64)mono.tv_nsec};
        for (int id : boot_ids)
            vc->offset[id] = {boot.tv_sec, (u64)boot.tv_nsec};
    }
}

int timens_set_offsets(time_namespace *ns, const proc_timens_offset *offsets, int noffsets)
{
    // FIXME: the writer's CAP_SYS_TIME in the namespace's owner is checked
    // by the proc file once user namespaces exist.
    for (int i = 0; i < noffsets; i++) {
        const proc_timens_offset *off = &offsets[i];
        timespec64 tp;
        switch (off->clockid) {
        case CLOCK_MONOTONIC:
            ktime_get_ts64(&tp);
            break;
        case CLOCK_BOOTTIME:
            tp = ktime_to_timespec64(ktime_get_boottime());
            break;
        default:
            return -EINVAL;
        }
        if (off->val.tv_sec > KTIME_SEC_MAX || off->val.tv_sec < -KTIME_SEC_MAX)
            return -ERANGE;
        tp = timespec64_add(tp, off->val);
        // Half the largest, so that the largest time stays out of reach.
        if (tp.tv_sec < 0 || tp.tv_sec > KTIME_SEC_MAX / 2)
            return -ERANGE;
    }
    guard<mutex> g(&offset_lock);
    if (ns->frozen_offsets)
        return -EACCES;
    for (int i = 0; i < noffsets; i++) {
        const proc_timens_offset *off = &offsets[i];
        if (off->clockid == CLOCK_MONOTONIC)
            ns->offsets.monotonic = off->val;
        else
            ns->offsets.boottime = off->val;
    }
    return 0;
}
