// High-resolution timers: per-CPU ordered queues for four clocks in a hard
// and a soft kind, starting and cancelling, the expiry from the clock-event
// interrupt or, in low-resolution mode, from the tick, and the reaction to
// clock changes.
#define pr_fmt(fmt) "hrtimer: " fmt
#include <asm/barrier.h>
#include <ovrel/bug.h>
#include <ovrel/clockchips.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/cpumask.h>
#include <ovrel/hrtimer.h>
#include <ovrel/init.h>
#include <ovrel/interrupt.h>
#include <ovrel/jiffies.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/smp.h>
#include <ovrel/string.h>
#include <ovrel/tick.h>
#include <ovrel/timekeeping.h>
#include <ovrel/workqueue.h>
#include "tick-internal.h"

// One tick until high-resolution mode is on, then 1 ns.
unsigned int hrtimer_resolution = TICK_NSEC;

// Consulted by hrtimer_run_queues before the switch, so it no longer matters once a CPU runs in
// high-resolution mode.
static bool hrtimer_hres_enabled = true;
// Only "off", "0" and "n" disable the mode; other values leave it on.
static int __init setup_hrtimer_hres(char *str)
{
    hrtimer_hres_enabled = !(str && (!strcmp(str, "off") || !strcmp(str, "0") || !strcmp(str, "n")));
    return 1;
}
__setup("highres=", setup_hrtimer_hres);

static ktime_t hrtimer_get_monotonic(void) { return ktime_get(); }
static ktime_t hrtimer_get_real(void) { return ktime_get_real(); }
static ktime_t hrtimer_get_boottime(void) { return ktime_get_boottime(); }
static ktime_t hrtimer_get_tai(void) { return ktime_get_clocktai(); }

// The position is the queue number that hrtimer_clockid_to_base returns and
// hrtimer_update_offsets_locked writes to, so the order must match in all three places. The soft
// queues reuse the table with 4 added to the number.
static const struct {
    clockid_t clockid;
    ktime_t (*get_time)(void);
} hrtimer_clock_table[4] = {
    {CLOCK_MONOTONIC, hrtimer_get_monotonic},
    {CLOCK_REALTIME, hrtimer_get_real},
    {CLOCK_BOOTTIME, hrtimer_get_boottime},
    {CLOCK_TAI, hrtimer_get_tai},
};

// One context per CPU, whose lock guards its queues: numbers 0 to 3 are hard, 4 to 7 soft.
DEFINE_PER_CPU_ALIGNED(hrtimer_cpu_context, hrtimer_contexts);

// Where a timer points while it moves between CPUs: no CPU owns it, so
// lock_hrtimer_base waits until the move is done.
static hrtimer_cpu_context migration_context;
// Used for its address as a marker; lock_hrtimer_base does not take its lock. hrtimer_active may
// still read its running_seq, which stays zero.
static hrtimer_clock_queue *const migration_queue = &migration_context.clock_base[0];

static int hrtimer_clockid_to_base(clockid_t clock_id)
{
    switch (clock_id) {
    case CLOCK_REALTIME:
        return 1;
    case CLOCK_MONOTONIC:
        return 0;
    case CLOCK_BOOTTIME:
        return 2;
    case CLOCK_TAI:
        return 3;
    default:
        pr_warn("Invalid clockid %d. Using MONOTONIC\n", clock_id);
        return 0;
    }
}

bool hrtimer_hres_active(void) { return this_cpu_ptr(&hrtimer_contexts)->flags & HRTIMER_HRES_ACTIVE; }

// The base, and so its lock, is found at run time and may change while the
// timer migrates: the lock analysis cannot name it.
static hrtimer_cpu_context *lock_hrtimer_base(const hrtimer *timer, unsigned long *flags) __no_thread_safety_analysis
{
    // Returns with the owner's lock held and interrupts off; the caller unlocks with the same
    // flags.
    for (;;) {
        hrtimer_clock_queue *base = READ_ONCE(timer->base);
        if (likely(base != migration_queue)) {
            spin_lock_irqsave(&base->owner->lock, *flags);
            // Between reading the base and getting its lock the timer may have moved to another
            // CPU. The lock then protects a queue the timer has left, so it is dropped and the
            // search starts over.
            if (likely(base == timer->base))
                return base->owner;
            spin_unlock_irqrestore(&base->owner->lock, *flags);
        }
        cpu_relax();
    }
}

void hrtimer_init(hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
    // Wipes the queue node and state too, so the timer must not be queued or running.
    memset(timer, 0, sizeof(*timer));
    timerqueue_init(&timer->node);
    // a relative real-time timer measures an interval: it is not moved by
    // setting the clock
    if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL))
        clock_id = CLOCK_MONOTONIC;
    bool soft = mode & HRTIMER_MODE_SOFT;
    // The soft queues form the upper half: with eight queues, a soft CLOCK_REALTIME timer gets 1 +
    // 4 = 5.
    int base = hrtimer_clockid_to_base(clock_id) + (soft ? HRTIMER_MAX_CLOCK_BASES / 2 : 0);
    timer->soft_expiry = soft;
    timer->hard_expiry = (mode & HRTIMER_MODE_HARD) ? 1 : 0;
    timer->base = &raw_cpu_ptr(&hrtimer_contexts)->clock_base[base];
}

