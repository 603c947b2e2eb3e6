// POSIX clocks and interval timers: clock ids to operation tables, the
// hrtimer-based clocks, and timers owned by a thread group, found by id
// through a global hash.
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/jiffies.h>
#include <ovrel/posix-timers.h>
#include <ovrel/restart_block.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/timekeeping.h>
#include <ovrel/timex.h>
#include <ovrel/uaccess.h>
#include <ovrel/vdso_datapage.h>
#include <asm/barrier.h>
#ifndef VMOVREL_HOST
#include <uapi/ovrel/signal.h>
#endif

// timer_set and timer_del answer this when the timer's callback runs on
// another CPU: the caller waits for it and tries again.
#define TIMER_RETRY 1

// Clock calls and timer calls both start from clockid_to_kclock, which turns a clock id into a
// table of operations; a null entry there means the clock lacks that call. A timer is allocated,
// hashed under its group's next id, and becomes visible to lookups once creation has succeeded.
// Arming starts an hrtimer, whose expiry queues a signal; taking that signal re-arms a periodic
// timer through posixtimer_rearm. Changing or deleting a timer first cancels the hrtimer, and on
// TIMER_RETRY the caller must drop the timer's lock before trying again.
static kmem_cache *posix_timers_cache;

#define POSIX_TIMERS_HASH_BITS 9
// Timers of all groups share these 512 chains, so an id means nothing without its group: two
// groups may both own a timer 0.
static hlist_head posix_timers_hashtable[1U << POSIX_TIMERS_HASH_BITS];
// Writers of the hash and of each group's next_timer_id; lookups take it
// too, then the timer's lock, so the order is hash lock before timer lock.
static DEFINE_SPINLOCK(hash_lock);

#ifndef VMOVREL_HOST
#include <ovrel/sched/signal.h>
// Ids and ownership belong to the whole thread group, so a thread can set or delete a timer that
// another thread of its process created.
posix_timers_group *posix_timers_current_group(void) { return &current->signal->posix_timers; }
#endif

// The product wraps at 32 bits and its top `bits` bits are kept, so the result lies below 1 <<
// bits. With bits = 9 the shift is 23: val 0 gives 0 and val 1 gives 195. `bits` must be 1 to 31,
// since a shift by 32 is undefined.
static inline u32 posix_hash_32(u32 val, unsigned int bits) { return (val * 0x61C88647U) >> (32 - bits); }

// Folds both halves of the group's address into the id, so that equal ids of different groups tend
// to land in different chains. Adding and looking up must both use this function, or a hashed
// timer would not be found.
static unsigned int hash(posix_timers_group *group, unsigned int nr)
{
    u64 p = (u64)(uintptr_t)group;
    return posix_hash_32(((u32)p ^ (u32)(p >> 32)) ^ nr, POSIX_TIMERS_HASH_BITS);
}

// While a timer is being created its owner is recorded with bit 0 set: its
// id is taken, but lookups do not see it yet.
#define OWNER_PENDING 1UL

// Strips the pending bit before comparing, so an id held by a half-created timer counts as taken
// in posix_timer_add. lock_timer compares the raw field instead, and that is what hides such a
// timer from callers.
static posix_timers_group *owner_of(const k_itimer *timer)
{
    return (posix_timers_group *)((uintptr_t)timer->owner_group & ~OWNER_PENDING);
}

// The caller holds hash_lock, which keeps the chain from changing during the walk. A match may
// still be pending, so it proves that the id is in use, not that the timer is ready.
static k_itimer *posix_timers_find(hlist_head *head, posix_timers_group *group, int id)
{
    k_itimer *timer;
    hlist_for_each_entry(timer, head, hash_link) {
        if (owner_of(timer) == group && timer->timer_id == id)
            return timer;
    }
    return nullptr;
}

// Takes a free id for timer in the caller's group and hashes it.
static int posix_timer_add(k_itimer *timer)
{
    posix_timers_group *group = posix_timers_current_group();
    // Ids are handed out in turn and wrap from INT_MAX back to 0, so a freed id is not reused at
    // once. The loop tries each of the 2^31 values at most once before giving up with -EAGAIN.
    for (unsigned int cnt = 0; cnt <= (unsigned int)INT_MAX; cnt++) {
        unsigned long flags;
        spin_lock_irqsave(&hash_lock, flags);
        int id = (int)(group->next_timer_id & INT_MAX);
        group->next_timer_id = (group->next_timer_id + 1) & INT_MAX;
        hlist_head *head = &posix_timers_hashtable[hash(group, (unsigned int)id)];
        if (!posix_timers_find(head, group, id)) {
            timer->timer_id = id;
            // The id and the pending owner are written before the timer joins the chain, so a
            // walker under hash_lock never meets an entry without them.
            timer->owner_group = (posix_timers_group *)((uintptr_t)group | OWNER_PENDING);
            hlist_add_head(&timer->hash_link, head);
            spin_unlock_irqrestore(&hash_lock, flags);
            return id;
        }
        spin_unlock_irqrestore(&hash_lock, flags);
        // The lock is dropped after each taken id, so a long run of collisions blocks neither
        // other CPUs nor the scheduler. The function may therefore sleep and needs process
        // context.
        __cond_resched();
    }
    return -EAGAIN;
}

