// The timer wheel: per-CPU wheels of 9 levels of 64 buckets, each level 8
// times coarser than the one below. Arming and removing are constant time;
// timers never move between levels, so a far-away timer accepts the
// coarser expiry of its level (late by at most one granule, never early).
#define pr_fmt(fmt) "timer: " fmt
#include <ovrel/posix-cpu-timers.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <asm/barrier.h>
#include <ovrel/bitops.h>
#include <ovrel/bug.h>
#include <ovrel/cpumask.h>
#include <ovrel/hrtimer.h>
#include <ovrel/interrupt.h>
#include <ovrel/irq_work.h>
#include <ovrel/jiffies.h>
#include <ovrel/percpu.h>
#include <ovrel/preempt.h>
#include <ovrel/sched/cputime.h>
#include <ovrel/printk.h>
#include <ovrel/spinlock.h>
#include <ovrel/timer.h>
#include <ovrel/tick.h>
#include <ovrel/mutex.h>
#include <ovrel/workqueue.h>

#define LVL_CLK_SHIFT 3
#define LVL_CLK_DIV (1UL << LVL_CLK_SHIFT)
#define LVL_CLK_MASK (LVL_CLK_DIV - 1)
#define LVL_SHIFT(n) ((n) * LVL_CLK_SHIFT)
#define LVL_GRAN(n) (1UL << LVL_SHIFT(n))
#define LVL_START(n) ((LVL_SIZE - 1) << (((n) - 1) * LVL_CLK_SHIFT))
#define LVL_BITS 6
#define LVL_SIZE (1UL << LVL_BITS)
#define LVL_MASK (LVL_SIZE - 1)
#define LVL_OFFS(n) ((n) * LVL_SIZE)
#define LVL_DEPTH 9
#define WHEEL_SIZE (LVL_SIZE * LVL_DEPTH)
#define WHEEL_TIMEOUT_CUTOFF (LVL_START(LVL_DEPTH))
#define WHEEL_TIMEOUT_MAX (WHEEL_TIMEOUT_CUTOFF - LVL_GRAN(LVL_DEPTH - 1))
#define NEXT_TIMER_MAX_DELTA ((1UL << 30) - 1)

static_assert(WHEEL_TIMEOUT_CUTOFF == 0x3F000000UL && WHEEL_TIMEOUT_MAX == 0x3E000000UL);
static_assert(WHEEL_SIZE == 576);

#define BASE_STD 0
#define BASE_DEF 1
#define NR_BASES 2

struct wheel_base {
    spinlock lock;
    timer_list *running;
    unsigned long wheel_clock;
    unsigned long next_due;
    unsigned int cpu;
    bool next_due_stale;
    bool idle_marked;
    bool has_timers;
    unsigned long bucket_bitmap[WHEEL_SIZE / 64];
    timer_list *buckets[WHEEL_SIZE];
} __attribute__((aligned(64)));

DEFINE_PER_CPU_ALIGNED(wheel_base, timer_bases[NR_BASES]);

// Set once some CPU runs tickless: from then on, arming a new earliest timer
// on a sleeping CPU kicks it.
static bool timers_nohz_active;
// FIXME: timers move to a busy CPU (get_nohz_timer_target) once the
// scheduler picks one and the "timer_migration" sysctl file exists; this
// switch records what the sysctl would decide.
static bool timers_migration_enabled;
static unsigned int sysctl_timer_migration = 1;
static DEFINE_MUTEX(timer_keys_mutex);

static void timer_update_keys(work_struct *)
{
    mutex_lock(&timer_keys_mutex);
    WRITE_ONCE(timers_migration_enabled, sysctl_timer_migration != 0);
    WRITE_ONCE(timers_nohz_active, true);
    mutex_unlock(&timer_keys_mutex);
}
static DECLARE_WORK(timer_update_work, timer_update_keys);

void timers_update_nohz(void) { (void)schedule_work(&timer_update_work); }