// Answers without the lock whether the timer is queued or its callback is running. It can return
// false only if the base and its sequence count were the same before and after both reads.
bool hrtimer_active(const hrtimer *timer)
{
    for (;;) {
        hrtimer_clock_queue *base = READ_ONCE(timer->base);
        u32 seq;
        // An odd count means __run_hrtimer is between its two bumps on that queue.
        while ((seq = __atomic_load_n(&base->running_seq, __ATOMIC_ACQUIRE)) & 1)
            cpu_relax();
        if (READ_ONCE(timer->state) != HRTIMER_STATE_INACTIVE || READ_ONCE(base->running) == timer)
            return true;
        smp_rmb();
        // __run_hrtimer sets running before its first pair of bumps and clears the queued state
        // after it; around a restart it queues before the second pair and clears running after. A
        // reader that caught neither mark must have crossed a pair, sees a changed count and tries
        // again.
        if (__atomic_load_n(&base->running_seq, __ATOMIC_RELAXED) == seq && base == READ_ONCE(timer->base))
            return false;
    }
}

// Earliest expiry (monotonic) over the queues of `active`; without an
// ignored timer the winner is remembered as first_timer/soft_first_timer.
static ktime_t __hrtimer_next_event_base(hrtimer_cpu_context *ctx, const hrtimer *exclude, unsigned int active,
                                         ktime_t expires_next)
{
    while (active) {
        // Takes the lowest set bit, and the next line clears it: a mask of 0b0101 visits queue 0,
        // then queue 2.
        unsigned int idx = __builtin_ctz(active);
        active &= active - 1;
        hrtimer_clock_queue *base = &ctx->clock_base[idx];
        // A set bit in the active mask means the tree is not empty, which enqueue_hrtimer and
        // __remove_hrtimer maintain, so next is not null here.
        timerqueue_node *next = timerqueue_getnext(&base->timer_tree);
        hrtimer *timer = container_of(next, hrtimer, node);
        if (timer == exclude) {
            // The tree is in expiry order, so the successor is the earliest of the remaining
            // timers. If there is none, this queue has nothing to contribute.
            next = timerqueue_iterate_next(next);
            if (!next)
                continue;
            timer = container_of(next, hrtimer, node);
        }
        // Expiries are kept in the queue's own clock. Subtracting the offset makes them
        // comparable: a real-time expiry of 1500 with offset 1000 is 500 on the monotonic clock.
        ktime_t expires = timer->node.expires - base->offset;
        if (expires < expires_next) {
            expires_next = expires;
            if (exclude)
                continue;
            if (timer->soft_expiry)
                ctx->soft_first_timer = timer;
            else
                ctx->first_timer = timer;
        }
    }
    // Setting a clock forward can push an expiry below zero on the monotonic scale; 0 then means
    // already due.
    return expires_next < 0 ? 0 : expires_next;
}

// Needs the context lock. The soft queues are left out while their softirq is raised, since that
// handler works out the next soft event itself when it is done.
static ktime_t __hrtimer_get_next_event(hrtimer_cpu_context *ctx, unsigned int active_mask)
{
    ktime_t expires_next = KTIME_MAX;
    hrtimer *next_timer = nullptr;
    if (!(ctx->flags & HRTIMER_SOFT_RAISED) && (active_mask & HRTIMER_ACTIVE_SOFT)) {
        ctx->soft_first_timer = nullptr;
        expires_next = __hrtimer_next_event_base(ctx, nullptr, ctx->active_mask & HRTIMER_ACTIVE_SOFT, KTIME_MAX);
        next_timer = ctx->soft_first_timer;
    }
    if (active_mask & HRTIMER_ACTIVE_HARD) {
        // The hard search starts with the soft winner as the timer to beat, in both the time and
        // the pointer, so first_timer matches the returned time whichever kind wins.
        ctx->first_timer = next_timer;
        expires_next = __hrtimer_next_event_base(ctx, nullptr, ctx->active_mask & HRTIMER_ACTIVE_HARD, expires_next);
    }
    return expires_next;
}

static ktime_t hrtimer_update_next_event(hrtimer_cpu_context *ctx)
{
    // Stays KTIME_MAX while the softirq is raised, so the comparison below then picks the hard
    // event.
    ktime_t soft = KTIME_MAX;
    if (!(ctx->flags & HRTIMER_SOFT_RAISED)) {
        soft = __hrtimer_get_next_event(ctx, HRTIMER_ACTIVE_SOFT);
        ctx->soft_expires_next = soft;
    }
    ktime_t hard = __hrtimer_get_next_event(ctx, HRTIMER_ACTIVE_HARD);
    // a soft timer that is due first programs the device too; its
    // interrupt raises the softirq
    if (hard > soft) {
        ctx->first_timer = ctx->soft_first_timer;
        return soft;
    }
    return hard;
}

static void __hrtimer_program(hrtimer_cpu_context *ctx, ktime_t expires_next)
{
    // Recorded even if the device is left alone, because later starts compare their expiry with
    // it.
    ctx->expires_next = expires_next;
    // after a hang the device keeps the hang delay until the next interrupt
    if (!(ctx->flags & HRTIMER_HRES_ACTIVE) || (ctx->flags & HRTIMER_HANG_SEEN))
        return;
    tick_program_event(expires_next, 1);
}