// Builds a timer that is neither hashed nor listed; each failure undoes the steps before it and
// answers null. The zeroed memory matters: an unset target_pid makes the signal go to the process,
// and an unset interval means one-shot.
static k_itimer *alloc_posix_timer(void)
{
    k_itimer *tmr = (k_itimer *)kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL);
    if (!tmr)
        return nullptr;
    tmr->sigq = (k_itimer_sigq *)kzalloc(sizeof(*tmr->sigq), GFP_KERNEL);
    if (!tmr->sigq) {
        kmem_cache_free(posix_timers_cache, tmr);
        return nullptr;
    }
    if (posix_timer_alloc_signal(tmr)) {
        kfree(tmr->sigq);
        kmem_cache_free(posix_timers_cache, tmr);
        return nullptr;
    }
    spin_lock_init(&tmr->lock);
    INIT_HLIST_NODE(&tmr->hash_link);
    INIT_LIST_HEAD(&tmr->group_link);
    return tmr;
}

static void k_itimer_rcu_free(rcu_head *head)
{
    k_itimer *tmr = container_of(head, k_itimer, rcu);
    kmem_cache_free(posix_timers_cache, tmr);
}

// Last step of a timer's life, also used when creation fails after hashing. The hrtimer must be
// stopped and the timer off its group's list by now. Call it without tmr->lock, because it takes
// hash_lock, which comes first in the lock order.
static void release_posix_timer(k_itimer *tmr)
{
    unsigned long flags;
    spin_lock_irqsave(&hash_lock, flags);
    if (!hlist_unhashed(&tmr->hash_link))
        hlist_del_init(&tmr->hash_link);
    spin_unlock_irqrestore(&hash_lock, flags);
    // A queue record still queued is freed when it is taken.
    posix_timer_free_signal(tmr);
    kfree(tmr->sigq);
    tmr->sigq = nullptr;
    // The memory outlives this call by a grace period, because timer_wait_running reads the timer
    // under rcu_read_lock without holding its lock.
    call_rcu(&tmr->rcu, k_itimer_rcu_free);
}

// Finds the caller's timer `timer_id` and locks it, interrupts off; null
// for an unknown, foreign, half-created or deleted timer.
static k_itimer *lock_timer(int timer_id, unsigned long *flags) __no_thread_safety_analysis
{
    if (timer_id < 0)
        return nullptr;
    posix_timers_group *group = posix_timers_current_group();
    unsigned long f;
    spin_lock_irqsave(&hash_lock, f);
    k_itimer *timr = posix_timers_find(&posix_timers_hashtable[hash(group, (unsigned int)timer_id)], group,
                                       timer_id);
    if (timr) {
        // The timer's lock is taken while hash_lock is still held. release_posix_timer needs
        // hash_lock to unhash, so the timer cannot be freed between being found and being locked.
        spin_lock(&timr->lock);
        // The search ignored the pending bit and ran without the timer's lock. This second look
        // rejects a timer still being created (group with bit 0 set) and one just deleted (null).
        if (timr->owner_group != group) {
            spin_unlock(&timr->lock);
            timr = nullptr;
        }
    }
    // A plain unlock leaves interrupts off; the state saved with hash_lock passes to the caller,
    // and unlock_timer restores it.
    spin_unlock(&hash_lock);
    if (!timr) {
        local_irq_restore(f);
        return nullptr;
    }
    *flags = f;
    return timr;
}

static void unlock_timer(k_itimer *timr, unsigned long flags) __no_thread_safety_analysis
{
    spin_unlock_irqrestore(&timr->lock, flags);
}

// The overrun count a signal reports, saturated to an int.
static int timer_overrun_to_int(const k_itimer *timr, int baseval)
{
    // The sum is made in 64 bits so that it cannot wrap before the comparison. With overrun_last =
    // INT_MAX and baseval = 5 the answer is INT_MAX, not a negative number.
    s64 sum = timr->overrun_last + (s64)baseval;
    return sum > (s64)INT_MAX ? INT_MAX : (int)sum;
}


// --- The clocks ---------------------------------------------------------

static int posix_get_hrtimer_res(clockid_t, timespec64 *tp)
{
    tp->tv_sec = 0;
    tp->tv_nsec = (long)hrtimer_resolution;
    return 0;
}

// The coarse clocks advance once per tick, so their resolution is the tick length rather than that
// of the hrtimers.
static int posix_get_coarse_res(clockid_t, timespec64 *tp)
{
    *tp = ns_to_timespec64(TICK_NSEC);
    return 0;
}

static int posix_get_realtime_timespec(clockid_t, timespec64 *tp)
{
    ktime_get_real_ts64(tp);
    return 0;
}
static ktime_t posix_get_realtime_ktime(clockid_t) { return ktime_get_real(); }

static int posix_clock_realtime_set(clockid_t, const timespec64 *tp) { return do_sys_settimeofday64(tp, nullptr); }

static int posix_clock_realtime_adj(clockid_t, __kernel_timex *t) { return do_adjtimex(t); }

// What user space reads includes the time namespace's offset. Absolute times coming back from user
// space have it removed by timens_ktime_to_host.
static int posix_get_monotonic_timespec(clockid_t, timespec64 *tp)
{
    ktime_get_ts64(tp);
    timens_add_monotonic(tp);
    return 0;
}
// Host time without the namespace offset: timers store their expiry in host time, and
// common_timer_get subtracts this value from it. Adding the offset here would skew the remaining
// time.
static ktime_t posix_get_monotonic_ktime(clockid_t) { return ktime_get(); }

static int posix_get_monotonic_raw(clockid_t, timespec64 *tp)
{
    ktime_get_raw_ts64(tp);
    timens_add_monotonic(tp);
    return 0;
}

static int posix_get_realtime_coarse(clockid_t, timespec64 *tp)
{
    ktime_get_coarse_real_ts64(tp);
    return 0;
}

