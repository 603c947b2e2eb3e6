// The "bc_hrtimer" pseudo broadcast device: without a real broadcast
// device, one CPU keeps an hrtimer armed at the earliest event of the CPUs
// in deep idle and stays awake to forward it by interprocessor interrupt.
#include <ovrel/clockchips.h>
#include <ovrel/cpumask.h>
#include <ovrel/hrtimer.h>
#include <ovrel/init.h>
#include <ovrel/smp.h>
#include "tick-internal.h"

static hrtimer bctimer;

static int bc_shutdown(clock_event_device *)
{
    // a running callback cannot be waited for here (this may run from
    // it); it does not restart the timer
    (void)hrtimer_try_to_cancel(&bctimer);
    return 0;
}

// Arms the broadcast hrtimer on this CPU, which becomes the broadcast CPU.
static int bc_set_next(ktime_t expires, clock_event_device *bc)
{
    // FIXME: RCU is told that this CPU runs an interrupt around the start
    // once idle-entry calls of the broadcast come from deep idle states
    // (no CPU-idle driver exists, so this only runs from awake CPUs).
    hrtimer_start(&bctimer, expires, HRTIMER_MODE_ABS_PINNED_HARD);
    bc->broadcast_cpu = (int)smp_processor_id();
    return 0;
}

static clock_event_device ce_broadcast_hrtimer = {
    .event_handler = nullptr,
    .set_next_event = nullptr,
    .set_next_expiry = bc_set_next,
    .next_event = 0,
    .max_delta_ns = (u64)KTIME_MAX,
    .min_delta_ns = 1,
    .mult = 1,
    .shift = 0,
    .state = STATE_DETACHED,
    .features = FEAT_ONESHOT | FEAT_KTIME | FEAT_HRTIMER,
    .retries = 0,
    .periodic = nullptr,
    .oneshot = nullptr,
    .oneshot_stopped = nullptr,
    .shutdown = bc_shutdown,
    .resume = nullptr,
    .broadcast_fn = nullptr,
    .on_suspend = nullptr,
    .on_resume = nullptr,
    .min_delta_cycles = 1,
    .max_delta_cycles = ~0ULL,
    .name = "bc_hrtimer",
    .rating = 0,
    .irq = -1,
    .broadcast_cpu = -1,
    .cpumask = nullptr,
    .list_link = {nullptr, nullptr},
    .owner_module = nullptr,
};
static_assert((FEAT_ONESHOT | FEAT_KTIME | FEAT_HRTIMER) == 0x86);

static enum hrtimer_restart bc_handler(hrtimer *)
{
    ce_broadcast_hrtimer.event_handler(&ce_broadcast_hrtimer);
    return HRTIMER_NORESTART;
}

void __init tick_setup_hrtimer_broadcast(void)
{
    hrtimer_init(&bctimer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
    bctimer.function = bc_handler;
    ce_broadcast_hrtimer.cpumask = cpu_possible_mask;
    clockevents_register_device(&ce_broadcast_hrtimer);
}