static void hrtimer_force_reprogram(hrtimer_cpu_context *ctx, bool skip_equal)
{
    ktime_t expires_next = hrtimer_update_next_event(ctx);
    // Avoids a costly device write when the removed or restarted timer did not change the earliest
    // event.
    if (skip_equal && expires_next == ctx->expires_next)
        return;
    __hrtimer_program(ctx, expires_next);
}

// Called with the lock held for a timer that became first in its queue; moves the device event
// forward only if the timer is earlier than what is already programmed.
static void hrtimer_reprogram(hrtimer *timer, bool reprogram)
{
    hrtimer_cpu_context *ctx = this_cpu_ptr(&hrtimer_contexts);
    hrtimer_clock_queue *base = timer->base;
    ktime_t expires = timer->node.expires - base->offset;
    WARN_ON_ONCE(timer->node.expires < 0);
    // An absolute time before the start of the monotonic clock is simply due at once.
    if (expires < 0)
        expires = 0;

    if (timer->soft_expiry) {
        hrtimer_cpu_context *timer_ctx = base->owner;
        // The running or pending softirq looks at the soft queues again before it finishes, so
        // nothing is lost by leaving now.
        if (timer_ctx->flags & HRTIMER_SOFT_RAISED)
            return;
        if (expires >= timer_ctx->soft_expires_next)
            return;
        timer_ctx->soft_first_timer = timer;
        timer_ctx->soft_expires_next = expires;
        // The new soft event is remembered in either case, but a hard event due no later already
        // brings an interrupt, which checks soft_expires_next.
        if (!reprogram || expires >= timer_ctx->expires_next)
            return;
    }
    // Only this CPU's device can be programmed from here. A timer placed on another CPU was
    // checked by hrtimer_check_target not to be earlier than its next event.
    if (base->owner != ctx)
        return;
    if (expires >= ctx->expires_next)
        return;
    // hrtimer_interrupt computes and programs the next event after its callbacks, so doing it here
    // would be wasted.
    if (ctx->flags & HRTIMER_IN_EXPIRY_IRQ)
        return;
    ctx->first_timer = timer;
    __hrtimer_program(ctx, expires);
}

static void hrtimer_update_offsets_locked(hrtimer_cpu_context *ctx, ktime_t *now)
{
    ktime_t *offs_real = &ctx->clock_base[1].offset;
    ktime_t *offs_boot = &ctx->clock_base[2].offset;
    ktime_t *offs_tai = &ctx->clock_base[3].offset;
    *now = ktime_get_update_offsets_now(&ctx->offsets_seq, offs_real, offs_boot, offs_tai);
    // The soft queues mirror the offsets of their hard twins. Queues 0 and 4 run on the monotonic
    // clock itself and need none.
    ctx->clock_base[5].offset = *offs_real;
    ctx->clock_base[6].offset = *offs_boot;
    ctx->clock_base[7].offset = *offs_tai;
}

static ktime_t hrtimer_update_base(hrtimer_cpu_context *ctx)
{
    ktime_t now;
    hrtimer_update_offsets_locked(ctx, &now);
    return now;
}

// Returns true if the timer became the earliest of its queue, the only case in which the device
// may need a new event. The base's lock must be held.
static bool enqueue_hrtimer(hrtimer *timer, hrtimer_clock_queue *base, enum hrtimer_mode mode)
{
    WARN_ON_ONCE(!(base->owner->flags & HRTIMER_ONLINE));
    base->owner->active_mask |= 1U << base->index;
    WRITE_ONCE(timer->state, HRTIMER_STATE_ENQUEUED);
    return timerqueue_add(&base->timer_tree, &timer->node);
}

// With the lock held, takes the timer out of its tree. newstate is what a lockless reader sees
// from then on, which lets a restart keep the timer marked as queued.
static void __remove_hrtimer(hrtimer *timer, hrtimer_clock_queue *base, u8 newstate, bool reprogram)
{
    hrtimer_cpu_context *ctx = base->owner;
    u8 state = timer->state;
    WRITE_ONCE(timer->state, newstate);
    if (!(state & HRTIMER_STATE_ENQUEUED))
        return;
    // timerqueue_del returns false once the tree is empty; the queue's bit must go then, or the
    // searches would take a first timer from an empty tree.
    if (!timerqueue_del(&base->timer_tree, &timer->node))
        ctx->active_mask &= ~(1U << base->index);
    // Only the removal of the timer the device was set for can change the next event.
    if (reprogram && timer == ctx->first_timer)
        hrtimer_force_reprogram(ctx, true);
}

static bool remove_hrtimer(hrtimer *timer, hrtimer_clock_queue *base, bool restart, bool keep_local)
{
    u8 state = timer->state;
    if (!(state & HRTIMER_STATE_ENQUEUED))
        return false;
    // Another CPU's device cannot be programmed from here. It keeps its old event, and that
    // interrupt finds nothing due and sets the next one.
    bool reprogram = base->owner == this_cpu_ptr(&hrtimer_contexts);
    // A restart leaves the state as queued, so hrtimer_active does not report the timer idle
    // between removal and queueing. With keep_local the device is not touched either, as the
    // caller programs it once at the end.
    if (!restart)
        state = HRTIMER_STATE_INACTIVE;
    else
        reprogram &= !keep_local;
    __remove_hrtimer(timer, base, state, reprogram);
    return true;
}