static int posix_get_monotonic_coarse(clockid_t, timespec64 *tp)
{
    ktime_get_coarse_ts64(tp);
    timens_add_monotonic(tp);
    return 0;
}

static int posix_get_boottime_timespec(clockid_t, timespec64 *tp)
{
    *tp = ktime_to_timespec64(ktime_get_boottime());
    timens_add_boottime(tp);
    return 0;
}
static ktime_t posix_get_boottime_ktime(clockid_t) { return ktime_get_boottime(); }

static int posix_get_tai_timespec(clockid_t, timespec64 *tp)
{
    *tp = ktime_to_timespec64(ktime_get_clocktai());
    return 0;
}
static ktime_t posix_get_tai_ktime(clockid_t) { return ktime_get_clocktai(); }

// Sleeps on clock `which` until `expires` (absolute) or for it (relative).
static int posix_hrtimer_sleep(clockid_t which, ktime_t expires, bool absolute)
{
    return (int)hrtimer_nanosleep(expires, absolute ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL, which);
}

// For clocks without a namespace offset: an absolute time goes to the hrtimer as given.
static int common_nsleep(clockid_t which, int flags, const timespec64 *rqtp)
{
    return posix_hrtimer_sleep(which, timespec64_to_ktime(*rqtp), flags & TIMER_ABSTIME);
}

// Only an absolute wake-up time is shifted to host time. A relative one is a length, which is the
// same in every namespace.
static int common_nsleep_timens(clockid_t which, int flags, const timespec64 *rqtp)
{
    ktime_t texp = timespec64_to_ktime(*rqtp);
    if (flags & TIMER_ABSTIME)
        texp = timens_ktime_to_host(which, texp);
    return posix_hrtimer_sleep(which, texp, flags & TIMER_ABSTIME);
}

// --- Timers on hrtimers ---------------------------------------------------

static enum hrtimer_restart posix_timer_fn(hrtimer *timer)
{
    k_itimer *timr = container_of(timer, k_itimer, clock_timer.timer);
    enum hrtimer_restart ret = HRTIMER_NORESTART;
    unsigned long flags;
    spin_lock_irqsave(&timr->lock, flags);
    timr->active = 0;
    // requeue_pending is odd while a periodic timer's signal waits to be taken. The new value
    // travels with the signal, and posixtimer_rearm later compares the two. A one-shot timer sends
    // 0, which asks for no re-arming.
    int si_private = timr->interval ? ++timr->requeue_pending : 0;
    if (posix_timer_event(timr, si_private) && timr->interval) {
        // Nobody will dequeue the signal, so the timer re-arms itself; an
        // ignored fast timer is held to one tick so that it cannot starve
        // the rest of the system.
        ktime_t now = hrtimer_cb_get_time(timer);
        // For example, with a 4 ms tick and a 1 ms interval, an expiry handled at 100 ms is
        // forwarded past 104 ms: the next one comes at 105 ms and the overrun grows by 5.
        if (timr->interval < TICK_NSEC)
            now = ktime_add_safe(now, TICK_NSEC);
        timr->overrun += (s64)hrtimer_forward(timer, now, timr->interval);
        ret = HRTIMER_RESTART;
        // Makes the count even again, since no signal is outstanding. From 0, one ignored expiry
        // goes to 1 and then to 2, so common_timer_get does not forward a timer that is running.
        ++timr->requeue_pending;
        timr->active = 1;
    }
    spin_unlock_irqrestore(&timr->lock, flags);
    return ret;
}

// True means that no signal was queued, so no dequeue will re-arm the timer and the caller has to.
// sys_private is set first because posix_timer_queue_signal copies it into the queued record.
bool posix_timer_event(k_itimer *timr, int si_private)
{
    timr->sigq->sys_private = si_private;
    return posix_timer_queue_signal(timr);
}

// The hrtimer is set up here although common_hrtimer_arm does it again, because setting or
// deleting a timer that was never armed already tries to cancel it.
int common_timer_create(k_itimer *new_timer)
{
    hrtimer_init(&new_timer->clock_timer.timer, new_timer->clock_id, HRTIMER_MODE_ABS);
    return 0;
}

static void common_hrtimer_rearm(k_itimer *timr)
{
    hrtimer *timer = &timr->clock_timer.timer;
    // Moves the expiry past the present in whole intervals, which keeps the timer in phase however
    // late the signal was taken. The intervals stepped over are added to the overrun.
    timr->overrun += (s64)hrtimer_forward(timer, timer->base->get_time(), timr->interval);
    hrtimer_start(timer, hrtimer_get_expires(timer), HRTIMER_MODE_ABS);
}

// Moves the expiry without starting the hrtimer, so it is meant for one that is not queued.
// common_timer_get calls it just when a signal is pending or the timer sends none.
static s64 common_hrtimer_forward(k_itimer *timr, ktime_t now)
{
    return (s64)hrtimer_forward(&timr->clock_timer.timer, now, timr->interval);
}

static ktime_t common_hrtimer_remaining(k_itimer *timr, ktime_t now)
{
    return hrtimer_get_expires(&timr->clock_timer.timer) - now;
}

// Negative when the callback is running at this moment. That callback may be spinning on the
// timer's lock, which the caller holds, so waiting here would deadlock; hence TIMER_RETRY.
static int common_hrtimer_try_to_cancel(k_itimer *timr) { return hrtimer_try_to_cancel(&timr->clock_timer.timer); }

// Declared ahead because common_hrtimer_arm picks between the two tables, while both tables point
// back to common_hrtimer_arm.
static const k_clock *kclock_realtime(void);
static const k_clock *kclock_monotonic(void);