static unsigned int timer_get_idx(const timer_list *timer) { return (timer->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT; }
static void timer_set_idx(timer_list *timer, unsigned int idx)
{
    timer->flags = (timer->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

// Bucket of level lvl; the +1 rounds up to the next granule so that a timer
// never fires early.
static unsigned int calc_index(unsigned long expires, unsigned int lvl, unsigned long *bucket_expiry)
{
    expires = (expires >> LVL_SHIFT(lvl)) + 1;
    *bucket_expiry = expires << LVL_SHIFT(lvl);
    return LVL_OFFS(lvl) + (expires & LVL_MASK);
}

// Bucket index and bucket expiry of a timer due at expires on a wheel whose
// clock is clk.
unsigned int calc_wheel_index(unsigned long expires, unsigned long clk, unsigned long *bucket_expiry)
{
    unsigned long delta = expires - clk;
    for (unsigned int lvl = 0; lvl < LVL_DEPTH - 1; lvl++)
        if (delta < LVL_START(lvl + 1))
            return calc_index(expires, lvl, bucket_expiry);
    if ((long)delta < 0) {
        // already due: the bucket processed next
        *bucket_expiry = clk;
        return clk & LVL_MASK;
    }
    if (delta >= WHEEL_TIMEOUT_CUTOFF)
        expires = clk + WHEEL_TIMEOUT_MAX;
    return calc_index(expires, LVL_DEPTH - 1, bucket_expiry);
}

static wheel_base *get_timer_cpu_base(u32 tflags, unsigned int cpu)
{
    return per_cpu_ptr(&timer_bases[(tflags & TIMER_DEFERRABLE) ? BASE_DEF : BASE_STD], cpu);
}
static wheel_base *get_timer_this_cpu_base(u32 tflags)
{
    return this_cpu_ptr(&timer_bases[(tflags & TIMER_DEFERRABLE) ? BASE_DEF : BASE_STD]);
}
static wheel_base *get_timer_base(u32 tflags) { return get_timer_cpu_base(tflags, tflags & TIMER_CPUMASK); }

static void enqueue_timer(wheel_base *base, timer_list *timer, unsigned int idx, unsigned long bucket_expiry)
{
    timer_list **head = &base->buckets[idx];
    timer->bucket_link.next = *head;
    if (*head)
        (*head)->bucket_link.pprev = &timer->bucket_link.next;
    *head = timer;
    WRITE_ONCE(timer->bucket_link.pprev, head);
    __set_bit(idx, base->bucket_bitmap);
    timer_set_idx(timer, idx);

    if (time_before(bucket_expiry, base->next_due)) {
        base->next_due = bucket_expiry;
        base->has_timers = true;
        base->next_due_stale = false;
        // a CPU sleeping with its tick stopped must see the new earliest
        // timer: deferrable ones only matter to a full-tickless CPU
        if (READ_ONCE(timers_nohz_active)) {
            if (timer->flags & TIMER_DEFERRABLE) {
                if (tick_nohz_full_cpu((int)base->cpu))
                    wake_up_nohz_cpu((int)base->cpu);
            } else if (base->idle_marked) {
                wake_up_nohz_cpu((int)base->cpu);
            }
        }
    }
}

static void internal_add_timer(wheel_base *base, timer_list *timer)
{
    unsigned long bucket_expiry;
    unsigned int idx = calc_wheel_index(timer->expires, base->wheel_clock, &bucket_expiry);
    enqueue_timer(base, timer, idx, bucket_expiry);
}

static void detach_timer(timer_list *timer, bool clear_pending)
{
    timer_list **pprev = timer->bucket_link.pprev;
    timer_list *next = timer->bucket_link.next;
    *pprev = next;
    if (next)
        next->bucket_link.pprev = pprev;
    timer->bucket_link.next = TIMER_ENTRY_POISON;
    if (clear_pending)
        WRITE_ONCE(timer->bucket_link.pprev, nullptr);
}

static int detach_if_pending(timer_list *timer, wheel_base *base, bool clear_pending)
{
    if (!timer_pending(timer))
        return 0;
    unsigned int idx = timer_get_idx(timer);
    // the only timer of its bucket: the bucket empties
    if (timer->bucket_link.pprev == &base->buckets[idx] && !timer->bucket_link.next) {
        __clear_bit(idx, base->bucket_bitmap);
        base->next_due_stale = true;
    }
    detach_timer(timer, clear_pending);
    return 1;
}

// wheel_clock only advances by expiry and lags behind jiffies on an idle
// CPU; bring it forward before queueing so new timers land in the right
// level.
static void forward_timer_base(wheel_base *base)
{
    unsigned long jnow = READ_ONCE(jiffies);
    if ((long)(jnow - base->wheel_clock) < 1)
        return;
    if (time_after(base->next_due, jnow)) {
        base->wheel_clock = jnow;
    } else {
        if (WARN_ON_ONCE(time_before(base->next_due, base->wheel_clock)))
            return;
        base->wheel_clock = base->next_due;
    }
}

// The base, and so its lock, is found at run time and may change while the
// timer migrates: the lock analysis cannot name it.
static wheel_base *lock_timer_base(timer_list *timer, unsigned long *flags) __no_thread_safety_analysis
{
    for (;;) {
        u32 tf = READ_ONCE(timer->flags);
        if (!(tf & TIMER_MIGRATING)) {
            wheel_base *base = get_timer_base(tf);
            spin_lock_irqsave(&base->lock, *flags);
            if (timer->flags == tf)
                return base;
            spin_unlock_irqrestore(&base->lock, *flags);
        }
        cpu_relax();
    }
}

#define MOD_TIMER_PENDING_ONLY 0x01
#define MOD_TIMER_REDUCE 0x02
#define MOD_TIMER_NOTPENDING 0x04

// The base, and so its lock, is found at run time and may change while the
// timer migrates: the lock analysis cannot name it.
static int __mod_timer(timer_list *timer, unsigned long expires, unsigned int options) __no_thread_safety_analysis
{
    unsigned long clk = 0, flags, bucket_expiry = 0;
    unsigned int idx = UINT32_MAX;
    int ret = 0;
    wheel_base *base;

    if (!(options & MOD_TIMER_NOTPENDING) && timer_pending(timer)) {
        long diff = (long)(timer->expires - expires);
        if (!diff)
            return 1;
        if ((options & MOD_TIMER_REDUCE) && diff <= 0)
            return 1;

        base = lock_timer_base(timer, &flags);
        if (!timer->function)
            goto out_unlock;
        forward_timer_base(base);
        if (timer_pending(timer) && (options & MOD_TIMER_REDUCE) && time_before_eq(timer->expires, expires)) {
            ret = 1;
            goto out_unlock;
        }
        clk = base->wheel_clock;
        idx = calc_wheel_index(expires, clk, &bucket_expiry);
        // the same bucket: only the expiry changes
        if (idx == timer_get_idx(timer)) {
            if (!(options & MOD_TIMER_REDUCE))
                timer->expires = expires;
            else if (time_after(timer->expires, expires))
                timer->expires = expires;
            ret = 1;
            goto out_unlock;
        }
    } else {
        base = lock_timer_base(timer, &flags);
        if (!timer->function)
            goto out_unlock;
        forward_timer_base(base);
    }

    ret = detach_if_pending(timer, base, false);
    if (!ret && (options & MOD_TIMER_PENDING_ONLY))
        goto out_unlock;

    {
        // FIXME: timer migration (get_nohz_timer_target) comes with
        // tickless idle; it is off until then, so timers go to this CPU.
        wheel_base *new_base = get_timer_this_cpu_base(timer->flags);
        if (base != new_base) {
            // a running callback keeps its timer here: never concurrent
            // with itself
            if (likely(base->running != timer)) {
                timer->flags |= TIMER_MIGRATING;
                spin_unlock(&base->lock);
                base = new_base;
                spin_lock(&base->lock);
                WRITE_ONCE(timer->flags, (timer->flags & ~TIMER_BASEMASK) | base->cpu);
                forward_timer_base(base);
            }
        }
    }

    timer->expires = expires;
    if (idx != UINT32_MAX && clk == base->wheel_clock)
        enqueue_timer(base, timer, idx, bucket_expiry);
    else
        internal_add_timer(base, timer);

out_unlock:
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

int mod_timer_pending(timer_list *timer, unsigned long expires)
{
    return __mod_timer(timer, expires, MOD_TIMER_PENDING_ONLY);
}
int mod_timer(timer_list *timer, unsigned long expires) { return __mod_timer(timer, expires, 0); }
int timer_reduce(timer_list *timer, unsigned long expires) { return __mod_timer(timer, expires, MOD_TIMER_REDUCE); }

void add_timer(timer_list *timer)
{
    if (WARN_ON_ONCE(timer_pending(timer)))
        return;
    __mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

// The base, and so its lock, is found at run time and may change while the
// timer migrates: the lock analysis cannot name it.
void add_timer_on(timer_list *timer, int cpu) __no_thread_safety_analysis
{
    if (WARN_ON_ONCE(timer_pending(timer)))
        return;
    unsigned long flags;
    wheel_base *new_base = get_timer_cpu_base(timer->flags, (unsigned int)cpu);
    wheel_base *base = lock_timer_base(timer, &flags);
    if (!timer->function)
        goto out_unlock;
    if (base != new_base) {
        timer->flags |= TIMER_MIGRATING;
        spin_unlock(&base->lock);
        base = new_base;
        spin_lock(&base->lock);
        WRITE_ONCE(timer->flags, (timer->flags & ~TIMER_BASEMASK) | (u32)cpu);
    }
    forward_timer_base(base);
    internal_add_timer(base, timer);
out_unlock:
    spin_unlock_irqrestore(&base->lock, flags);
}

void init_timer_key(timer_list *timer, void (*func)(timer_list *), unsigned int flags, const char *, void *)
{
    if (WARN_ON_ONCE(flags & ~TIMER_INIT_FLAGS))
        flags &= TIMER_INIT_FLAGS;
    timer->bucket_link.pprev = nullptr;
    timer->bucket_link.next = nullptr;
    timer->function = func;
    timer->flags = flags | (u32)raw_smp_processor_id();
}

// The base, and so its lock, is found at run time and may change while the
// timer migrates: the lock analysis cannot name it.
static int __timer_delete(timer_list *timer, bool shutdown) __no_thread_safety_analysis
{
    int ret = 0;
    if (timer_pending(timer) || shutdown) {
        unsigned long flags;
        wheel_base *base = lock_timer_base(timer, &flags);
        ret = detach_if_pending(timer, base, true);
        if (shutdown)
            timer->function = nullptr;
        spin_unlock_irqrestore(&base->lock, flags);
    }
    return ret;
}

int timer_delete(timer_list *timer) { return __timer_delete(timer, false); }
int timer_shutdown(timer_list *timer) { return __timer_delete(timer, true); }

// The base, and so its lock, is found at run time and may change while the
// timer migrates: the lock analysis cannot name it.
static int __try_to_del_timer_sync(timer_list *timer, bool shutdown) __no_thread_safety_analysis
{
    unsigned long flags;
    int ret = -1;
    wheel_base *base = lock_timer_base(timer, &flags);
    if (base->running != timer)
        ret = detach_if_pending(timer, base, true);
    if (shutdown && ret >= 0)
        timer->function = nullptr;
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

int try_to_del_timer_sync(timer_list *timer) { return __try_to_del_timer_sync(timer, false); }

static int __timer_delete_sync(timer_list *timer, bool shutdown)
{
    // waiting in hard-interrupt context for a callback that runs with
    // interrupts enabled could wait for ever
    WARN_ON(in_hardirq() && !(timer->flags & TIMER_IRQSAFE));
    int ret;
    while ((ret = __try_to_del_timer_sync(timer, shutdown)) < 0)
        cpu_relax();
    return ret;
}

int timer_delete_sync(timer_list *timer) { return __timer_delete_sync(timer, false); }
int timer_shutdown_sync(timer_list *timer) { return __timer_delete_sync(timer, true); }

static void call_timer_fn(timer_list *timer, void (*fn)(timer_list *))
{
    int count = preempt_count();
    fn(timer);
    if (count != preempt_count()) {
        pr_warn_once("%pS preempt leak: %08x -> %08x\n", fn, count, preempt_count());
        current->thread_info.preempt_count = count;
    }
}

static void expire_timers(wheel_base *base, timer_list **head) __requires(base->lock)
{
    while (*head) {
        timer_list *timer = *head;
        base->running = timer;
        detach_timer(timer, true);
        void (*fn)(timer_list *) = timer->function;
        if (WARN_ON_ONCE(!fn)) {
            base->running = nullptr;
            continue;
        }
        if (timer->flags & TIMER_IRQSAFE) {
            spin_unlock(&base->lock);
            call_timer_fn(timer, fn);
            spin_lock(&base->lock);
        } else {
            spin_unlock_irq(&base->lock);
            call_timer_fn(timer, fn);
            spin_lock_irq(&base->lock);
        }
        base->running = nullptr;
    }
}

// Moves the due buckets of every level to heads[]; answers how many levels.
static int collect_expired_timers(wheel_base *base, timer_list **heads)
{
    base->wheel_clock = base->next_due; // jump over empty ticks
    unsigned long clk = base->wheel_clock;
    int levels = 0;
    for (unsigned int i = 0; i < LVL_DEPTH; i++) {
        unsigned int idx = (clk & LVL_MASK) + i * LVL_SIZE;
        if (__test_and_clear_bit(idx, base->bucket_bitmap)) {
            timer_list *first = base->buckets[idx];
            base->buckets[idx] = nullptr;
            heads[levels] = first;
            if (first)
                first->bucket_link.pprev = &heads[levels];
            levels++;
        }
        if (clk & LVL_CLK_MASK)
            break;
        clk >>= LVL_CLK_SHIFT;
    }
    return levels;
}

// Distance in slots from clk to the first non-empty bucket of the level at
// offset, wrapping round; -1 when the level is empty.
static int next_pending_bucket(wheel_base *base, unsigned int offset, unsigned int clk)
{
    for (unsigned int i = 0; i < LVL_SIZE; i++) {
        unsigned int slot = (clk + i) & LVL_MASK;
        if (test_bit(offset + slot, base->bucket_bitmap))
            return (int)i;
    }
    return -1;
}

static unsigned long __next_timer_interrupt(wheel_base *base)
{
    unsigned long clk = base->wheel_clock;
    unsigned long next = clk + NEXT_TIMER_MAX_DELTA;
    for (unsigned int lvl = 0, offset = 0; lvl < LVL_DEPTH; lvl++, offset += LVL_SIZE) {
        int pos = next_pending_bucket(base, offset, (unsigned int)(clk & LVL_MASK));
        unsigned long lvl_clk = clk & LVL_CLK_MASK;
        if (pos >= 0) {
            unsigned long tmp = (clk + (unsigned long)pos) << LVL_SHIFT(lvl);
            if (time_before(tmp, next))
                next = tmp;
            // nothing on a higher level can expire before this bucket
            if ((unsigned long)pos <= ((LVL_CLK_DIV - lvl_clk) & LVL_CLK_MASK))
                break;
        }
        clk >>= LVL_CLK_SHIFT;
        clk += lvl_clk ? 1 : 0;
    }
    base->next_due_stale = false;
    base->has_timers = next != base->wheel_clock + NEXT_TIMER_MAX_DELTA;
    return next;
}

static void __run_timers(wheel_base *base)
{
    timer_list *heads[LVL_DEPTH];
    if (time_before(jiffies, base->next_due))
        return;
    spin_lock_irq(&base->lock);
    while (time_after_eq(jiffies, base->wheel_clock) && time_after_eq(jiffies, base->next_due)) {
        int levels = collect_expired_timers(base, heads);
        WARN_ON_ONCE(!levels && !base->next_due_stale && base->has_timers);
        base->wheel_clock++;
        base->next_due = __next_timer_interrupt(base);
        while (levels--)
            expire_timers(base, &heads[levels]);
    }
    spin_unlock_irq(&base->lock);
}

static void run_timer_softirq(softirq_action *)
{
    __run_timers(this_cpu_ptr(&timer_bases[BASE_STD]));
    __run_timers(this_cpu_ptr(&timer_bases[BASE_DEF]));
}

u64 get_next_timer_interrupt(unsigned long basej, u64 basem)
{
    wheel_base *base = this_cpu_ptr(&timer_bases[BASE_STD]);
    u64 expires = KTIME_MAX;
    if (!cpu_online(raw_smp_processor_id()))
        return expires;

    spin_lock(&base->lock);
    if (base->next_due_stale)
        base->next_due = __next_timer_interrupt(base);
    unsigned long nextevt = base->next_due;
    if (time_after(basej, base->wheel_clock)) {
        if (time_after(nextevt, basej))
            base->wheel_clock = basej;
        else if (time_after(nextevt, base->wheel_clock))
            base->wheel_clock = nextevt;
    }
    if (time_before_eq(nextevt, basej)) {
        expires = basem;
        base->idle_marked = false;
    } else {
        if (base->has_timers)
            expires = basem + (u64)(nextevt - basej) * TICK_NSEC;
        if (expires - basem > (u64)TICK_NSEC)
            base->idle_marked = true;
    }
    spin_unlock(&base->lock);

    // the earlier of the wheel and the hrtimers (in low-resolution mode)
    u64 hr_next = (u64)hrtimer_get_next_event();
    if (expires <= hr_next)
        return expires;
    if (hr_next <= basem)
        return basem;
    return ((hr_next + TICK_NSEC - 1) / TICK_NSEC) * TICK_NSEC;
}

void timer_clear_idle(void) { this_cpu_ptr(&timer_bases[BASE_STD])->idle_marked = false; }

static void run_local_timers(void)
{
    wheel_base *base = this_cpu_ptr(&timer_bases[BASE_STD]);
    hrtimer_run_queues();
    // the CPU is awake: deferrable timers are served too
    if (time_before(jiffies, base->next_due) && time_before(jiffies, base[1].next_due))
        return;
    raise_softirq(TIMER_SOFTIRQ);
}

void update_process_times(int user_tick)
{
    account_process_tick(current, user_tick);
    run_local_timers();
    rcu_sched_clock_irq(user_tick);
#ifndef VMOVREL_HOST
    // lazy interrupt work waits for the tick
    if (in_hardirq())
        irq_work_tick();
#endif
    scheduler_tick();
#ifndef VMOVREL_HOST
    // after the scheduler's tick, so that a limit its classes just noticed
    // is acted on in the same tick
    run_posix_cpu_timers();
#endif
}

int timers_prepare_cpu(unsigned int cpu)
{
    for (int b = 0; b < NR_BASES; b++) {
        wheel_base *base = per_cpu_ptr(&timer_bases[b], cpu);
        base->wheel_clock = jiffies;
        base->next_due = base->wheel_clock + NEXT_TIMER_MAX_DELTA;
        base->next_due_stale = false;
        base->idle_marked = false;
        base->has_timers = false;
    }
    return 0;
}

int timers_dead_cpu(unsigned int cpu)
{
    for (int b = 0; b < NR_BASES; b++) {
        wheel_base *old_base = per_cpu_ptr(&timer_bases[b], cpu);
        wheel_base *new_base = this_cpu_ptr(&timer_bases[b]);
        spin_lock_irq(&new_base->lock);
        spin_lock(&old_base->lock);
        forward_timer_base(new_base);
        if (WARN_ON_ONCE(old_base->running))
            old_base->running = nullptr;
        for (unsigned int i = 0; i < WHEEL_SIZE; i++) {
            while (timer_list *timer = old_base->buckets[i]) {
                detach_timer(timer, false);
                timer->flags = (timer->flags & ~TIMER_BASEMASK) | new_base->cpu;
                internal_add_timer(new_base, timer);
            }
        }
        memset(old_base->bucket_bitmap, 0, sizeof(old_base->bucket_bitmap));
        spin_unlock(&old_base->lock);
        spin_unlock_irq(&new_base->lock);
    }
    return 0;
}

static void init_timer_cpu(unsigned int cpu)
{
    for (int b = 0; b < NR_BASES; b++) {
        wheel_base *base = per_cpu_ptr(&timer_bases[b], cpu);
        base->cpu = cpu;
        spin_lock_init(&base->lock);
        base->wheel_clock = jiffies;
        base->next_due = base->wheel_clock + NEXT_TIMER_MAX_DELTA;
    }
}

void init_timers(void)
{
    unsigned int cpu;
    for_each_cpu(cpu, cpu_possible_mask)
        init_timer_cpu(cpu);
#ifndef VMOVREL_HOST
    // Later tasks get theirs when they are forked.
    clear_posix_cputimers_work(&init_task);
#endif
    open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}