// Whether the target context can take the timer: only the owning CPU
// programs its device, so a remote CPU never gets a new earliest timer.
static bool hrtimer_check_target(hrtimer *timer, hrtimer_clock_queue *new_base)
{
    // With the target's next event at 5000, a timer due at 4000 is refused and one due at 5000
    // accepted. A target with no event at all, KTIME_MAX, refuses anything earlier.
    ktime_t expires = timer->node.expires - new_base->offset;
    return expires >= new_base->owner->expires_next;
}

static hrtimer_cpu_context *hrtimer_target_context(hrtimer_cpu_context *this_ctx, bool pinned)
{
    if (!(this_ctx->flags & HRTIMER_ONLINE)) {
        // FIXME: the housekeeping mask comes with the scheduler; the first
        // online CPU stands for it.
        return per_cpu_ptr(&hrtimer_contexts, cpumask_first(cpu_online_mask));
    }
    // FIXME: timer migration (get_nohz_timer_target) comes with tickless
    // idle; until then timers stay on the CPU that starts them.
    (void)pinned;
    return this_ctx;
}

// The base, and so its lock, is found at run time and may change while the
// timer migrates: the lock analysis cannot name it.
static hrtimer_clock_queue *switch_hrtimer_base(hrtimer *timer, hrtimer_clock_queue *base, bool pinned,
                                                unsigned long *flags) __no_thread_safety_analysis
{
    // Entered with the lock of base->owner held, and returns with the lock of the returned queue's
    // owner held instead; interrupts stay off throughout.
    hrtimer_cpu_context *this_ctx = this_cpu_ptr(&hrtimer_contexts);
    hrtimer_cpu_context *new_ctx = hrtimer_target_context(this_ctx, pinned);
    unsigned int index = base->index;
    for (;;) {
        hrtimer_clock_queue *new_base = &new_ctx->clock_base[index];
        if (base == new_base) {
            if (new_ctx != this_ctx && !hrtimer_check_target(timer, new_base)) {
                new_ctx = this_ctx;
                continue;
            }
            return base;
        }
        // a running callback keeps its timer where it is
        if (unlikely(base->running == timer))
            return base;
        // Published before the old lock is dropped, so lock_hrtimer_base on another CPU waits
        // instead of trusting a queue the timer is leaving. The two context locks are not held
        // together, which rules out a deadlock between CPUs moving timers in opposite directions.
        WRITE_ONCE(timer->base, migration_queue);
        spin_unlock(&base->owner->lock);
        spin_lock(&new_ctx->lock);
        // The target's next event can be judged reliably only under its lock. If the timer would
        // be too early there, the old lock and base are restored and the move is tried again
        // towards this CPU.
        if (new_ctx != this_ctx && (this_ctx->flags & HRTIMER_ONLINE) && !hrtimer_check_target(timer, new_base)) {
            spin_unlock(&new_ctx->lock);
            spin_lock(&base->owner->lock);
            new_ctx = this_ctx;
            WRITE_ONCE(timer->base, base);
            continue;
        }
        // From here on, waiters in lock_hrtimer_base see a real queue again and block on the lock
        // held here.
        WRITE_ONCE(timer->base, new_base);
        return new_base;
    }
}

// The base, and so its lock, is found at run time and may change while the
// timer migrates: the lock analysis cannot name it.
void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 delta_ns, enum hrtimer_mode mode) __no_thread_safety_analysis
{
    if (WARN_ON_ONCE(!timer->function))
        return;
    // Soft or hard was fixed by hrtimer_init through the choice of queue; the mode given at start
    // cannot change it.
    WARN_ON_ONCE(!(mode & HRTIMER_MODE_SOFT) != !timer->soft_expiry);

    unsigned long flags;
    hrtimer_cpu_context *ctx = lock_hrtimer_base(timer, &flags);
    hrtimer_clock_queue *base = timer->base;
    hrtimer_cpu_context *this_ctx = this_cpu_ptr(&hrtimer_contexts);
    // True when the timer is the very one this CPU's device is set for. It then stays here, and
    // the device is programmed once after queueing rather than for the removal and again for the
    // new time.
    bool keep_local = timer == this_ctx->first_timer && (this_ctx->flags & HRTIMER_ONLINE) && ctx == this_ctx;

    remove_hrtimer(timer, base, true, keep_local);
    // A relative time is counted from now on the timer's own clock; the safe addition saturates
    // instead of wrapping to the past.
    if (mode & HRTIMER_MODE_REL)
        tim = ktime_add_safe(tim, base->get_time());
    // tim becomes the soft expiry and tim + delta_ns the hard one, by which the tree is ordered.
    // The timer may run at any moment between them.
    hrtimer_set_expires_range_ns(timer, tim, delta_ns);

    hrtimer_clock_queue *new_base = base;
    if (!keep_local)
        new_base = switch_hrtimer_base(timer, base, mode & HRTIMER_MODE_PINNED, &flags);
    bool first = enqueue_hrtimer(timer, new_base, mode);
    hrtimer_cpu_context *new_ctx = new_base->owner;

    if (keep_local) {
        // The old first timer may have moved later, so the earliest event is searched over all
        // queues, and the device is left alone if it did not change.
        if (!(new_ctx->flags & HRTIMER_IN_EXPIRY_IRQ))
            hrtimer_force_reprogram(new_ctx, true);
    } else if (!(new_ctx->flags & HRTIMER_IN_EXPIRY_IRQ) && first) {
        if (this_ctx->flags & HRTIMER_ONLINE) {
            hrtimer_reprogram(timer, true);
        } else {
#ifndef VMOVREL_HOST
            // only the owner programs its device; a pending call is enough
            (void)smp_call_function_single_async((int)new_ctx->cpu, &new_ctx->retrigger_call);
#endif
        }
    }
    // The lock may have changed hands in switch_hrtimer_base, so it is the new owner's lock that
    // is released, with the flags saved at the start.
    spin_unlock_irqrestore(&new_ctx->lock, flags);
}