static void common_hrtimer_arm(k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none)
{
    hrtimer *timer = &timr->clock_timer.timer;
    // A relative real-time timer counts an interval, which setting the
    // clock must not change: it runs on the monotonic clock.
    if (timr->clock_id == CLOCK_REALTIME)
        timr->clock_ops = absolute ? kclock_realtime() : kclock_monotonic();
    // Initialised anew on each arming, because the mode can differ from last time and, for the
    // real-time clock, selects the base. The base must be settled before its get_time is used
    // below.
    hrtimer_init(timer, timr->clock_id, absolute ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL);
    timer->function = posix_timer_fn;
    // A relative time becomes absolute on the timer's own base, so both kinds are stored and
    // started alike. ktime_add_safe keeps a huge value from wrapping into the past.
    if (!absolute)
        expires = ktime_add_safe(expires, timer->base->get_time());
    hrtimer_set_expires(timer, expires);
    // A SIGEV_NONE timer has its expiry recorded but is never started. common_timer_get works out
    // its remaining time from that record alone.
    if (!sigev_none)
        hrtimer_start(timer, expires, HRTIMER_MODE_ABS);
}

void common_timer_wait_running(k_itimer *)
{
    // The callback runs in interrupt context on another CPU and is short.
    cpu_relax();
}

// Called with the timer locked and cur_setting zeroed: a disarmed timer returns early and leaves
// the zeros as the answer. A one-shot SIGEV_NONE timer is never active, so it goes on to the
// calculation instead.
void common_timer_get(k_itimer *timr, itimerspec64 *cur_setting)
{
    const k_clock *kc = timr->clock_ops;
    bool sig_none = timr->sigev_notify == SIGEV_NONE;
    ktime_t iv = timr->interval;
    if (iv)
        cur_setting->it_interval = ktime_to_timespec64(iv);
    else if (!timr->active && !sig_none)
        return;
    ktime_t now = kc->clock_get_ktime(timr->clock_id);
    // A periodic timer whose signal is still queued, or one that sends
    // none, is not re-armed by a dequeue: move it on here.
    if (iv && ((timr->requeue_pending & 1) || sig_none))
        timr->overrun += kc->timer_forward(timr, now);
    ktime_t remaining = kc->timer_remaining(timr, now);
    if (remaining <= 0) {
        // The signal is still due: report a tiny remainder, not "disarmed".
        if (!sig_none)
            cur_setting->it_value.tv_nsec = 1;
    } else {
        cur_setting->it_value = ktime_to_timespec64(remaining);
    }
}

// The old setting must be read first, since the next steps erase it. Returns TIMER_RETRY with the
// timer still locked and only its interval cleared; the caller unlocks, waits and calls again.
int common_timer_set(k_itimer *timr, int flags, itimerspec64 *new_setting, itimerspec64 *old_setting)
{
    const k_clock *kc = timr->clock_ops;
    if (old_setting)
        common_timer_get(timr, old_setting);
    // Cleared before the cancel so that a callback already waiting for the lock sees a one-shot
    // timer and does not restart itself once the caller lets go.
    timr->interval = 0;
    if (kc->timer_try_to_cancel(timr) < 0)
        return TIMER_RETRY;
    timr->active = 0;
    // Makes signals sent under the old setting stale. If one went out with 1, the count becomes (1
    // + 2) & ~1 = 2, so posixtimer_rearm finds a mismatch and leaves the new setting alone.
    timr->requeue_pending = (timr->requeue_pending + 2) & ~1;
    timr->overrun_last = 0;
    // A zero it_value disarms, whatever the interval says; the interval stays 0 as well.
    if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
        return 0;
    timr->interval = timespec64_to_ktime(new_setting->it_interval);
    ktime_t expires = timespec64_to_ktime(new_setting->it_value);
    if (flags & TIMER_ABSTIME)
        expires = timens_ktime_to_host(timr->clock_id, expires);
    bool sigev_none = timr->sigev_notify == SIGEV_NONE;
    kc->timer_arm(timr, expires, flags & TIMER_ABSTIME, sigev_none);
    // Set after arming and under the lock, so a callback that fires at once still waits and sees
    // the finished state.
    timr->active = !sigev_none;
    return 0;
}

// Follows the same steps as common_timer_set, with the same TIMER_RETRY contract, but only stops
// the timer; unlinking and freeing are left to the caller.
int common_timer_del(k_itimer *timr)
{
    const k_clock *kc = timr->clock_ops;
    timr->interval = 0;
    if (kc->timer_try_to_cancel(timr) < 0)
        return TIMER_RETRY;
    timr->active = 0;
    return 0;
}

#define COMMON_HRTIMER_SET                                                                         \
    .timer_set = common_timer_set,                                                               \
    .timer_del = common_timer_del, .timer_get = common_timer_get,                                \
    .timer_rearm = common_hrtimer_rearm, .timer_forward = common_hrtimer_forward,                \
    .timer_remaining = common_hrtimer_remaining,                                                 \
    .timer_try_to_cancel = common_hrtimer_try_to_cancel, .timer_arm = common_hrtimer_arm,        \
    .timer_wait_running = common_timer_wait_running

// The one table here with clock_set and clock_adj: this clock can be set, while the others answer
// an error to those calls.
static const k_clock clock_realtime = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_set = posix_clock_realtime_set,
    .clock_get_timespec = posix_get_realtime_timespec,
    .clock_get_ktime = posix_get_realtime_ktime,
    .clock_adj = posix_clock_realtime_adj,
    .timer_create = common_timer_create,
    .nsleep = common_nsleep,
    COMMON_HRTIMER_SET,
};