// The base, and so its lock, is found at run time and may change while the
// timer migrates: the lock analysis cannot name it.
int hrtimer_try_to_cancel(hrtimer *timer) __no_thread_safety_analysis
{
    // Saves taking the lock in the common case that the timer is idle.
    if (!hrtimer_active(timer))
        return 0;
    unsigned long flags;
    hrtimer_cpu_context *ctx = lock_hrtimer_base(timer, &flags);
    hrtimer_clock_queue *base = timer->base;
    // -1 reports a callback that is running and cannot be stopped; 1 means the timer was queued
    // and is removed, 0 that it was not queued.
    int ret = -1;
    if (base->running != timer)
        ret = remove_hrtimer(timer, base, false, false) ? 1 : 0;
    spin_unlock_irqrestore(&ctx->lock, flags);
    return ret;
}

// Waits until a running callback has finished. Called from the timer's own callback, or while
// holding a lock that callback wants, it would spin forever.
int hrtimer_cancel(hrtimer *timer)
{
    int ret;
    while ((ret = hrtimer_try_to_cancel(timer)) < 0)
        cpu_relax();
    return ret;
}

// Moves the expiry past now in whole intervals and returns how many were added. With expiry 100,
// interval 100 and now 350, two intervals lead to 300, which is not past now, so a third gives 400
// and the result is 3.
u64 hrtimer_forward(hrtimer *timer, ktime_t now, ktime_t interval)
{
    ktime_t delta = now - timer->node.expires;
    if (delta < 0)
        return 0;
    // The tree is ordered by expiry, so changing it while the timer is queued would corrupt the
    // order.
    if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED))
        return 0;
    // An interval below the resolution could not be kept; in low-resolution mode it becomes at
    // least one tick.
    if (interval < (ktime_t)hrtimer_resolution)
        interval = hrtimer_resolution;
    u64 orun = 1;
    if (unlikely(delta >= interval)) {
        s64 incr = interval;
        orun = (u64)(delta / incr);
        timer->node.expires += incr * (s64)orun;
        // Both expiries move by the same amount, which preserves the slack between them.
        timer->softexpires += incr * (s64)orun;
        if (timer->node.expires > now)
            return orun;
        orun++;
    }
    timer->node.expires = ktime_add_safe(timer->node.expires, interval);
    timer->softexpires = ktime_add_safe(timer->softexpires, interval);
    return orun;
}

// The base, and so its lock, is found at run time and may change while the
// timer migrates: the lock analysis cannot name it.
ktime_t __hrtimer_get_remaining(const hrtimer *timer, bool adjust) __no_thread_safety_analysis
{
    unsigned long flags;
    hrtimer_cpu_context *ctx = lock_hrtimer_base(timer, &flags);
    // Measured to the hard expiry, and negative once that has passed. The lock keeps the base, and
    // with it the clock, from changing in between.
    ktime_t rem = timer->node.expires - timer->base->get_time();
    spin_unlock_irqrestore(&ctx->lock, flags);
    return rem;
}

ktime_t hrtimer_get_next_event(void)
{
    hrtimer_cpu_context *ctx = this_cpu_ptr(&hrtimer_contexts);
    ktime_t expires = KTIME_MAX;
    unsigned long flags;
    spin_lock_irqsave(&ctx->lock, flags);
    // In high-resolution mode the device is already programmed for these timers, so KTIME_MAX
    // reports that nothing needs looking after.
    if (!(ctx->flags & HRTIMER_HRES_ACTIVE))
        expires = __hrtimer_get_next_event(ctx, HRTIMER_ACTIVE_ALL);
    spin_unlock_irqrestore(&ctx->lock, flags);
    return expires;
}

ktime_t hrtimer_next_event_without(const hrtimer *exclude)
{
    hrtimer_cpu_context *ctx = this_cpu_ptr(&hrtimer_contexts);
    ktime_t expires = KTIME_MAX;
    unsigned long flags;
    spin_lock_irqsave(&ctx->lock, flags);
    if (ctx->flags & HRTIMER_HRES_ACTIVE) {
        unsigned int active;
        if (!(ctx->flags & HRTIMER_SOFT_RAISED)) {
            active = ctx->active_mask & HRTIMER_ACTIVE_SOFT;
            // Passing the excluded timer also keeps the search from overwriting first_timer and
            // soft_first_timer, which must go on describing the programmed event.
            expires = __hrtimer_next_event_base(ctx, exclude, active, KTIME_MAX);
        }
        active = ctx->active_mask & HRTIMER_ACTIVE_HARD;
        expires = __hrtimer_next_event_base(ctx, exclude, active, expires);
    }
    spin_unlock_irqrestore(&ctx->lock, flags);
    return expires;
}