static const k_clock clock_monotonic = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_get_timespec = posix_get_monotonic_timespec,
    .clock_get_ktime = posix_get_monotonic_ktime,
    .timer_create = common_timer_create,
    .nsleep = common_nsleep_timens,
    COMMON_HRTIMER_SET,
};

// Has no timer_create and no nsleep, so the clock can be read but timers and sleeps on it fail
// with -EOPNOTSUPP. The two coarse clocks work the same way.
static const k_clock clock_monotonic_raw = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_get_timespec = posix_get_monotonic_raw,
};

static const k_clock clock_realtime_coarse = {
    .clock_getres = posix_get_coarse_res,
    .clock_get_timespec = posix_get_realtime_coarse,
};

static const k_clock clock_monotonic_coarse = {
    .clock_getres = posix_get_coarse_res,
    .clock_get_timespec = posix_get_monotonic_coarse,
};

static const k_clock clock_tai = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_get_timespec = posix_get_tai_timespec,
    .clock_get_ktime = posix_get_tai_ktime,
    .timer_create = common_timer_create,
    .nsleep = common_nsleep,
    COMMON_HRTIMER_SET,
};

static const k_clock clock_boottime = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_get_timespec = posix_get_boottime_timespec,
    .clock_get_ktime = posix_get_boottime_ktime,
    .timer_create = common_timer_create,
    .nsleep = common_nsleep_timens,
    COMMON_HRTIMER_SET,
};

static const k_clock *kclock_realtime(void) { return &clock_realtime; }
static const k_clock *kclock_monotonic(void) { return &clock_monotonic; }

// The CPU-time clocks (ids 2 and 3 and negative ids) are found by
// clockid_to_kclock. FIXME: the alarm clocks (8 and 9) and the
// file-descriptor clocks come with their own tables; until then those ids
// have none.
static const k_clock *const posix_clocks[MAX_CLOCKS] = {
    [CLOCK_REALTIME] = &clock_realtime,
    [CLOCK_MONOTONIC] = &clock_monotonic,
    [CLOCK_PROCESS_CPUTIME_ID] = nullptr,
    [CLOCK_THREAD_CPUTIME_ID] = nullptr,
    [CLOCK_MONOTONIC_RAW] = &clock_monotonic_raw,
    [CLOCK_REALTIME_COARSE] = &clock_realtime_coarse,
    [CLOCK_MONOTONIC_COARSE] = &clock_monotonic_coarse,
    [CLOCK_BOOTTIME] = &clock_boottime,
    [CLOCK_REALTIME_ALARM] = nullptr,
    [CLOCK_BOOTTIME_ALARM] = nullptr,
    [10] = nullptr,
    [CLOCK_TAI] = &clock_tai,
};
// The mask in clockid_to_kclock equals a remainder only for a power of two; otherwise it would
// send valid ids to wrong slots.
static_assert((MAX_CLOCKS & (MAX_CLOCKS - 1)) == 0);

// Null means an unknown or unsupported id, which callers report as -EINVAL. A table that lacks one
// operation is a different case, which most callers report as -EOPNOTSUPP.
const k_clock *clockid_to_kclock(clockid_t id)
{
    if (id < 0) {
        // FIXME: file-descriptor clocks ((id & 7) == 3) have no table yet.
#ifndef VMOVREL_HOST
        return (id & CLOCKFD_MASK) == CLOCKFD ? nullptr : &clock_posix_cpu;
#else
        return nullptr;
#endif
    }
#ifndef VMOVREL_HOST
    // the caller's own CPU-time clocks
    if (id == CLOCK_PROCESS_CPUTIME_ID)
        return &clock_process;
    if (id == CLOCK_THREAD_CPUTIME_ID)
        return &clock_thread;
#endif
    // Negative ids have returned by now, so this single upper bound is enough. Slots not named in
    // the array are null and read as unknown clocks.
    if (id >= (clockid_t)ARRAY_SIZE(posix_clocks))
        return nullptr;
    // Masked after the check so that a mis-predicted bound cannot index
    // past the array.
    return posix_clocks[(unsigned int)id & (MAX_CLOCKS - 1)];
}

int posix_timers_init(void)
{
    posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(k_itimer), 0,
                                           SLAB_PANIC_ON_FAILURE | SLAB_MEMCG_ACCOUNT, nullptr);
    return 0;
}
device_initcall(posix_timers_init);

// --- Timer calls ----------------------------------------------------------

// Checks a sigevent; answers its notify kind or -EINVAL.
static int good_sigevent(const sigevent *event)
{
    switch (event->sigev_notify) {
    case SIGEV_NONE:
        return SIGEV_NONE;
    case SIGEV_THREAD_ID: // the thread itself is checked when the timer takes it
    case SIGEV_SIGNAL:
    case SIGEV_THREAD:
        // Signal numbers 1 to 64 are accepted. SIGEV_NONE returned earlier without this test, as
        // its signal number is never used.
        if (event->sigev_signo <= 0 || event->sigev_signo > 64)
            return -EINVAL;
        return event->sigev_notify;
    default:
        return -EINVAL;
    }
}