static void seq_bump(hrtimer_clock_queue *base)
{
    // A plain read and store suffice, because only the holder of the context lock changes the
    // count; the release order is for lockless readers.
    __atomic_store_n(&base->running_seq, base->running_seq + 1, __ATOMIC_RELEASE);
}

static void __run_hrtimer(hrtimer_cpu_context *ctx, hrtimer_clock_queue *base, hrtimer *timer, unsigned long flags) __requires(ctx->lock)
{
    // Set before the state turns inactive, so that hrtimer_active finds at least one of the two
    // marks.
    base->running = timer;
    // a lockless reader always sees the timer queued or running
    seq_bump(base);
    smp_wmb();
    seq_bump(base);
    __remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, false);
    // Read while the lock is held; once it is dropped, another CPU may start the timer again or
    // set it up anew.
    enum hrtimer_restart (*fn)(hrtimer *) = timer->function;

    spin_unlock_irqrestore(&ctx->lock, flags);
    // Runs without the lock, so the callback may start or cancel other timers. After
    // HRTIMER_NORESTART the timer is not read again, only its address compared, so a callback
    // returning that may free the memory holding its timer.
    enum hrtimer_restart restart = fn(timer);
    spin_lock_irq(&ctx->lock);

    // a concurrent start may have queued it already
    if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
        enqueue_hrtimer(timer, base, HRTIMER_MODE_ABS);

    // Second pair of bumps: the timer was queued before it and running is cleared after it, the
    // mirror image of the first pair.
    seq_bump(base);
    smp_wmb();
    seq_bump(base);
    WARN_ON_ONCE(base->running != timer);
    base->running = nullptr;
}

static void __hrtimer_run_queues(hrtimer_cpu_context *ctx, ktime_t now, unsigned long flags, unsigned int mask)
    __requires(ctx->lock)
{
    // A snapshot: a timer queued by a callback into a queue that was empty at this point waits for
    // the next pass, and the callers' search for the next event finds it.
    unsigned int active = ctx->active_mask & mask;
    while (active) {
        unsigned int idx = __builtin_ctz(active);
        active &= active - 1;
        hrtimer_clock_queue *base = &ctx->clock_base[idx];
        // Converts the monotonic time into the queue's own clock once, instead of converting each
        // timer.
        ktime_t basenow = now + base->offset;
        timerqueue_node *node;
        // The first entry is fetched again each round, because the lock was dropped for the
        // callback and the queue may have changed. The scan stops at the first timer whose soft
        // expiry lies ahead, even if one behind it could already run.
        while ((node = timerqueue_getnext(&base->timer_tree))) {
            hrtimer *timer = container_of(node, hrtimer, node);
            // taken by soft expiry: a timer with slack runs with an earlier one
            if (basenow < timer->softexpires)
                break;
            __run_hrtimer(ctx, base, timer, flags);
        }
    }
}

static void hrtimer_run_softirq(softirq_action *)
{
    hrtimer_cpu_context *ctx = this_cpu_ptr(&hrtimer_contexts);
    unsigned long flags;
    spin_lock_irqsave(&ctx->lock, flags);
    ktime_t now = hrtimer_update_base(ctx);
    __hrtimer_run_queues(ctx, now, flags, HRTIMER_ACTIVE_SOFT);
    // Cleared only after the queues have run: while set, it keeps starts and searches from
    // handling soft timers this handler is about to deal with.
    ctx->flags &= ~HRTIMER_SOFT_RAISED;
    // the soft timers left decide the next soft event
    ctx->soft_expires_next = KTIME_MAX;
    ctx->soft_first_timer = nullptr;
    ktime_t soft = __hrtimer_get_next_event(ctx, HRTIMER_ACTIVE_SOFT);
    // hrtimer_reprogram ignores an expiry that is not below soft_expires_next, which is why that
    // field was reset to KTIME_MAX first.
    if (soft != KTIME_MAX && ctx->soft_first_timer)
        hrtimer_reprogram(ctx->soft_first_timer, true);
    spin_unlock_irqrestore(&ctx->lock, flags);
}

// Upper limit, 100 ms, for the pause after a hang.
#define HRTIMER_MAX_HANG_DELAY 100000000LL

// Runs the due hard timers, raises the softirq for due soft ones, then programs the next event. It
// repeats when that event has passed meanwhile, and backs off when it cannot catch up.
void hrtimer_interrupt(clock_event_device *dev)
{
    hrtimer_cpu_context *ctx = this_cpu_ptr(&hrtimer_contexts);
    BUG_ON(!(ctx->flags & HRTIMER_HRES_ACTIVE));
    ctx->nr_events++;
    dev->next_event = KTIME_MAX;

    unsigned long flags;
    spin_lock_irqsave(&ctx->lock, flags);
    ktime_t entry_time = hrtimer_update_base(ctx);
    ktime_t now = entry_time;
    for (int retries = 0;; retries++) {
        // Makes starts from the callbacks skip the device, since the next event is computed below
        // in any case.
        ctx->flags |= HRTIMER_IN_EXPIRY_IRQ;
        // while expires_next is KTIME_MAX other CPUs do not queue here
        ctx->expires_next = KTIME_MAX;
        if (now >= ctx->soft_expires_next) {
            // KTIME_MAX prevents the softirq from being raised again for the same event in a
            // further pass.
            ctx->soft_expires_next = KTIME_MAX;
            ctx->flags |= HRTIMER_SOFT_RAISED;
            raise_softirq_irqoff(HRTIMER_SOFTIRQ);
        }
        __hrtimer_run_queues(ctx, now, flags, HRTIMER_ACTIVE_HARD);
        ktime_t expires_next = hrtimer_update_next_event(ctx);
        ctx->expires_next = expires_next;
        ctx->flags &= ~HRTIMER_IN_EXPIRY_IRQ;
        spin_unlock_irqrestore(&ctx->lock, flags);

        // Without force, an event already in the past is refused rather than postponed, and that
        // refusal is the sign to run another pass.
        if (!tick_program_event(expires_next, 0)) {
            ctx->flags &= ~HRTIMER_HANG_SEEN;
            return;
        }
        // the next event already passed: run again, at most three passes
        spin_lock_irqsave(&ctx->lock, flags);
        now = hrtimer_update_base(ctx);
        ctx->nr_retries++;
        // retries counts from 0, so the loop ends here in the third pass, with the lock still
        // held.
        if (retries >= 2)
            break;
    }
    ctx->nr_hangs++;
    // While set, __hrtimer_program only records new expiries, so a start cannot shorten the pause
    // chosen below. The next interrupt that gets its event programmed clears it.
    ctx->flags |= HRTIMER_HANG_SEEN;
    spin_unlock_irqrestore(&ctx->lock, flags);
    ktime_t delta = now - entry_time;
    if ((unsigned int)delta > ctx->max_hang_time)
        ctx->max_hang_time = (unsigned int)delta;
    // Gives the rest of the system as much time as the interrupt took, within the limit: after 3
    // ms the next event comes 3 ms from now, after 250 ms it comes in 100 ms.
    ktime_t expires_next = delta > HRTIMER_MAX_HANG_DELAY ? now + HRTIMER_MAX_HANG_DELAY : now + delta;
    tick_program_event(expires_next, 1);
    pr_warn_once("interrupt took %llu ns\n", (unsigned long long)delta);
}

// Adopts changed clock offsets on the CPU it runs on and evaluates the next event anew. It has the
// signature of a cross-CPU call, but is called directly as well.
static void retrigger_next_event(void *)
{
    hrtimer_cpu_context *ctx = this_cpu_ptr(&hrtimer_contexts);
    unsigned long flags;
    spin_lock_irqsave(&ctx->lock, flags);
    hrtimer_update_base(ctx);
    // The device is programmed even if the time looks unchanged, since the device itself may have
    // just been switched over or resumed. In low-resolution mode only the recorded soft event is
    // refreshed.
    if (ctx->flags & HRTIMER_HRES_ACTIVE)
        hrtimer_force_reprogram(ctx, false);
    else
        hrtimer_update_next_event(ctx);
    spin_unlock_irqrestore(&ctx->lock, flags);
}

static void hrtimer_switch_to_hres(void)
{
    hrtimer_cpu_context *ctx = this_cpu_ptr(&hrtimer_contexts);
    // On failure the CPU stays in low-resolution mode and its timers keep running from the tick.
    if (tick_init_highres()) {
        pr_warn("Could not switch to high resolution mode on CPU %u\n", ctx->cpu);
        return;
    }
    // Must be set before the tick timer starts and the queues are evaluated, because
    // __hrtimer_program leaves the device alone without it.
    ctx->flags |= HRTIMER_HRES_ACTIVE;
    hrtimer_resolution = 1;
    tick_setup_sched_timer();
    retrigger_next_event(nullptr);
}

// Called from the tick while in low-resolution mode. No device is programmed here, so a timer that
// just missed this tick runs with the next one.
void hrtimer_run_queues(void)
{
    hrtimer_cpu_context *ctx = this_cpu_ptr(&hrtimer_contexts);
    if (ctx->flags & HRTIMER_HRES_ACTIVE)
        return;
    // After a switch, the retrigger programs the device for whatever is due, so this tick has no
    // queues left to run.
    if (tick_check_oneshot_change(!hrtimer_hres_enabled)) {
        hrtimer_switch_to_hres();
        return;
    }
    unsigned long flags;
    spin_lock_irqsave(&ctx->lock, flags);
    ktime_t now = hrtimer_update_base(ctx);
    if (now >= ctx->soft_expires_next) {
        ctx->soft_expires_next = KTIME_MAX;
        ctx->flags |= HRTIMER_SOFT_RAISED;
        raise_softirq_irqoff(HRTIMER_SOFTIRQ);
    }
    __hrtimer_run_queues(ctx, now, flags, HRTIMER_ACTIVE_HARD);
    spin_unlock_irqrestore(&ctx->lock, flags);
}