static int do_timer_create(clockid_t which_clock, const sigevent *event, int __user *created_timer_id)
{
    const k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->timer_create)
        return -EOPNOTSUPP;
    k_itimer *new_timer = alloc_posix_timer();
    if (!new_timer)
        return -EAGAIN;
    int new_timer_id = posix_timer_add(new_timer);
    // Nothing was hashed, so no lookup can hold the timer and it is freed directly, without hash
    // removal or a grace period.
    if (new_timer_id < 0) {
        posix_timer_free_signal(new_timer);
        kfree(new_timer->sigq);
        kmem_cache_free(posix_timers_cache, new_timer);
        return new_timer_id;
    }
    new_timer->clock_ops = kc;
    new_timer->clock_id = which_clock;
    // Starts at -1 because forwarding also counts the expiry that the signal itself reports: one
    // period forwarded gives 0 overruns.
    new_timer->overrun = -1;

    int error;
    k_itimer_sigq *sigq = new_timer->sigq;
    if (event) {
        int notify = good_sigevent(event);
        if (notify < 0) {
            error = notify;
            goto out;
        }
        new_timer->sigev_notify = notify;
        if (notify == SIGEV_THREAD_ID) {
            error = posix_timer_set_target(new_timer, event->sigev_notify_thread_id);
            if (error)
                goto out;
        }
        sigq->signo = event->sigev_signo;
        sigq->value = event->sigev_value;
    } else {
        new_timer->sigev_notify = SIGEV_SIGNAL;
        sigq->signo = SIGALRM;
        // Clears the whole union first. sival_int covers only part of it on 64-bit, and the rest
        // would otherwise keep what was there.
        sigq->value.sival_ptr = nullptr;
        sigq->value.sival_int = new_timer_id;
    }
    sigq->code = SI_TIMER;
    sigq->timer_id = new_timer_id;

    // Done while the timer is still pending, so a bad pointer can be undone by a plain release.
    // Another thread that reads the id early gets -EINVAL until the owner is published below.
    if (copy_to_user(created_timer_id, &new_timer_id, sizeof(new_timer_id))) {
        error = -EFAULT;
        goto out;
    }
    error = kc->timer_create(new_timer);
    if (error)
        goto out;
    {
        posix_timers_group *group = posix_timers_current_group();
        // Covers both the publishing and the list insertion. A thread that finds the timer at once
        // and deletes it must wait for siglock before list_del, so it cannot unlink an entry that
        // is not yet linked.
        spin_lock_irq(&group->siglock);
        // From here lookups find it.
        WRITE_ONCE(new_timer->owner_group, group);
        list_add(&new_timer->group_link, &group->timers);
        spin_unlock_irq(&group->siglock);
    }
    return 0;
out:
    release_posix_timer(new_timer);
    return error;
}

long sys_timer_create(clockid_t which_clock, const sigevent __user *timer_event_spec,
                      int __user *created_timer_id)
{
    if (timer_event_spec) {
        sigevent event;
        if (copy_from_user(&event, timer_event_spec, sizeof(event)))
            return -EFAULT;
        return do_timer_create(which_clock, &event, created_timer_id);
    }
    return do_timer_create(which_clock, nullptr, created_timer_id);
}

static int do_timer_gettime(int timer_id, itimerspec64 *setting)
{
    // timer_get fills in just the fields that apply, so a disarmed timer reports zeros because of
    // this line.
    memset(setting, 0, sizeof(*setting));
    unsigned long flags;
    k_itimer *timr = lock_timer(timer_id, &flags);
    if (!timr)
        return -EINVAL;
    int ret = 0;
    const k_clock *kc = timr->clock_ops;
    if (WARN_ON_ONCE(!kc || !kc->timer_get))
        ret = -EINVAL;
    else
        kc->timer_get(timr, setting);
    unlock_timer(timr, flags);
    return ret;
}

long sys_timer_gettime(int timer_id, __kernel_itimerspec __user *setting)
{
    itimerspec64 cur;
    int ret = do_timer_gettime(timer_id, &cur);
    if (!ret && put_itimerspec64(&cur, setting))
        ret = -EFAULT;
    return ret;
}

long sys_timer_gettime32(int timer_id, old_itimerspec32 __user *setting)
{
    itimerspec64 cur;
    int ret = do_timer_gettime(timer_id, &cur);
    if (!ret && put_old_itimerspec32(&cur, setting))
        ret = -EFAULT;
    return ret;
}

// Reports the overruns of the last signal that re-armed the timer, not those building up since.
// Setting the timer resets the figure to 0.
long sys_timer_getoverrun(int timer_id)
{
    unsigned long flags;
    k_itimer *timr = lock_timer(timer_id, &flags);
    if (!timr)
        return -EINVAL;
    int overrun = timer_overrun_to_int(timr, 0);
    unlock_timer(timr, flags);
    return overrun;
}

// Waits for a running callback of the timer the caller just unlocked; the
// timer may be freed meanwhile, but not before a grace period.
static void timer_wait_running(k_itimer *timr)
{
    rcu_read_lock();
    const k_clock *kc = READ_ONCE(timr->clock_ops);
    if (kc && kc->timer_wait_running)
        kc->timer_wait_running(timr);
    rcu_read_unlock();
}

// Repeats until no callback is in the way. The first round fills the caller's old setting and
// clears the interval, so later rounds must not read it again. The id is looked up anew each time,
// and a timer deleted meanwhile ends the loop with -EINVAL.
static int do_timer_settime(int timer_id, int tmr_flags, itimerspec64 *new_spec64, itimerspec64 *old_spec64)
{
    if (!timespec64_valid(&new_spec64->it_interval) || !timespec64_valid(&new_spec64->it_value))
        return -EINVAL;
    if (old_spec64)
        memset(old_spec64, 0, sizeof(*old_spec64));
    for (;;) {
        unsigned long flags;
        k_itimer *timr = lock_timer(timer_id, &flags);
        if (!timr)
            return -EINVAL;
        const k_clock *kc = timr->clock_ops;
        int error = WARN_ON_ONCE(!kc || !kc->timer_set) ? -EINVAL
                                                         : kc->timer_set(timr, tmr_flags, new_spec64, old_spec64);
        unlock_timer(timr, flags);
        if (error != TIMER_RETRY)
            return error;
        // The old setting was taken before the callback ran; it is stale.
        old_spec64 = nullptr;
        timer_wait_running(timr);
    }
}