// Whether a CPU must re-evaluate its next event after an offsets change.
static bool update_needs_ipi(hrtimer_cpu_context *ctx, unsigned int active)
{
    unsigned int seq = ctx->offsets_seq;
    hrtimer_update_base(ctx);
    // An unchanged sequence means this CPU had already adopted the current offsets, so its
    // programmed event is right.
    if (seq == ctx->offsets_seq)
        return false;
    // The interrupt in progress determines the next event after its callbacks, by then with the
    // offsets just stored.
    if (ctx->flags & HRTIMER_IN_EXPIRY_IRQ)
        return false;
    active &= ctx->active_mask;
    while (active) {
        unsigned int idx = __builtin_ctz(active);
        active &= active - 1;
        hrtimer_clock_queue *base = &ctx->clock_base[idx];
        timerqueue_node *next = timerqueue_getnext(&base->timer_tree);
        ktime_t expires = next->expires - base->offset;
        // Only an event that became earlier needs a call. With the device set for 9000, a
        // real-time timer at 10000 whose offset grows from 1000 to 6000 is now due at 4000. One
        // that became later merely causes an early interrupt that programs the new time.
        if (expires < ctx->expires_next)
            return true;
        if (idx >= 4 && !(ctx->flags & HRTIMER_SOFT_RAISED) && expires < ctx->soft_expires_next)
            return true;
    }
    return false;
}

void clock_was_set(unsigned int bases)
{
    hrtimer_cpu_context *ctx = raw_cpu_ptr(&hrtimer_contexts);
    // With neither high resolution nor tickless idle, every CPU's tick
    // adopts the new offsets by itself.
    if (!(ctx->flags & HRTIMER_HRES_ACTIVE) && !(READ_ONCE(nohz_active) & 1))
        return;
    cpumask_var_t mask;
    cpumask_clear(mask);
    // Keeps CPUs from going offline between building the mask and calling them. It may sleep, so
    // this function needs process context.
    cpus_read_lock();
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        hrtimer_cpu_context *c = per_cpu_ptr(&hrtimer_contexts, cpu);
        unsigned long flags;
        spin_lock_irqsave(&c->lock, flags);
        // The check also stores the new offsets in the other CPU's context, under that CPU's lock,
        // so even a CPU that is not called uses them from then on.
        if (update_needs_ipi(c, bases))
            cpumask_set_cpu(cpu, mask);
        spin_unlock_irqrestore(&c->lock, flags);
    }
    // The calling CPU's own timers need the retrigger as much as the
    // others': it runs here too, not only through the cross-CPU call.
    on_each_cpu_mask(mask, retrigger_next_event, nullptr, true);
    cpus_read_unlock();
}

static void clock_was_set_work(work_struct *)
{
    clock_was_set(CLOCK_SET_WALL);
}
static DECLARE_WORK(hrtimer_clock_set_work, clock_was_set_work);

// Callers that hold timekeeping locks (the leap second in the tick) cannot
// make cross-CPU calls: the update follows from the system workqueue.
void clock_was_set_delayed(void) { schedule_work(&hrtimer_clock_set_work); }

void hrtimers_resume_local(void) { retrigger_next_event(nullptr); }

// Sets up the parts that do not depend on the CPU running, and so can be done for it from another
// one. The queues come out empty; flags and expiry times follow in hrtimers_cpu_starting.
int hrtimers_prepare_cpu(unsigned int cpu)
{
    hrtimer_cpu_context *ctx = per_cpu_ptr(&hrtimer_contexts, cpu);
    for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        hrtimer_clock_queue *base = &ctx->clock_base[i];
        base->owner = ctx;
        base->index = i;
        // The second half of the queues, the soft ones, repeats the four clocks of the first.
        base->clockid = hrtimer_clock_table[i % 4].clockid;
        base->get_time = hrtimer_clock_table[i % 4].get_time;
        base->running_seq = 0;
        base->running = nullptr;
        timerqueue_init_head(&base->timer_tree);
    }
    spin_lock_init(&ctx->lock);
    ctx->cpu = cpu;
    INIT_CSD(&ctx->retrigger_call, retrigger_next_event, nullptr);
    return 0;
}

// Works on the context of the CPU it runs on, so it must be called there, after
// hrtimers_prepare_cpu and before timers are queued.
int hrtimers_cpu_starting(unsigned int cpu)
{
    hrtimer_cpu_context *ctx = this_cpu_ptr(&hrtimer_contexts);
    ctx->active_mask = 0;
    ctx->flags &= ~(HRTIMER_HRES_ACTIVE | HRTIMER_HANG_SEEN);
    // enqueue_hrtimer warns without this flag, and hrtimer_target_context sends timers to another
    // CPU.
    ctx->flags |= HRTIMER_ONLINE;
    ctx->first_timer = nullptr;
    ctx->soft_first_timer = nullptr;
    // With KTIME_MAX as the next event, the first timer queued counts as earlier and gets
    // recorded.
    ctx->expires_next = KTIME_MAX;
    ctx->soft_expires_next = KTIME_MAX;
    return 0;
}

// The boot CPU goes through both steps by itself, in the same order as one brought up later:
// queues first, then the state that lets timers in.
void hrtimers_init(void)
{
    hrtimers_prepare_cpu(smp_processor_id());
    hrtimers_cpu_starting(smp_processor_id());
    open_softirq(HRTIMER_SOFTIRQ, hrtimer_run_softirq);
}