long sys_timer_settime(int timer_id, int flags, const __kernel_itimerspec __user *new_setting,
                       __kernel_itimerspec __user *old_setting)
{
    if (!new_setting)
        return -EINVAL;
    itimerspec64 new_spec, old_spec;
    if (get_itimerspec64(&new_spec, new_setting))
        return -EFAULT;
    int error = do_timer_settime(timer_id, flags, &new_spec, old_setting ? &old_spec : nullptr);
    // The new setting is already in force here; -EFAULT then means only that the old one could not
    // be handed back.
    if (!error && old_setting && put_itimerspec64(&old_spec, old_setting))
        error = -EFAULT;
    return error;
}

long sys_timer_settime32(int timer_id, int flags, const old_itimerspec32 __user *new_setting,
                         old_itimerspec32 __user *old_setting)
{
    if (!new_setting)
        return -EINVAL;
    itimerspec64 new_spec, old_spec;
    if (get_old_itimerspec32(&new_spec, new_setting))
        return -EFAULT;
    int error = do_timer_settime(timer_id, flags, &new_spec, old_setting ? &old_spec : nullptr);
    if (!error && old_setting && put_old_itimerspec32(&old_spec, old_setting))
        error = -EFAULT;
    return error;
}

// Needs the timer's lock held. Any answer but TIMER_RETRY lets the callers go on to remove the
// timer, even the -EINVAL for a missing operation.
static int timer_delete_hook(k_itimer *timer)
{
    const k_clock *kc = timer->clock_ops;
    if (WARN_ON_ONCE(!kc || !kc->timer_del))
        return -EINVAL;
    return kc->timer_del(timer);
}

long sys_timer_delete(int timer_id)
{
    unsigned long flags;
    k_itimer *timer;
    for (;;) {
        timer = lock_timer(timer_id, &flags);
        if (!timer)
            return -EINVAL;
        if (timer_delete_hook(timer) != TIMER_RETRY)
            break;
        unlock_timer(timer, flags);
        timer_wait_running(timer);
    }
    // lock_timer has checked this field against the caller's group, so it is not null and carries
    // no pending bit. siglock nests inside the timer's lock here, with interrupts already off.
    posix_timers_group *group = timer->owner_group;
    spin_lock(&group->siglock);
    list_del(&timer->group_link);
    spin_unlock(&group->siglock);
    // Lookups fail from here, also those already waiting on the lock.
    WRITE_ONCE(timer->owner_group, nullptr);
    // Unlocked before the release, which takes hash_lock: taking that inside the timer's lock
    // would reverse the order lock_timer uses and could deadlock.
    unlock_timer(timer, flags);
    release_posix_timer(timer);
    return 0;
}

void exit_itimers(posix_timers_group *group)
{
    if (list_empty(&group->timers))
        return;
    LIST_HEAD(timers);
    spin_lock_irq(&group->siglock);
    // Moves the whole list to a private head in one step, so siglock is not held while waiting for
    // callbacks. The removals below take no siglock, so no other thread of the group may be
    // deleting its timers at this time.
    list_splice_init(&group->timers, &timers);
    spin_unlock_irq(&group->siglock);
    while (!list_empty(&timers)) {
        k_itimer *timer = list_first_entry(&timers, k_itimer, group_link);
        unsigned long flags;
        for (;;) {
            // Locked directly rather than by id, since the list already supplies the timer and no
            // lookup is needed.
            spin_lock_irqsave(&timer->lock, flags);
            if (timer_delete_hook(timer) != TIMER_RETRY)
                break;
            spin_unlock_irqrestore(&timer->lock, flags);
            timer_wait_running(timer);
        }
        list_del(&timer->group_link);
        WRITE_ONCE(timer->owner_group, nullptr);
        spin_unlock_irqrestore(&timer->lock, flags);
        release_posix_timer(timer);
    }
}

// Runs when a timer's signal is taken. The timer is found again by id because it may have been
// deleted while the signal waited; in that case nothing more happens.
void posixtimer_rearm(k_itimer_sigq *info)
{
    info->queued = false;
    unsigned long flags;
    k_itimer *timr = lock_timer(info->timer_id, &flags);
    if (!timr)
        return;
    // A mismatch means the timer was set again or re-armed since this signal was sent, and a zero
    // interval means one-shot. Neither may be started from here.
    if (timr->interval && timr->requeue_pending == info->sys_private) {
        timr->clock_ops->timer_rearm(timr);
        timr->active = 1;
        // With a 10 ms interval, an expiry at 100 ms and the signal taken at 135 ms, forwarding to
        // 140 ms counts 4. From -1 that gives 3 overruns, for 110, 120 and 130 ms. The count then
        // restarts at -1 for the next signal.
        timr->overrun_last = timr->overrun;
        timr->overrun = -1;
        ++timr->requeue_pending;
        info->overrun = timer_overrun_to_int(timr, info->overrun);
    }
    unlock_timer(timr, flags);
}

// --- Clock calls ----------------------------------------------------------

static int do_clock_settime(clockid_t which_clock, const timespec64 *ts)
{
    const k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc || !kc->clock_set)
        return -EINVAL;
    return kc->clock_set(which_clock, ts);
}

long sys_clock_settime(clockid_t which_clock, const __kernel_timespec __user *tp)
{
    // Tested before user memory is read, so a clock that cannot be set gives -EINVAL even with a
    // bad pointer.
    if (!clockid_to_kclock(which_clock) || !clockid_to_kclock(which_clock)->clock_set)
        return -EINVAL;
    timespec64 ts;
    if (get_timespec64(&ts, tp))
        return -EFAULT;
    return do_clock_settime(which_clock, &ts);
}

long sys_clock_settime32(clockid_t which_clock, const old_timespec32 __user *tp)
{
    if (!clockid_to_kclock(which_clock) || !clockid_to_kclock(which_clock)->clock_set)
        return -EINVAL;
    timespec64 ts;
    if (get_old_timespec32(&ts, tp))
        return -EFAULT;
    return do_clock_settime(which_clock, &ts);
}

static int do_clock_gettime(clockid_t which_clock, timespec64 *tp)
{
    const k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    // Called without a null test, as is clock_getres below, so each table has to supply both.
    return kc->clock_get_timespec(which_clock, tp);
}

long sys_clock_gettime(clockid_t which_clock, __kernel_timespec __user *tp)
{
    timespec64 ts;
    int error = do_clock_gettime(which_clock, &ts);
    if (!error && put_timespec64(&ts, tp))
        error = -EFAULT;
    return error;
}

long sys_clock_gettime32(clockid_t which_clock, old_timespec32 __user *tp)
{
    timespec64 ts;
    int error = do_clock_gettime(which_clock, &ts);
    if (!error && put_old_timespec32(&ts, tp))
        error = -EFAULT;
    return error;
}

static int do_clock_getres(clockid_t which_clock, timespec64 *tp)
{
    const k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    return kc->clock_getres(which_clock, tp);
}

long sys_clock_getres(clockid_t which_clock, __kernel_timespec __user *tp)
{
    timespec64 ts;
    int error = do_clock_getres(which_clock, &ts);
    // A null tp is allowed: the call then just tells whether the clock exists.
    if (!error && tp && put_timespec64(&ts, tp))
        error = -EFAULT;
    return error;
}

long sys_clock_getres_time32(clockid_t which_clock, old_timespec32 __user *tp)
{
    timespec64 ts;
    int error = do_clock_getres(which_clock, &ts);
    if (!error && tp && put_old_timespec32(&ts, tp))
        error = -EFAULT;
    return error;
}

int do_clock_adjtime(clockid_t which_clock, __kernel_timex *ktx)
{
    const k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->clock_adj)
        return -EOPNOTSUPP;
    return kc->clock_adj(which_clock, ktx);
}

long sys_clock_adjtime(clockid_t which_clock, __kernel_timex __user *utx)
{
    __kernel_timex ktx;
    if (copy_from_user(&ktx, utx, sizeof(ktx)))
        return -EFAULT;
    int err = do_clock_adjtime(which_clock, &ktx);
    // Success may be a positive clock state, so the test is for negative values rather than
    // nonzero ones. The structure is copied back because the adjustment also fills in current
    // values.
    if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx)))
        return -EFAULT;
    return err;
}

static int do_clock_nanosleep(clockid_t which_clock, int flags, const timespec64 *t)
{
    const k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->nsleep)
        return -EOPNOTSUPP;
    if (!timespec64_valid(t))
        return -EINVAL;
    return kc->nsleep(which_clock, flags, t);
}

// An interrupted sleep is not restarted unless its sleep sets it up; a
// relative one reports the time left at `rmtp` (an absolute one never does).
static void nanosleep_restart_init(int flags, enum timespec_type type, void __user *rmtp)
{
    restart_block *restart = &current->restart_block;
    restart->fn = do_no_restart_syscall;
    // The whole || expression is the condition of the ?:, so either an absolute sleep or a null
    // rmtp selects TT_NONE.
    restart->nanosleep.type = (flags & TIMER_ABSTIME) || !rmtp ? TT_NONE : type;
    // Stored under the native pointer type for 32-bit callers too; the type field tells which
    // layout is really behind it.
    restart->nanosleep.rmtp = (__kernel_timespec __user *)rmtp;
}

long sys_clock_nanosleep(clockid_t which_clock, int flags, const __kernel_timespec __user *rqtp,
                         __kernel_timespec __user *rmtp)
{
    const k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->nsleep)
        return -EOPNOTSUPP;
    timespec64 t;
    if (get_timespec64(&t, rqtp))
        return -EFAULT;
    // Must come before the sleep, which happens inside the next call: the restart block has to
    // describe this request, not an earlier one, if a signal interrupts it.
    nanosleep_restart_init(flags, TT_NATIVE, (void __user *)rmtp);
    return do_clock_nanosleep(which_clock, flags, &t);
}

long sys_clock_nanosleep_time32(clockid_t which_clock, int flags, const old_timespec32 __user *rqtp,
                                old_timespec32 __user *rmtp)
{
    const k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->nsleep)
        return -EOPNOTSUPP;
    timespec64 t;
    if (get_old_timespec32(&t, rqtp))
        return -EFAULT;
    // TT_COMPAT marks rmtp as the 32-bit layout, so that the time left is not written as a larger
    // native structure over the caller's memory.
    nanosleep_restart_init(flags, TT_COMPAT, (void __user *)rmtp);
    return do_clock_nanosleep(which_clock, flags, &t);
}
