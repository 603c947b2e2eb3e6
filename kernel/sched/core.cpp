// The scheduler core: run-queue locking and clock, enqueue and dequeue
// around the classes, reschedule requests, task wake-up, the context
// switch and its entry points, fork and tick hooks, run-queue queries and
// start-up.
//
// Locking: a task's pi_lock, then run-queue locks (two in increasing CPU
// order). Run-queue locks are taken with interrupts disabled. The lock of
// the run queue is handed over across the switch: __schedule takes it on the
// outgoing task's stack and finish_task_switch drops it on the incoming
// one's, so the functions around the switch are not analysed for locks.
#include <ovrel/rcupdate_trace.h>
#include "sched.h"
#include "fair.h"
#include "domains.h"
#include <ovrel/bug.h>
#include <ovrel/init.h>
#include <ovrel/interrupt.h>
#include <ovrel/irqflags.h>
#include <ovrel/jiffies.h>
#include <ovrel/kernel.h>
#include <ovrel/kthread.h>
#include <ovrel/panic.h>
#include <ovrel/pid.h>
#include <ovrel/preempt.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched/task.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/wait.h>
#include <asm/barrier.h>
#include <asm/smp.h>
#include <asm/mmu_context.h>
#include <asm/stacktrace.h>
#include <ovrel/mm_types.h>
#include <ovrel/mm.h>
#include <ovrel/sysctl.h>

// Moves tasks on and off the per-CPU run queues and switches CPUs between them, leaving the choice
// of task to the scheduling classes. A wake-up goes through try_to_wake_up, which picks a CPU and
// either queues the task there itself or leaves it on that CPU's wake list for scheduler_ipi. A
// preemption decision only marks the running task; __schedule later takes a sleeping task off its
// queue, asks pick_next_task for a successor and changes over in context_switch. Each task's
// __state, on_rq and on_cpu tell the two paths how far the other has got, so the order of their
// writes matters.
DEFINE_PER_CPU(rq, runqueues);

// The order runs from the most to the least urgent class, with idle last as the class of a CPU
// that has nothing else to run.
const sched_class *const sched_classes[SCHED_NR_CLASSES] = {
    &stop_sched_class, &dl_sched_class, &rt_sched_class, &fair_sched_class, &idle_sched_class,
};

#define SF(x) (1U << __SCHED_FEAT_##x)
// Features left out of this mask start switched off. HRTICK and HRTICK_DL are among them, so
// __schedule skips hrtick_clear by default, and so is WARN_DOUBLE_CLOCK, which silences the check
// in update_rq_clock.
unsigned int sysctl_sched_features =
    SF(GENTLE_FAIR_SLEEPERS) | SF(START_DEBIT) | SF(LAST_BUDDY) | SF(CACHE_HOT_BUDDY) |
    SF(WAKEUP_PREEMPTION) | SF(NONTASK_CAPACITY) | SF(TTWU_QUEUE) | SF(SIS_UTIL) |
    SF(ATTACH_AGE_LOAD) | SF(WA_IDLE) | SF(WA_WEIGHT) | SF(WA_BIAS) | SF(UTIL_EST) |
    SF(UTIL_EST_FASTUP) | SF(NI_RANDOM) | SF(ALT_PERIOD) | SF(BASE_SLICE);
#undef SF

// Entry n names feature bit n, so the order has to follow the __SCHED_FEAT_ numbering that SF()
// shifts by.
const char *const sched_feat_names[__SCHED_FEAT_NR] = {
    "GENTLE_FAIR_SLEEPERS", "START_DEBIT", "NEXT_BUDDY", "LAST_BUDDY", "CACHE_HOT_BUDDY",
    "WAKEUP_PREEMPTION", "HRTICK", "HRTICK_DL", "DOUBLE_TICK", "NONTASK_CAPACITY",
    "TTWU_QUEUE", "SIS_PROP", "SIS_UTIL", "WARN_DOUBLE_CLOCK", "RT_PUSH_IPI",
    "RT_RUNTIME_SHARE", "LB_MIN", "ATTACH_AGE_LOAD", "WA_IDLE", "WA_WEIGHT",
    "WA_BIAS", "UTIL_EST", "UTIL_EST_FASTUP", "LATENCY_WARN", "NI_RANDOM",
    "ALT_PERIOD", "BASE_SLICE",
};

// Stays 0 until the end of sched_init. Until then is_cpu_allowed also lets ordinary kernel threads
// onto a CPU that is online but not yet active.
int scheduler_running;

// The hotplug push sentinel: a CPU whose list holds it pushes its tasks
// away at every switch until it is online.
balance_callback balance_push_callback = {nullptr, balance_push};

// ---- run-queue locking ----------------------------------------------------------------

void raw_spin_rq_lock_nested(rq *rq, int subclass) { spin_lock(&rq->__lock); }
bool raw_spin_rq_trylock(rq *rq) { return spin_trylock(&rq->__lock); }
void raw_spin_rq_unlock(rq *rq) { spin_unlock(&rq->__lock); }

// Opens a locked section, with the lock already held. RQCF_UPDATED is dropped so that each section
// has to update the clock anew, while the skip flags survive. The warning catches balance
// callbacks that an earlier holder queued but did not run before letting go of the lock.
void rq_pin_lock(rq *rq, rq_flags *rf)
{
    rq->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
    rf->clock_update_flags = 0;
    WARN_ON_ONCE(rq->balance_callback && rq->balance_callback != &balance_push_callback);
}

// Remembers in rf that the clock was updated, for a holder that gives up the lock for a moment.
// RQCF_UPDATED lies above RQCF_ACT_SKIP, so a plain comparison finds it. rq_repin_lock ORs it
// back, and the section continues without a second clock update.
void rq_unpin_lock(rq *rq, rq_flags *rf)
{
    if (rq->clock_update_flags > RQCF_ACT_SKIP)
        rf->clock_update_flags = RQCF_UPDATED;
}

void rq_repin_lock(rq *rq, rq_flags *rf) { rq->clock_update_flags |= rf->clock_update_flags; }

void rq_lock_irqsave(rq *rq, rq_flags *rf)
{
    // Interrupts go off before the lock is taken: a handler on this CPU that wanted the same lock
    // would otherwise spin on it forever, since the holder could not run on to release it.
    local_irq_save(rf->flags);
    raw_spin_rq_lock(rq);
    rq_pin_lock(rq, rf);
}
void rq_unlock_irqrestore(rq *rq, rq_flags *rf)
{
    rq_unpin_lock(rq, rf);
    raw_spin_rq_unlock(rq);
    local_irq_restore(rf->flags);
}
void rq_lock_irq(rq *rq, rq_flags *rf)
{
    local_irq_disable();
    raw_spin_rq_lock(rq);
    rq_pin_lock(rq, rf);
}
void rq_unlock_irq(rq *rq, rq_flags *rf)
{
    rq_unpin_lock(rq, rf);
    raw_spin_rq_unlock(rq);
    local_irq_enable();
}
// Leaves the interrupt state alone, so callers must already have interrupts disabled, as
// __schedule and the hrtick handler do.
void rq_lock(rq *rq, rq_flags *rf)
{
    raw_spin_rq_lock(rq);
    rq_pin_lock(rq, rf);
}
void rq_unlock(rq *rq, rq_flags *rf)
{
    rq_unpin_lock(rq, rf);
    raw_spin_rq_unlock(rq);
}

// Locks in increasing CPU order whatever the argument order. Callers asking for CPUs (3, 5) and
// (5, 3) both take 3 first, so neither can hold one lock while waiting for the other. The caller
// disables interrupts.
void double_rq_lock(rq *rq1, rq *rq2) __no_thread_safety_analysis // one lock when both are the same
{
    if (rq1 == rq2) {
        raw_spin_rq_lock(rq1);
    } else if (rq1->cpu < rq2->cpu) {
        raw_spin_rq_lock(rq1);
        raw_spin_rq_lock_nested(rq2, 1);
    } else {
        raw_spin_rq_lock(rq2);
        raw_spin_rq_lock_nested(rq1, 1);
    }
    // There is no rq_flags here, so the stale RQCF_UPDATED is cleared by hand, as rq_pin_lock
    // would do. A caller that needs the time must update the clock itself.
    rq1->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
    rq2->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
}

void double_rq_unlock(rq *rq1, rq *rq2) __no_thread_safety_analysis // one lock when both are the same
{
    raw_spin_rq_unlock(rq1);
    if (rq1 != rq2)
        raw_spin_rq_unlock(rq2);
}

// The caller holds p->pi_lock with interrupts off. p may change queues between reading task_rq()
// and getting the lock, so the queue is compared again under the lock, and a task in mid-move is
// refused as well.
rq *__task_rq_lock(task_struct *p, rq_flags *rf) __no_thread_safety_analysis // the task's queue, found at run time
{
    for (;;) {
        rq *rq = task_rq(p);
        raw_spin_rq_lock(rq);
        if (likely(rq == task_rq(p) && !task_on_rq_migrating(p))) {
            rq_pin_lock(rq, rf);
            return rq;
        }
        raw_spin_rq_unlock(rq);
        // The wait happens without the lock, because whoever is moving the task needs run-queue
        // locks to finish the move.
        while (unlikely(task_on_rq_migrating(p)))
            cpu_relax();
    }
}

// As __task_rq_lock, but takes pi_lock too, which shuts out wake-ups through try_to_wake_up. On a
// failed attempt both locks are dropped and interrupts restored before spinning, so they are not
// kept off while another CPU finishes a move. Pair it with task_rq_unlock.
rq *task_rq_lock(task_struct *p, rq_flags *rf) __no_thread_safety_analysis // the task's queue, found at run time
{
    for (;;) {
        spin_lock_irqsave(&p->pi_lock, rf->flags);
        rq *rq = task_rq(p);
        raw_spin_rq_lock(rq);
        if (likely(rq == task_rq(p) && !task_on_rq_migrating(p))) {
            rq_pin_lock(rq, rf);
            return rq;
        }
        raw_spin_rq_unlock(rq);
        spin_unlock_irqrestore(&p->pi_lock, rf->flags);
        while (unlikely(task_on_rq_migrating(p)))
            cpu_relax();
    }
}

void __task_rq_unlock(rq *rq, rq_flags *rf) __no_thread_safety_analysis // pairs with __task_rq_lock
{
    rq_unpin_lock(rq, rf);
    raw_spin_rq_unlock(rq);
}

void task_rq_unlock(rq *rq, task_struct *p, rq_flags *rf) __no_thread_safety_analysis // pairs with task_rq_lock
{
    rq_unpin_lock(rq, rf);
    raw_spin_rq_unlock(rq);
    spin_unlock_irqrestore(&p->pi_lock, rf->flags);
}

// ---- run-queue clock ------------------------------------------------------------------

void assert_clock_updated(rq *rq)
{
    // Passes when the clock was updated in this section or when an update is being skipped on
    // purpose; a smaller value means neither, and rq_clock() would be stale.
    WARN_ONCE(rq->clock_update_flags < RQCF_ACT_SKIP, "rq->clock_update_flags < RQCF_ACT_SKIP");
}

// Advances the queue's clocks by the time since the last update. Call it with the lock held, once
// per section, before anything that reads rq_clock().
void update_rq_clock(rq *rq)
{
    if (rq->clock_update_flags & RQCF_ACT_SKIP)
        return;
    if (sched_feat(WARN_DOUBLE_CLOCK))
        WARN_ONCE(rq->clock_update_flags & RQCF_UPDATED, "rq->clock_update_flags & RQCF_UPDATED");
    rq->clock_update_flags |= RQCF_UPDATED;

    s64 delta = (s64)(sched_clock_cpu(cpu_of(rq)) - rq->clock);
    // A source that appears to step backwards is ignored, so rq->clock never decreases; it moves
    // on once the source has passed it again.
    if (delta < 0)
        return;
    rq->clock += delta;
    rq->clock_task += delta;

    // An idle CPU does no work to scale, so the load-tracking clock jumps forward to the task
    // clock and makes up for what it lost while running at reduced speed.
    if (is_idle_task(rq->curr)) {
        rq->pelt_clock = rq->clock_task;
        rq->clock_at_idle = rq->clock;
        // The fence publishes clock_at_idle before pelt_clock_at_idle, so a lockless reader that
        // sees the new second value, and orders its own loads, also sees the new first one.
        __atomic_thread_fence(__ATOMIC_RELEASE);
        rq->pelt_clock_at_idle = rq->pelt_clock - rq->pelt_lost_idle;
    } else {
        // scaled by the CPU's capacity and its current frequency (both 1024 = full)
        delta = (delta * (s64)arch_scale_cpu_capacity(cpu_of(rq))) >> 10;
        // With a delta of 4000 ns, capacity 512 and frequency 512, the first step gives 2000 and
        // this one 1000: the clock runs at a quarter of real time.
        delta = (delta * (s64)arch_scale_freq_capacity(cpu_of(rq))) >> 10;
        rq->pelt_clock += delta;
    }
}

// ---- queueing -------------------------------------------------------------------------

void add_nr_running(rq *rq, unsigned int count)
{
    unsigned int prev_nr = rq->nr_running;
    rq->nr_running = prev_nr + count;
    // Only the step from below two to two or more marks the root domain overloaded, for example 1
    // + 1. The flag is read first so that a shared cache line is not written when it is already
    // set.
    if (prev_nr < 2 && rq->nr_running >= 2 && rq->rd && !READ_ONCE(rq->rd->overload))
        WRITE_ONCE(rq->rd->overload, 1);
}

void sub_nr_running(rq *rq, unsigned int count) { rq->nr_running -= count; }

// ENQUEUE_NOCLOCK tells that the caller has updated the clock in this section. ENQUEUE_RESTORE is
// the second half of a save and restore pair around a change of parameters, so the time stamp is
// left as it was.
void enqueue_task(rq *rq, task_struct *p, int flags)
{
    if (!(flags & ENQUEUE_NOCLOCK))
        update_rq_clock(rq);
    if (!(flags & ENQUEUE_RESTORE)) {
        if (!p->last_queued)
            p->last_queued = rq_clock(rq);
        // FIXME: pressure-stall accounting joins here with its subsystem.
    }
    p->sched_class->enqueue_task(rq, p, flags);
}

// Closes the interval opened in enqueue_task and adds it to the delay of both task and queue. Zero
// in last_queued means no interval is open. DEQUEUE_SAVE skips this, so a brief removal does not
// split the interval.
void dequeue_task(rq *rq, task_struct *p, int flags)
{
    if (!(flags & DEQUEUE_NOCLOCK))
        update_rq_clock(rq);
    if (!(flags & DEQUEUE_SAVE) && p->last_queued) {
        u64 delta = rq_clock(rq) - p->last_queued;
        p->last_queued = 0;
        p->run_delay += delta;
        rq->run_delay += delta;
    }
    p->sched_class->dequeue_task(rq, p, flags);
}

// on_rq is set only after the class has queued the task. ttwu_runnable and the lock helpers look
// at on_rq, so it must not promise a queued task too early.
void activate_task(rq *rq, task_struct *p, int flags)
{
    if (task_on_rq_migrating(p))
        flags |= ENQUEUE_MIGRATED;
    enqueue_task(rq, p, flags);
    WRITE_ONCE(p->on_rq, TASK_ON_RQ_QUEUED);
}

// on_rq changes before the class removes the task: 0 for a sleeper, which sends wakers down the
// full path, or TASK_ON_RQ_MIGRATING for a move, which makes task_rq_lock wait until the task has
// been queued again.
void deactivate_task(rq *rq, task_struct *p, int flags)
{
    WRITE_ONCE(p->on_rq, (flags & DEQUEUE_SLEEP) ? 0 : TASK_ON_RQ_MIGRATING);
    dequeue_task(rq, p, flags);
}

bool sched_task_on_rq(task_struct *p) { return task_on_rq_queued(p); }

bool task_curr(const task_struct *p) { return cpu_curr(task_cpu(p)) == p; }

void put_prev_task(rq *rq, task_struct *prev)
{
    WARN_ON_ONCE(rq->curr != prev);
    prev->sched_class->put_prev_task(rq, prev);
}

void set_next_task(rq *rq, task_struct *next) { next->sched_class->set_next_task(rq, next, false); }

// Within one class the class itself decides; across classes a task of a higher class always asks
// for a reschedule, and one of a lower class does not.
void check_preempt_curr(rq *rq, task_struct *p, int flags)
{
    if (p->sched_class == rq->curr->sched_class)
        rq->curr->sched_class->check_preempt_curr(rq, p, flags);
    else if (sched_class_above(p->sched_class, rq->curr->sched_class))
        resched_curr(rq);
    // A reschedule is now due and the clock is fresh, so the coming __schedule is asked to skip
    // its own update.
    if (task_on_rq_queued(rq->curr) && test_tsk_need_resched(rq->curr))
        rq_clock_skip_update(rq);
}

// ---- reschedule requests --------------------------------------------------------------

// The reschedule request lives in two places: the task flag, which anyone
// may set, and the inverted bit of the preemption word, which only the
// task's own CPU writes and which cond_resched tests. A CPU folds the flag
// into its word here or in the reschedule interrupt.
static inline void fold_need_resched(void)
{
    if (test_tsk_need_resched(current))
        WRITE_ONCE(current->thread_info.need_resched_inv, 0);
}

// Asks for rq's current task to be rescheduled; the switch itself comes later. The caller holds
// the run-queue lock, which keeps rq->curr from changing. On this CPU the request is folded at
// once, since no interrupt will do it.
void resched_curr(rq *rq)
{
    task_struct *curr = rq->curr;
    if (cpu_of(rq) == (int)smp_processor_id()) {
        set_tsk_need_resched(curr);
        fold_need_resched();
        return;
    }
    // If the flag is already up, an earlier request has been made, so a burst of requests sends
    // one interrupt rather than one each.
    if (test_tsk_need_resched(curr))
        return;
    set_tsk_need_resched(curr);
    smp_send_reschedule(cpu_of(rq));
}

void resched_cpu(int cpu)
{
    rq *rq = cpu_rq(cpu);
    rq_flags rf;
    rq_lock_irqsave(rq, &rf);
    // An offline CPU would not handle the interrupt, so it is asked only if it is online or is the
    // one running this code.
    if (cpu_online(cpu) || cpu == (int)smp_processor_id())
        resched_curr(rq);
    rq_unlock_irqrestore(rq, &rf);
}

// The cross-CPU call interrupt, always sent (no polling-idle shortcut).
void send_call_function_single_ipi(int cpu) { arch_send_call_function_single_ipi(cpu); }

DEFINE_PER_CPU(int, sd_llc_id);

bool cpus_share_cache(int this_cpu, int that_cpu)
{
    if (this_cpu == that_cpu)
        return true;
    // CPUs under one last-level cache carry the same id, so comparing two ids is enough.
    return per_cpu(sd_llc_id, this_cpu) == per_cpu(sd_llc_id, that_cpu);
}

// ---- high-resolution tick -------------------------------------------------------------

bool hrtick_enabled_fair(rq *rq) { return sched_feat(HRTICK) && cpu_online(cpu_of(rq)); }
bool hrtick_enabled_dl(rq *rq) { return sched_feat(HRTICK_DL) && cpu_online(cpu_of(rq)); }

// hrtimer_cancel waits for a running handler, and the handler takes the run-queue lock. Calling
// this with the lock held could deadlock, which is why __schedule does it before rq_lock.
void hrtick_clear(rq *rq)
{
    if (hrtimer_active(&rq->hrtick_timer))
        (void)hrtimer_cancel(&rq->hrtick_timer);
}

// Runs the current task's class tick with a last argument of 1, where scheduler_tick passes 0, so
// the class can tell the two apart. It does not rearm itself; hrtick_start has to be called for
// each shot.
static enum hrtimer_restart hrtick(hrtimer *timer)
{
    rq *rq = container_of(timer, struct rq, hrtick_timer);
    rq_flags rf;
    WARN_ON_ONCE(cpu_of(rq) != (int)smp_processor_id());
    rq_lock(rq, &rf);
    update_rq_clock(rq);
    rq->curr->sched_class->task_tick(rq, rq->curr, 1);
    rq_unlock(rq, &rf);
    return HRTIMER_NORESTART;
}

// On the run queue's own CPU: arms the tick at the recorded time.
static void __hrtick_start(void *arg)
{
    rq *rq = (struct rq *)arg;
    rq_flags rf;
    rq_lock(rq, &rf);
    hrtimer_start(&rq->hrtick_timer, rq->hrtick_time, HRTIMER_MODE_ABS_PINNED_HARD);
    rq_unlock(rq, &rf);
}

// The delay is raised to at least 10000 ns, so that very short slices do not flood the CPU with
// timer interrupts: 3000 becomes 10000, while 50000 stays. The expiry is stored in the queue
// because __hrtick_start may have to arm it on another CPU.
void hrtick_start(rq *rq, u64 delay)
{
    s64 delta = delay > 10000ULL ? (s64)delay : 10000;
    u64 time = ktime_get() + delta;
    rq->hrtick_time = time;
    // The timer is pinned to the CPU that starts it, so for a remote queue the start has to be
    // carried out over there.
    if (rq == this_rq())
        hrtimer_start(&rq->hrtick_timer, time, HRTIMER_MODE_ABS_PINNED_HARD);
    else
        (void)smp_call_function_single_async(cpu_of(rq), &rq->hrtick_csd); // busy: already on its way
}

// ---- balance callbacks ----------------------------------------------------------------

void queue_balance_callback(struct rq *rq, balance_callback *head, void (*func)(struct rq *rq))
{
    // While the push sentinel is installed nothing else may be queued, since linking another entry
    // in front would displace it as the list head.
    if (unlikely(head->next || rq->balance_callback == &balance_push_callback))
        return;
    head->func = func;
    head->next = rq->balance_callback;
    rq->balance_callback = head;
}

// Takes the whole list for the caller to run, leaving it empty. The push sentinel is put back
// instead of removed, so it fires again at the next switch.
static balance_callback *splice_balance_callbacks(rq *rq)
{
    balance_callback *head = rq->balance_callback;
    if (head)
        rq->balance_callback = head == &balance_push_callback ? head : nullptr;
    return head;
}

static void do_balance_callbacks(rq *rq, balance_callback *head)
{
    while (head) {
        void (*func)(struct rq *) = head->func;
        balance_callback *next = head->next;
        // The link is read and cleared before func runs, so that func may queue the same entry
        // again without damaging the walk.
        head->next = nullptr;
        head = next;
        func(rq);
    }
}

// Must run with the run-queue lock held and before it is released; otherwise the next rq_pin_lock
// warns about leftover callbacks.
static void __balance_callbacks(rq *rq) { do_balance_callbacks(rq, splice_balance_callbacks(rq)); }

// ---- placement ------------------------------------------------------------------------

bool is_cpu_allowed(task_struct *p, int cpu)
{
    if (!cpumask_test_cpu(cpu, p->cpus_ptr))
        return false;
    // A task that has disabled migration has to stay where it is, so being online is enough even
    // if the CPU is already on its way out and no longer active.
    if (p->migration_disabled)
        return cpu_online(cpu);
    // User tasks need an active CPU. Per-CPU kernel threads, tested next, may also use one that is
    // online only, because they serve it while it comes up or goes down.
    if (!(p->flags & PF_KTHREAD))
        return cpumask_test_cpu(cpu, cpu_active_mask);
    if (kthread_is_per_cpu(p))
        return cpu_online(cpu);
    return cpumask_test_cpu(cpu, cpu_active_mask) || (cpu_online(cpu) && !scheduler_running);
}

// A CPU for p when the one asked for is not allowed: an allowed online
// CPU, or any active one.
static int select_fallback_rq(int cpu, task_struct *p)
{
    int dest;
    for_each_cpu(dest, p->cpus_ptr) {
        if (is_cpu_allowed(p, dest))
            return dest;
    }
    for_each_cpu(dest, cpu_active_mask) {
        if (is_cpu_allowed(p, dest))
            return dest;
    }
    return cpu;
}

// The class is asked only if there is a real choice; a task pinned to one CPU gets the first bit
// of its mask. The caller holds pi_lock, so p's mask should not change meanwhile.
static int select_task_rq(task_struct *p, int cpu, int wake_flags)
{
    if (p->nr_cpus_allowed > 1 && !p->migration_disabled)
        cpu = p->sched_class->select_task_rq(p, cpu, wake_flags);
    else
        cpu = cpumask_first(p->cpus_ptr);
    // The class's answer is only a proposal: the mask may be empty of usable CPUs or the chosen
    // CPU may be going down, so it is checked before use.
    if (unlikely(cpu >= (int)nr_cpu_ids || !is_cpu_allowed(p, cpu)))
        cpu = select_fallback_rq(task_cpu(p), p);
    return cpu;
}

static void __set_task_cpu(task_struct *p, unsigned int cpu)
{
    p->se.owner_queue = &cpu_rq(cpu)->cfs;
    // Once the new CPU number is visible, another CPU can lock the new queue and use p. The fence
    // makes sure it then also sees the owner_queue written above.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    WRITE_ONCE(p->thread_info.cpu, cpu);
    p->wake_cpu = cpu;
}

void set_task_cpu(task_struct *p, unsigned int new_cpu)
{
    // Only a real change of CPU tells the class and counts as a migration, and it must do so while
    // task_cpu() still gives the old CPU.
    if (task_cpu(p) != new_cpu) {
        if (p->sched_class->migrate_task_rq)
            p->sched_class->migrate_task_rq(p, new_cpu);
        p->se.nr_migrations++;
        p->sched_migrated = 1;
    }
    __set_task_cpu(p, new_cpu);
}

// ---- wake-up --------------------------------------------------------------------------

static void ttwu_do_wakeup(task_struct *p)
{
    WRITE_ONCE(p->__state, TASK_RUNNING);
}

static void ttwu_stat(rq *rq, task_struct *p, int cpu, int wake_flags)
{
    rq->ttwu_count++;
    p->se.stats.nr_wakeups++;
    if (wake_flags & WF_SYNC)
        p->se.stats.nr_wakeups_sync++;
    if (wake_flags & WF_MIGRATED)
        p->se.stats.nr_wakeups_migrate++;
    // A wake-up passed over through the wake list is counted by the target CPU, so it shows up as
    // local there.
    if (cpu == (int)smp_processor_id()) {
        rq->ttwu_local++;
        p->se.stats.nr_wakeups_local++;
    } else {
        p->se.stats.nr_wakeups_remote++;
    }
}

// Finishes a wake-up on the chosen queue, with its lock held and its clock updated, hence
// ENQUEUE_NOCLOCK. The task becomes TASK_RUNNING only after it is queued.
static void ttwu_do_activate(rq *rq, task_struct *p, int wake_flags, rq_flags *rf)
{
    ttwu_stat(rq, p, cpu_of(rq), wake_flags);
    int en_flags = ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK;
    if (wake_flags & WF_MIGRATED)
        en_flags |= ENQUEUE_MIGRATED;
    // The sleep was counted on the queue the task left, the wake-up is uncounted on the one it
    // joins. A single queue's value can thus drift, even below zero; only the sum over all queues
    // has meaning.
    if (p->sched_contributes_to_load)
        rq->nr_uninterruptible--;
    // a task that stays on its CPU stops counting as waiting for I/O there
    if (p->in_iowait && !(wake_flags & WF_MIGRATED))
        atomic_dec(&task_rq(p)->nr_iowait);
    activate_task(rq, p, en_flags);
    check_preempt_curr(rq, p, wake_flags);
    ttwu_do_wakeup(p);
    if (p->sched_class->task_woken) {
        // The hook may drop and retake the lock, for instance to push tasks elsewhere, so the pin
        // is released around it and the clock state carried over.
        rq_unpin_lock(rq, rf);
        p->sched_class->task_woken(rq, p);
        rq_repin_lock(rq, rf);
    }
    if (rq->idle_since) {
        u64 delta = rq_clock(rq) - rq->idle_since;
        u64 max = 2 * rq->max_idle_balance_cost;
        s64 diff = (s64)delta - (s64)rq->avg_idle;
        // A running average in which each new idle period weighs one eighth: with an average of
        // 800 and a period of 1600, the difference 800 adds 100 and gives 900. The cap keeps one
        // long sleep from making the CPU look idle for long stretches.
        rq->avg_idle += diff / 8;
        if (rq->avg_idle > max)
            rq->avg_idle = max;
        rq->wake_stamp = jiffies;
        rq->wake_avg_idle = rq->avg_idle / 2;
        rq->idle_since = 0;
    }
}

// p is still queued (it has not finished going to sleep, or never did):
// make it runnable again where it is.
static int ttwu_runnable(task_struct *p, int wake_flags)
{
    rq_flags rf;
    int ret = 0;
    rq *rq = __task_rq_lock(p, &rf);
    if (task_on_rq_queued(p)) {
        // A task that is already on the CPU cannot preempt itself, so the clock update and the
        // preemption check are needed only if it is waiting in the queue.
        if (!task_on_cpu(rq, p)) {
            update_rq_clock(rq);
            check_preempt_curr(rq, p, wake_flags);
        }
        // Resetting the state under the queue's lock cancels a sleep in progress: __schedule reads
        // the state under the same lock and then keeps the task queued.
        ttwu_do_wakeup(p);
        ret = 1;
    }
    __task_rq_unlock(rq, &rf);
    return ret;
}

// Runs this CPU's queued remote wake-ups.
void sched_ttwu_pending(void *arg)
{
    rq *rq = this_rq();
    // The whole list is detached in one atomic step. A task added afterwards finds the list empty
    // and sends a new interrupt.
    llist_node *llist = llist_del_all(&rq->wake_list);
    task_struct *p, *t;
    rq_flags rf;

    if (!llist)
        return;
    rq_lock_irqsave(rq, &rf);
    update_rq_clock(rq);
    llist_for_each_entry_safe(p, t, llist, wake_entry) {
        // A task handed over while switching out should be off the CPU by now, because interrupts
        // stay disabled until finish_task_switch has cleared on_cpu.
        if (WARN_ON_ONCE(p->on_cpu))
            while (smp_load_acquire(&p->on_cpu))
                cpu_relax();
        if (WARN_ON_ONCE(task_cpu(p) != (unsigned int)cpu_of(rq)))
            set_task_cpu(p, cpu_of(rq));
        ttwu_do_activate(rq, p, p->sched_remote_wakeup ? WF_MIGRATED : 0, &rf);
    }
    // Cleared only after the tasks have been queued. idle_cpu tests nr_running and then this flag,
    // and clearing it sooner would let a CPU with work on its way pass for idle.
    WRITE_ONCE(rq->ttwu_pending, 0);
    rq_unlock_irqrestore(rq, &rf);
}

// The reschedule interrupt: queued wake-ups first; the reschedule itself
// happens at the next scheduling point.
void scheduler_ipi(void)
{
    fold_need_resched();
    if (!llist_empty(&this_rq()->wake_list))
        sched_ttwu_pending(nullptr);
}

static void __ttwu_queue_wakelist(task_struct *p, int cpu, int wake_flags)
{
    rq *rq = cpu_rq(cpu);
    // The wake flags do not travel with the list entry, so the one that matters later is kept in
    // the task and turned back into WF_MIGRATED by sched_ttwu_pending.
    p->sched_remote_wakeup = !!(wake_flags & WF_MIGRATED);
    WRITE_ONCE(rq->ttwu_pending, 1);
    // the reschedule interrupt runs the target's queued wake-ups
    if (llist_add(&p->wake_entry, &rq->wake_list))
        smp_send_reschedule(cpu);
}

// Decides whether the target CPU should do the queueing itself. CPUs that are not active or not
// allowed for p are refused, and the caller then takes the ordinary path.
static bool ttwu_queue_cond(task_struct *p, int cpu)
{
    if (!cpumask_test_cpu(cpu, cpu_active_mask))
        return false;
    if (!cpumask_test_cpu(cpu, p->cpus_ptr))
        return false;
    // Without a shared cache, taking the remote lock and touching its queue would drag cache lines
    // across; an interrupt is the cheaper way.
    if (!cpus_share_cache(smp_processor_id(), cpu))
        return true;
    if (cpu == (int)smp_processor_id())
        return false;
    // the task is still switching out on its own CPU, which has nothing
    // else to run: let that CPU finish the wake-up
    if (!cpu_rq(cpu)->nr_running)
        return true;
    return false;
}

static bool ttwu_queue_wakelist(task_struct *p, int cpu, int wake_flags)
{
    if (sched_feat(TTWU_QUEUE) && ttwu_queue_cond(p, cpu)) {
        __ttwu_queue_wakelist(p, cpu, wake_flags);
        return true;
    }
    return false;
}

static void ttwu_queue(task_struct *p, int cpu, int wake_flags)
{
    rq *rq = cpu_rq(cpu);
    rq_flags rf;
    if (ttwu_queue_wakelist(p, cpu, wake_flags))
        return;
    rq_lock(rq, &rf);
    update_rq_clock(rq);
    ttwu_do_activate(rq, p, wake_flags, &rf);
    rq_unlock(rq, &rf);
}

// Wakes p if its state matches the mask; returns 1 if it did and 0 if there was nothing to do.
// From cheap to costly it tries: p is current, p is still queued, p is still switching out and can
// be left to its CPU, and last a full placement. pi_lock makes competing wakers take turns, and
// the later one finds a state that no longer matches.
int try_to_wake_up(task_struct *p, unsigned int state, int wake_flags)
{
    unsigned long flags;
    int cpu, success = 0;

    wake_flags |= WF_TTWU;
    if (p == current) {
        // waking oneself between setting the state and scheduling: the
        // task is still queued and running
        if (!(READ_ONCE(p->__state) & state))
            return 0;
        ttwu_do_wakeup(p);
        return 1;
    }

    spin_lock_irqsave(&p->pi_lock, flags);
    // The caller has just made the awaited condition true. The full fence orders that write before
    // the read of __state; otherwise p could miss the condition while this CPU misses that p is
    // going to sleep.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (!(READ_ONCE(p->__state) & state))
        goto unlock;
    success = 1;

    // on_rq must be read after __state. A stale 0 here would send a task that is still queued down
    // the full path and queue it twice.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (READ_ONCE(p->on_rq) && ttwu_runnable(p, wake_flags))
        goto unlock;

    // In the same way on_cpu must be read after on_rq: the task leaves its queue first and its CPU
    // later, and a stale 0 would allow it to start elsewhere while its old stack is still in use.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    WRITE_ONCE(p->__state, TASK_WAKING);

    // still switching out on its CPU: hand the wake-up to that CPU
    if (smp_load_acquire(&p->on_cpu) && ttwu_queue_wakelist(p, task_cpu(p), wake_flags))
        goto unlock;
    // Waits until finish_task_switch releases on_cpu. The acquire pairs with that release, so
    // everything the old CPU wrote for the task is visible before it is placed elsewhere.
    while (smp_load_acquire(&p->on_cpu))
        cpu_relax();

    cpu = select_task_rq(p, p->wake_cpu, wake_flags | WF_TTWU);
    if (task_cpu(p) != (unsigned int)cpu) {
        // The wait for I/O was counted on the queue where p went to sleep, so it must be taken
        // back before set_task_cpu changes what task_rq(p) returns. ttwu_do_activate skips it for
        // migrated tasks.
        if (p->in_iowait)
            atomic_dec(&task_rq(p)->nr_iowait);
        wake_flags |= WF_MIGRATED;
        set_task_cpu(p, cpu);
    }
    ttwu_queue(p, cpu, wake_flags);
unlock:
    spin_unlock_irqrestore(&p->pi_lock, flags);
    return success;
}

int wake_up_process(task_struct *p) { return try_to_wake_up(p, TASK_NORMAL, 0); }
int wake_up_state(task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }

int default_wake_function(wait_queue_entry *curr, unsigned mode, int wake_flags, void *key)
{
    WARN_ON_ONCE(wake_flags & ~WF_SYNC);
    return try_to_wake_up((task_struct *)curr->private_, mode, wake_flags);
}

// ---- wake queues ----------------------------------------------------------------------

static bool __wake_q_add(wake_q_head *head, task_struct *task)
{
    wake_q_node *node = &task->wake_q;
    wake_q_node *expected = nullptr;
    if (!__atomic_compare_exchange_n(&node->next, &expected, WAKE_Q_TAIL, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_RELAXED))
        return false;
    *head->lastp = node;
    head->lastp = &node->next;
    return true;
}

// The queue holds its own reference on the task until wake_up_q has woken it, so the task cannot
// be freed in between.
void wake_q_add(wake_q_head *head, task_struct *task)
{
    if (__wake_q_add(head, task))
        get_task_struct(task);
}

// The caller gives its own reference away: the queue keeps it if the task was added, and it is
// dropped here if the task was already on a queue.
void wake_q_add_safe(wake_q_head *head, task_struct *task)
{
    if (!__wake_q_add(head, task))
        put_task_struct(task);
}

void wake_up_q(wake_q_head *head)
{
    wake_q_node *node = head->first;
    while (node != WAKE_Q_TAIL) {
        task_struct *task = container_of(node, task_struct, wake_q);
        // The successor is read before the link is cleared, because from then on another CPU may
        // put the task on a different queue. Clearing comes before the wake-up so that a later
        // wake-up request is not lost.
        node = node->next;
        WRITE_ONCE(task->wake_q.next, nullptr);
        wake_up_process(task);
        put_task_struct(task);
    }
}

// ---- waiting for a task to be off its CPU ---------------------------------------------

unsigned long wait_task_inactive(task_struct *p, unsigned int match_state)
{
    for (;;) {
        rq *rq = task_rq(p);
        // A first wait without locks, which avoids hammering the queue's lock while the task runs.
        // It gives up when the state stops matching, and its findings are checked again under the
        // lock.
        while (task_on_cpu(rq, p)) {
            if (!(READ_ONCE(p->__state) & match_state))
                return 0;
            cpu_relax();
        }
        rq_flags rf;
        rq = task_rq_lock(p, &rf);
        bool running = task_on_cpu(rq, p);
        bool queued = task_on_rq_queued(p);
        unsigned long ncsw = 0;
        // The switch count lets a caller call again and compare whether the task has run in
        // between. Setting the top bit keeps a match distinct from the failure value even if the
        // count is 0.
        if (READ_ONCE(p->__state) & match_state)
            ncsw = p->nvcsw | LONG_MIN;
        task_rq_unlock(rq, p, &rf);
        if (unlikely(!ncsw))
            return 0;
        if (unlikely(running)) {
            cpu_relax();
            continue;
        }
        if (unlikely(queued)) {
            // runnable but not running: let it go
            schedule_timeout_uninterruptible(1);
            continue;
        }
        return ncsw;
    }
}

// Runs func while p's scheduling state is held still. pi_lock alone is enough for a blocked task,
// since no wake-up can get through; otherwise the queue lock is added. func runs with interrupts
// off and must not sleep.
int task_call_func(task_struct *p, task_call_f func, void *arg)
{
    rq *rq = nullptr;
    rq_flags rf;
    int ret;

    spin_lock_irqsave(&p->pi_lock, rf.flags);
    unsigned int state = READ_ONCE(p->__state);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    // a task that is queued or running may change under us: hold its queue
    if (state == TASK_RUNNING || state == TASK_WAKING || p->on_rq)
        rq = __task_rq_lock(p, &rf);
    ret = func(p, arg);
    if (rq)
        __task_rq_unlock(rq, &rf);
    spin_unlock_irqrestore(&p->pi_lock, rf.flags);
    return ret;
}

void kick_process(task_struct *p)
{
    // No lock is held, so the answer can be out of date by the time the interrupt lands; it is a
    // nudge and no guarantee that p was interrupted.
    int cpu = task_cpu(p);
    if (cpu != (int)smp_processor_id() && task_curr(p))
        smp_send_reschedule(cpu);
}

void wake_up_if_idle(int cpu)
{
    rq *rq = cpu_rq(cpu);
    rq_flags rf;
    // A cheap look without the lock filters out busy CPUs. It is repeated under the lock because
    // the CPU may have picked a task meanwhile.
    if (!is_idle_task(READ_ONCE(rq->curr)))
        return;
    rq_lock_irqsave(rq, &rf);
    if (is_idle_task(rq->curr))
        resched_curr(rq);
    rq_unlock_irqrestore(rq, &rf);
}

void wake_up_nohz_cpu(int cpu)
{
    if (cpu != (int)smp_processor_id() && idle_cpu(cpu))
        smp_send_reschedule(cpu);
}

// ---- fork -----------------------------------------------------------------------------

void __sched_fork(unsigned long clone_flags, task_struct *p)
{
    // p begins as a copy of its parent, so the fields that describe the parent's place in queues,
    // trees and lists are reset; the copied links would point into structures that p is not part
    // of.
    p->on_rq = 0;
    // the weight is inherited (or set by the caller); the rest starts afresh
    load_weight load = p->se.load;
    memset(&p->se, 0, sizeof(p->se));
    p->se.load = load;
    INIT_LIST_HEAD(&p->se.group_link);
    memset(&p->rt, 0, sizeof(p->rt));
    INIT_LIST_HEAD(&p->rt.run_node);
    p->rt.time_slice = RR_TIMESLICE;
    memset(&p->dl, 0, sizeof(p->dl));
    init_dl_entity(&p->dl);
    p->pi_top_task = nullptr;
    plist_node_init(&p->pushable_tasks, MAX_PRIO);
    RB_CLEAR_NODE(&p->pushable_dl_tasks);
    p->preempt_notifiers.first = nullptr;
    p->wake_entry.next = nullptr;
    p->wake_q.next = nullptr;
    p->last_queued = 0;
    p->run_delay = 0;
    p->pcount = 0;
    p->nvcsw = p->nivcsw = 0;
    p->sched_contributes_to_load = 0;
    p->sched_remote_wakeup = 0;
    p->sched_migrated = 0;
    p->in_iowait = 0;
    p->migration_pending = nullptr;
    p->migration_disabled = 0;
}

int sched_fork(unsigned long clone_flags, task_struct *p)
{
    __sched_fork(clone_flags, p);
    // TASK_NEW matches no ordinary wake-up mask, so a stray wake-up cannot queue the half-built
    // task before wake_up_new_task does.
    p->__state = TASK_NEW;
    // normal_prio leaves out any priority the parent has only borrowed through inheritance, so a
    // temporary boost does not pass to the child.
    p->prio = current->normal_prio;

    if (unlikely(p->sched_reset_on_fork)) {
        // Real-time and deadline children drop to SCHED_NORMAL at nice 0. An ordinary child loses
        // only a negative nice value: -5 becomes 0, while 5 is kept.
        if (task_has_dl_policy(p) || task_has_rt_policy(p)) {
            p->policy = SCHED_NORMAL;
            p->static_prio = NICE_TO_PRIO(0);
            p->rt_priority = 0;
        } else if (PRIO_TO_NICE(p->static_prio) < 0) {
            p->static_prio = NICE_TO_PRIO(0);
        }
        p->prio = p->normal_prio = p->static_prio;
        // The weight was inherited, so it has to be worked out again from the new static_prio.
        set_load_weight(p, false);
        p->sched_reset_on_fork = 0;
    }

    // A deadline task can fork only with reset-on-fork, which has moved the child out of this
    // range above; without it the fork is refused.
    if (p->prio < MAX_DL_PRIO)
        return -EAGAIN;
    if (p->prio < MAX_RT_PRIO)
        p->sched_class = &rt_sched_class;
    else
        p->sched_class = &fair_sched_class;
    init_entity_runnable_average(&p->se);
    p->on_cpu = 0;
    return 0;
}

// After the task is set up: its CPU and its class's fork step.
void sched_post_fork(task_struct *p)
{
    unsigned long flags;
    spin_lock_irqsave(&p->pi_lock, flags);
    // The bare setter is used because nothing has migrated yet. The class's fork step comes
    // second, since it may need to know the queue.
    __set_task_cpu(p, smp_processor_id());
    if (p->sched_class->task_fork)
        p->sched_class->task_fork(p);
    spin_unlock_irqrestore(&p->pi_lock, flags);
}

void sched_cancel_fork(task_struct *p) {}

void wake_up_new_task(task_struct *p)
{
    rq_flags rf;
    spin_lock_irqsave(&p->pi_lock, rf.flags);
    // Set under pi_lock before the task is queued. Wakers that get in now find TASK_RUNNING, which
    // their masks do not match, and leave the first queueing to this function.
    WRITE_ONCE(p->__state, TASK_RUNNING);
    p->recent_used_cpu = task_cpu(p);
    // The CPU is chosen again here, since the load may have shifted and the mask changed since
    // sched_post_fork.
    __set_task_cpu(p, select_task_rq(p, task_cpu(p), WF_FORK));
    rq *rq = __task_rq_lock(p, &rf);
    update_rq_clock(rq);
    post_init_entity_util_avg(p);
    activate_task(rq, p, ENQUEUE_NOCLOCK);
    check_preempt_curr(rq, p, WF_FORK);
    if (p->sched_class->task_woken) {
        rq_unpin_lock(rq, &rf);
        p->sched_class->task_woken(rq, p);
        rq_repin_lock(rq, &rf);
    }
    __task_rq_unlock(rq, &rf);
    spin_unlock_irqrestore(&p->pi_lock, rf.flags);
}

// ---- the tick -------------------------------------------------------------------------

void scheduler_tick(void)
{
    int cpu = smp_processor_id();
    rq *rq = cpu_rq(cpu);
    task_struct *curr = rq->curr;
    rq_flags rf;

    rq_lock(rq, &rf);
    update_rq_clock(rq);
    curr->sched_class->task_tick(rq, curr, 0);
    if (test_tsk_need_resched(curr)) {
        // Keeps the time of the first tick that found a reschedule pending; __schedule resets both
        // this and the counter, so they measure how long a request has gone unanswered.
        if (!rq->last_seen_need_resched_ns)
            rq->last_seen_need_resched_ns = rq_clock(rq);
        rq->ticks_without_resched++;
    }
    calc_global_load_tick(rq);
    rq_unlock(rq, &rf);

    rq->idle_balance = idle_cpu(cpu);
    trigger_load_balance(rq);
}

// ---- the switch -----------------------------------------------------------------------

static void schedule_debug(task_struct *prev)
{
    // The marker sits at the far end of the stack, where an overflow would overwrite it. Memory
    // beyond it may be damaged too, so the kernel stops here.
    if (*end_of_stack(prev) != STACK_END_MAGIC)
        panic("corrupted stack end detected inside scheduler\n");
    // Nothing may be holding off preemption on entry. After the report the count is forced to 0 so
    // that the next task does not start with a wrong one.
    if (unlikely(preempt_count() & ~(int)0)) {
        __schedule_bug(prev);
        preempt_count_set(0);
    }
}

void __schedule_bug(task_struct *prev)
{
    if (oops_in_progress)
        return;
    pr_err("BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid, preempt_count());
    check_panic_on_warn("scheduling while atomic");
    dump_stack();
    add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

static void fire_sched_out_preempt_notifiers(task_struct *curr, task_struct *next)
{
    hlist_node *n;
    for (n = curr->preempt_notifiers.first; n; n = n->next) {
        preempt_notifier *notifier = hlist_entry(n, preempt_notifier, link);
        notifier->ops->sched_out(notifier, next);
    }
}

static void fire_sched_in_preempt_notifiers(task_struct *curr)
{
    hlist_node *n;
    for (n = curr->preempt_notifiers.first; n; n = n->next) {
        preempt_notifier *notifier = hlist_entry(n, preempt_notifier, link);
        notifier->ops->sched_in(notifier, smp_processor_id());
    }
}

// Counts users so that switches skip the notifier lists altogether while nobody needs them.
// preempt_notifier_inc has to come before registering.
static int preempt_notifier_users;

void preempt_notifier_inc(void) { __atomic_fetch_add(&preempt_notifier_users, 1, __ATOMIC_RELAXED); }
void preempt_notifier_dec(void) { __atomic_fetch_sub(&preempt_notifier_users, 1, __ATOMIC_RELAXED); }

void preempt_notifier_register(preempt_notifier *notifier)
{
    if (!READ_ONCE(preempt_notifier_users))
        WARN(1, "registering preempt_notifier while notifiers disabled\n");
    hlist_add_head(&notifier->link, &current->preempt_notifiers);
}

void preempt_notifier_unregister(preempt_notifier *notifier) { hlist_del_init(&notifier->link); }

// The last step of a switch, on the incoming task's stack: lets prev run
// elsewhere, drops the run-queue lock, and buries prev if it died.
static rq *finish_task_switch(task_struct *prev) __no_thread_safety_analysis // releases the lock taken on prev's stack
{
    // Looked up afresh, because the incoming task may last have run on another CPU and its old
    // local variables would name that CPU's queue.
    rq *rq = this_rq();
    mm_struct *mm = (mm_struct *)rq->prev_mm;

    if (WARN_ONCE(preempt_count() != 0, "corrupted preempt_count: %s/%d/0x%x\n", current->comm,
                  current->pid, preempt_count()))
        preempt_count_set(0);
    rq->prev_mm = nullptr;
    // The state must be read before on_cpu is cleared. After that prev may be woken, run elsewhere
    // and die there, and a late TASK_DEAD reading would drop its references twice.
    unsigned int prev_state = READ_ONCE(prev->__state);
    // From this store on another CPU may run prev. The release makes all earlier writes, its saved
    // context included, visible to the acquiring load in try_to_wake_up.
    smp_store_release(&prev->on_cpu, 0);
    __balance_callbacks(rq);
    raw_spin_rq_unlock(rq);
    local_irq_enable();
    if (READ_ONCE(preempt_notifier_users))
        fire_sched_in_preempt_notifiers(current);
    // the reference a kernel thread held on the address space it borrowed
    mmdrop_lazy_tlb(mm);
    // A dead task cannot free the stack it is running on, so its successor gives up the stack and
    // the task reference for it.
    if (unlikely(prev_state == TASK_DEAD)) {
        if (prev->sched_class->task_dead)
            prev->sched_class->task_dead(prev);
        put_task_stack(prev);
        put_task_struct_rcu_user(prev);
    }
    return rq;
}

// Does for a task on its first run what context_switch does for one that resumes: without it the
// run-queue lock would stay held and interrupts disabled.
extern "C" void schedule_tail(task_struct *prev) { finish_task_switch(prev); }

static rq *context_switch(rq *rq, task_struct *prev, task_struct *next, rq_flags *rf)
    __no_thread_safety_analysis // the lock travels with the switch
{
    if (READ_ONCE(preempt_notifier_users))
        fire_sched_out_preempt_notifiers(prev, next);
    // Set before the switch, so that nobody who sees next leave the queue can take it for a task
    // that is off the CPU.
    WRITE_ONCE(next->on_cpu, 1);

    if (!next->mm) {
        // a kernel thread borrows the previous address space (lazy TLB),
        // with a reference of its own, or takes over the one prev held
        next->active_mm = prev->active_mm;
        if (prev->mm)
            mmgrab_lazy_tlb(prev->active_mm);
        else
            prev->active_mm = nullptr;
    } else {
        // each address space runs under its own ASID: a table loaded
        // without one would share TLB entries with every other
        if (next->mm != prev->active_mm)
            check_and_switch_context(next->mm);
        if (!prev->mm) {
            // The borrowed reference is only parked here. Dropping the last one may tear down the
            // address space, which is no work for a section under the run-queue lock, so
            // finish_task_switch does it.
            rq->prev_mm = prev->active_mm;
            prev->active_mm = nullptr;
        }
    }
    next->active_mm = next->mm ? next->mm : next->active_mm;

    rq->clock_update_flags &= ~(RQCF_ACT_SKIP | RQCF_REQ_SKIP);
    rq_unpin_lock(rq, rf);
    // This returns when the calling task is switched back in, perhaps much later and on another
    // CPU. The returned prev is the task that ran just before, which need not be the next chosen
    // above.
    prev = __switch_to(prev, next);
    return finish_task_switch(prev);
}

static task_struct *pick_next_task(rq *rq, task_struct *prev, rq_flags *rf)
{
    const sched_class *cls;
    task_struct *p;

    // If every runnable task is a fair one, the class walk is skipped. With nr_running 3 and
    // h_nr_running 3 this path is taken; one real-time task more makes it 4 against 3.
    if (likely(!sched_class_above(prev->sched_class, &fair_sched_class) &&
               rq->nr_running == rq->cfs.h_nr_running)) {
        p = pick_next_task_fair(rq, prev, rf);
        if (unlikely(p == RETRY_TASK))
            goto restart;
        if (!p) {
            put_prev_task(rq, prev);
            p = idle_sched_class.pick_next_task(rq);
        }
        return p;
    }
restart:
    // let the classes from prev's down pull in work before picking
    for_each_class(cls) {
        if (sched_class_above(cls, prev->sched_class))
            continue;
        if (cls == &idle_sched_class)
            break;
        if (cls->balance && cls->balance(rq, prev, rf))
            break;
    }
    // prev goes back to its class only after balancing, and before the pick, so that it can
    // compete with the others.
    put_prev_task(rq, prev);
    for_each_class(cls) {
        p = cls->pick_next_task(rq);
        if (p)
            return p;
    }
    BUG();
}

bool signal_pending_state(unsigned int state, task_struct *p)
{
    // Uninterruptible sleeps without TASK_WAKEKILL are not ended by signals, so the thread flags
    // need not be read.
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
        return false;
    // a notification (such as a stop request to a kernel thread) ends
    // interruptible sleeps like a signal does
    unsigned long flags = __atomic_load_n(&p->thread_info.flags, __ATOMIC_RELAXED);
    if (!(flags & ((1UL << TIF_SIGPENDING) | (1UL << TIF_NOTIFY_SIGNAL))))
        return false;
    // An interruptible sleep ends on anything pending, a killable one only on a fatal signal.
    return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

// Takes the current task off its queue if it is going to sleep, picks the next and switches.
// sched_mode is 0 for a voluntary call and 1 for a preemption point. Interrupts must be enabled on
// entry, since they are enabled unconditionally on the way out.
static void __sched __schedule(unsigned int sched_mode) __no_thread_safety_analysis // lock handed over in the switch
{
    int cpu = smp_processor_id();
    rq *rq = cpu_rq(cpu);
    task_struct *prev = rq->curr, *next;
    unsigned long *switch_count;
    unsigned int prev_state;
    rq_flags rf;

    schedule_debug(prev);
    rq->sched_count++;
    if (sched_feat(HRTICK) || sched_feat(HRTICK_DL))
        hrtick_clear(rq);

    local_irq_disable();
    rcu_note_context_switch(!!sched_mode);
    rcu_tasks_trace_qs(prev);
    rq_lock(rq, &rf);
    // The full fence orders the task's earlier store of its sleep state before the test for
    // signals below. Without it a signaller could miss the sleep state while the task misses the
    // signal, and the task would sleep on.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);

    // The shift turns a skip request made by check_preempt_curr into an acting skip, which
    // update_rq_clock honours once; the flag is cleared again before the lock is released.
    rq->clock_update_flags <<= 1;
    update_rq_clock(rq);

    switch_count = &prev->nivcsw;
    prev_state = READ_ONCE(prev->__state);
    // A task preempted after setting its state but before testing its condition must stay queued,
    // or nobody might wake it. Only a voluntary call therefore acts on the state.
    if (!sched_mode && prev_state) {
        if (signal_pending_state(prev_state, prev)) {
            WRITE_ONCE(prev->__state, TASK_RUNNING);
        } else {
            // Only plain uninterruptible sleep counts towards load; with TASK_NOLOAD or
            // TASK_FROZEN also set the comparison fails. It is stored in the task because the
            // waker needs it after __state has changed.
            prev->sched_contributes_to_load =
                (prev_state & (TASK_UNINTERRUPTIBLE | TASK_NOLOAD | TASK_FROZEN)) == TASK_UNINTERRUPTIBLE;
            if (prev->sched_contributes_to_load)
                rq->nr_uninterruptible++;
            deactivate_task(rq, prev, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK);
            if (prev->in_iowait)
                atomic_inc(&rq->nr_iowait);
        }
        switch_count = &prev->nvcsw;
    }

    next = pick_next_task(rq, prev, &rf);
    clear_tsk_need_resched(prev);
    // The bit is inverted, so 1 means that no reschedule is wanted. It is reset together with the
    // flag, or __cond_resched would go on calling in here.
    WRITE_ONCE(current->thread_info.need_resched_inv, 1);
    rq->last_seen_need_resched_ns = 0;
    rq->ticks_without_resched = 0;

    if (likely(prev != next)) {
        rq->curr = next;
        rq->nr_switches++;
        ++*switch_count;
        if (!is_idle_task(next))
            next->pcount++;
        else
            rq->sched_goidle++;
        rq = context_switch(rq, prev, next, &rf);
    } else {
        rq->clock_update_flags &= ~(RQCF_ACT_SKIP | RQCF_REQ_SKIP);
        rq_unpin_lock(rq, &rf);
        __balance_callbacks(rq);
        raw_spin_rq_unlock(rq);
        local_irq_enable();
    }
}

static void sched_submit_work(task_struct *tsk)
{
    unsigned int task_flags = tsk->flags;
    if (task_flags & PF_WQ_WORKER)
        wq_worker_sleeping(tsk);
    WARN_ONCE(READ_ONCE(tsk->__state) & TASK_RTLOCK_WAIT, "current->__state & TASK_RTLOCK_WAIT");
    // FIXME: plugged block I/O is flushed here once the block layer exists.
}

static void sched_update_worker(task_struct *tsk)
{
    if (tsk->flags & PF_WQ_WORKER)
        wq_worker_running(tsk);
}

void __sched schedule(void)
{
    task_struct *tsk = current;
    if (READ_ONCE(tsk->__state))
        sched_submit_work(tsk);
    // A request can arrive after the next task was picked and would otherwise wait for the
    // following scheduling point, so it is tested again once the task is back.
    do {
        __schedule(0);
    } while (need_resched());
    sched_update_worker(tsk);
}

void __sched schedule_preempt_disabled(void) { schedule(); }

// For the idle task, which must stay runnable. It leaves out the worker hooks of schedule(), as
// they matter only to tasks about to block.
void __sched schedule_idle(void)
{
    WARN_ON_ONCE(current->__state);
    do {
        __schedule(0);
    } while (need_resched());
}

int __sched __cond_resched(void)
{
    // One load tests two things: the preemption word is 0 only if the count is 0 and the inverted
    // bit says that a reschedule is wanted. With interrupts disabled nothing is done, because
    // __schedule would enable them.
    if (READ_ONCE(current->thread_info.preempt) == 0 && !irqs_disabled()) {
        do {
            __schedule(1);
        } while (need_resched());
        return 1;
    }
    // a task that reschedules nowhere still passes through a quiescent state
    rcu_all_qs();
    return 0;
}

// Drops a lock around a voluntary rescheduling point; 1 when it was dropped.
template <typename Lock>
static int cond_resched_dropping(Lock *lock, void (*unlock)(Lock *), void (*relock)(Lock *))
{
    if (READ_ONCE(current->thread_info.preempt) != 0)
        return 0;
    // The lock is really released here, so after a result of 1 the caller must check again
    // whatever it relied on.
    unlock(lock);
    if (!__cond_resched())
        cpu_relax();
    relock(lock);
    return 1;
}

int __cond_resched_lock(spinlock *lock) { return cond_resched_dropping(lock, spin_unlock, spin_lock); }
int __cond_resched_rwlock_read(rwlock *lock) { return cond_resched_dropping(lock, read_unlock, read_lock); }
int __cond_resched_rwlock_write(rwlock *lock) { return cond_resched_dropping(lock, write_unlock, write_lock); }

void do_sched_yield(void)
{
    rq_flags rf;
    rq *rq = this_rq();
    rq_lock_irq(rq, &rf);
    rq->yld_count++;
    if (current->sched_class->yield_task)
        current->sched_class->yield_task(rq);
    rq_unlock_irq(rq, &rf);
    schedule();
}

void __sched yield(void)
{
    set_current_state(TASK_RUNNING);
    do_sched_yield();
}

int __sched yield_to(task_struct *p, bool preempt)
{
    task_struct *curr = current;
    rq *rq, *p_rq;
    unsigned long flags;
    int yielded = 0;

    local_irq_save(flags);
    rq = this_rq();
again:
    p_rq = task_rq(p);
    // If each queue holds a single task, there is nobody to give way to on either side.
    if (rq->nr_running == 1 && p_rq->nr_running == 1) {
        local_irq_restore(flags);
        return -ESRCH;
    }
    double_rq_lock(rq, p_rq);
    // p was looked up without a lock and may have moved before both were held; the locks then
    // belong to the wrong queue and the search starts over.
    if (task_rq(p) != p_rq) {
        double_rq_unlock(rq, p_rq);
        goto again;
    }
    if (curr->sched_class->yield_to_task && curr->sched_class == p->sched_class &&
        !task_on_cpu(p_rq, p) && task_is_running(p)) {
        yielded = curr->sched_class->yield_to_task(rq, p);
        if (yielded) {
            rq->yld_count++;
            // Giving up this CPU does not make another one choose p, so a remote queue is asked to
            // reschedule as well.
            if (preempt && rq != p_rq)
                resched_curr(p_rq);
        }
    }
    double_rq_unlock(rq, p_rq);
    local_irq_restore(flags);
    if (yielded > 0)
        schedule();
    return yielded;
}

int io_schedule_prepare(void)
{
    // The old value is handed back as a token for io_schedule_finish, so that nested use does not
    // clear the mark of an outer section.
    int old_iowait = current->in_iowait;
    current->in_iowait = 1;
    // FIXME: the task's plugged block I/O is flushed here with the block layer.
    return old_iowait;
}

void io_schedule_finish(int token) { current->in_iowait = token; }

void __sched io_schedule(void)
{
    int token = io_schedule_prepare();
    schedule();
    io_schedule_finish(token);
}

// The last schedule of a dying task: never returns.
void __noreturn do_task_dead(void)
{
    set_special_state(TASK_DEAD);
    current->flags |= PF_NOFREEZE;
    // Calls __schedule directly, since a dying task needs no worker hooks. TASK_DEAD takes it off
    // its queue for good, and finish_task_switch on the next task's stack drops what it leaves.
    __schedule(0);
    BUG();
    for (;;)
        cpu_relax();
}

bool in_sched_functions(unsigned long addr)
{
    return in_lock_functions(addr) ||
           (addr >= (unsigned long)__sched_text_start && addr < (unsigned long)__sched_text_end);
}

// ---- run-queue queries ----------------------------------------------------------------

int idle_cpu(int cpu)
{
    rq *rq = cpu_rq(cpu);
    if (rq->curr != rq->idle)
        return 0;
    if (rq->nr_running)
        return 0;
    // Wake-ups on their way are not in nr_running yet, so the CPU is already spoken for.
    if (rq->ttwu_pending)
        return 0;
    return 1;
}

int available_idle_cpu(int cpu) { return idle_cpu(cpu); }
task_struct *idle_task(int cpu) { return cpu_rq(cpu)->idle; }
task_struct *cpu_curr_snapshot(int cpu)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return READ_ONCE(cpu_curr(cpu));
}

unsigned int nr_running(void)
{
    unsigned int sum = 0;
    int i;
    for_each_online_cpu(i)
        sum += cpu_rq(i)->nr_running;
    return sum;
}

bool single_task_running(void) { return raw_rq()->nr_running == 1; }

unsigned long long nr_context_switches_cpu(int cpu) { return cpu_rq(cpu)->nr_switches; }

unsigned long long nr_context_switches(void)
{
    unsigned long long sum = 0;
    int i;
    // Goes over possible CPUs, so that switches made on a CPU that has since gone offline stay in
    // the total and it does not drop.
    for_each_possible_cpu(i)
        sum += cpu_rq(i)->nr_switches;
    return sum;
}

// Total CPU time of p, including its current run.
unsigned long long task_sched_runtime(task_struct *p)
{
    rq_flags rf;
    rq *rq = task_rq_lock(p, &rf);
    // Only a task on the CPU has time not yet added to its sum, so its class is made to bring the
    // account up to date first.
    if (task_current(rq, p) && task_on_rq_queued(p)) {
        update_rq_clock(rq);
        p->sched_class->update_curr(rq);
    }
    unsigned long long ns = p->se.sum_exec_runtime;
    task_rq_unlock(rq, p, &rf);
    return ns;
}

// Whether rq's CPU may run without its periodic tick: not with deadline
// tasks, not with several round-robin tasks, always with a FIFO task, and
// not with several fair tasks.
bool sched_can_stop_tick(rq *rq)
{
    if (rq->dl.dl_nr_running)
        return false;
    // Round-robin tasks need the tick to share the CPU among themselves, but a single one has no
    // partner to take turns with.
    if (rq->rt.rr_nr_running)
        return rq->rt.rr_nr_running == 1;
    if (rq->rt.rt_nr_running - rq->rt.rr_nr_running)
        return true;
    return rq->cfs.nr_running <= 1;
}

// The CPU that should take a new timer. FIXME: timers move off idle CPUs
// once tickless idle exists; until then the calling CPU takes them.
int get_nohz_timer_target(void) { return smp_processor_id(); }


unsigned int nr_iowait_cpu(int cpu) { return atomic_read(&cpu_rq(cpu)->nr_iowait); }

unsigned int nr_iowait(void)
{
    unsigned int sum = 0;
    int i;
    for_each_possible_cpu(i)
        sum += nr_iowait_cpu(i);
    return sum;
}

unsigned long get_wchan(task_struct *p)
{
    unsigned long ip = 0;
    unsigned long flags;
    if (!p || p == current)
        return 0;
    spin_lock_irqsave(&p->pi_lock, flags);
    unsigned int state = READ_ONCE(p->__state);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    // The stack can be walked only while the task stays blocked. pi_lock keeps wakers out, and a
    // task that is running, waking or queued yields 0.
    if (state != TASK_RUNNING && state != TASK_WAKING && !p->on_rq)
        ip = __get_wchan(p);
    spin_unlock_irqrestore(&p->pi_lock, flags);
    return ip;
}

// ---- diagnostics ----------------------------------------------------------------------

static const char task_state_letters[] = "RSDTtXZPI";

static char task_state_to_char(task_struct *p)
{
    unsigned int state = READ_ONCE(p->__state) | (unsigned int)p->exit_state;
    unsigned int report = state & (TASK_REPORT_MAX - 1);
    // TASK_IDLE is made up of several bits and would come out as an ordinary uninterruptible sleep
    // below, so it is tested for first.
    if (state == TASK_IDLE)
        return 'I';
    if (!report)
        return 'R';
    // The highest set bit selects the letter: report 1 gives fls 1 and 'S', 2 gives 'D', 4 gives 3
    // and 'T'.
    return task_state_letters[fls(report)];
}

void sched_show_task(task_struct *p)
{
    pr_info("task:%-15.15s state:%c", p->comm, task_state_to_char(p));
    pr_cont(" stack:%-5lu pid:%-5d ppid:%-6d flags:0x%08x\n", 0UL, p->pid,
            p->real_parent ? p->real_parent->pid : 0, p->flags);
    // A task on another CPU is changing its stack all the time and its saved registers are old, so
    // no trace is printed for it.
    if (p != current && !task_on_cpu(task_rq(p), p))
        show_stack(p, nullptr, KERN_INFO);
}

void show_state_filter(unsigned int state_filter)
{
    task_struct *g, *p;
    rcu_read_lock();
    for_each_process_thread(g, p) {
        // A filter of 0 shows every task.
        if (!state_filter || (READ_ONCE(p->__state) & state_filter))
            sched_show_task(p);
    }
    rcu_read_unlock();
}

void dump_cpu_task(int cpu)
{
    pr_info("Task dump for CPU %d:\n", cpu);
    sched_show_task(cpu_curr(cpu));
}

// ---- start-up -------------------------------------------------------------------------

// The scheduler and process fields of the initial task, which is built
// statically.
void init_task_sched_fields(task_struct *p)
{
    spin_lock_init(&p->pi_lock);
    INIT_LIST_HEAD(&p->children);
    INIT_LIST_HEAD(&p->sibling);
    INIT_LIST_HEAD(&p->tasks);
    p->real_parent = p->parent = p->group_leader = p;
    p->thread_pid = &init_struct_pid;
    refcount_set(&p->usage, 2);
    refcount_set(&p->rcu_users, 2);
    refcount_set(&p->stack_refcount, 1);
    p->prio = p->static_prio = p->normal_prio = DEFAULT_PRIO;
    p->policy = SCHED_NORMAL;
    p->sched_class = &fair_sched_class;
    cpumask_setall(&p->cpus_mask);
    p->cpus_ptr = &p->cpus_mask;
    p->nr_cpus_allowed = NR_CPUS;
    p->active_mm = &init_mm;
    p->thread_info.need_resched_inv = 1;
    // the real-time and deadline links and the timer slack forks copy
    INIT_LIST_HEAD(&p->rt.run_node);
    init_dl_entity(&p->dl);
    plist_node_init(&p->pushable_tasks, MAX_PRIO);
    RB_CLEAR_NODE(&p->pushable_dl_tasks);
    p->timer_slack_ns = p->default_timer_slack_ns = 50000;
}


// Turns a task into the idle task of a CPU and makes it that queue's current one. It is bound to
// this one CPU and marked as a per-CPU kernel thread, which is_cpu_allowed accepts while the CPU
// is not yet active.
void init_idle(task_struct *idle, int cpu)
{
    rq *rq = cpu_rq(cpu);
    unsigned long flags;

    __sched_fork(0, idle);
    spin_lock_irqsave(&idle->pi_lock, flags);
    raw_spin_rq_lock(rq);
    idle->__state = TASK_RUNNING;
    idle->se.exec_start = sched_clock();
    idle->flags |= PF_IDLE | PF_KTHREAD | PF_NO_SETAFFINITY;
    kthread_set_per_cpu(idle, cpu);
    cpumask_copy(&idle->cpus_mask, cpumask_of(cpu));
    idle->cpus_ptr = &idle->cpus_mask;
    idle->nr_cpus_allowed = 1;
    __set_task_cpu(idle, cpu);
    rq->idle = idle;
    rq->curr = idle;
    // Marked as queued but never handed to a class's enqueue, so nr_running does not include it;
    // idle_cpu depends on 0 meaning that nothing else is there.
    idle->on_rq = TASK_ON_RQ_QUEUED;
    idle->on_cpu = 1;
    raw_spin_rq_unlock(rq);
    spin_unlock_irqrestore(&idle->pi_lock, flags);

    idle->thread_info.preempt_count = 0;
    idle->thread_info.need_resched_inv = 1;
    idle->sched_class = &idle_sched_class;
    snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

// Prepares the queue of every possible CPU, then makes the calling task the boot CPU's idle task.
// The root domain is set up first because each queue is attached to it in the loop.
void __init sched_init(void)
{
    int i;

    // every run queue starts with the global real-time budget
    init_rt_bandwidth_defaults();
    init_defrootdomain();

    for_each_possible_cpu(i) {
        rq *rq = cpu_rq(i);
        spin_lock_init(&rq->__lock);
        rq->nr_running = 0;
        rq->calc_load_active = 0;
        rq->calc_load_update = jiffies + LOAD_FREQ;
        init_cfs_rq(&rq->cfs);
        rq->cfs.owner_rq = rq;
        init_rt_rq(&rq->rt);
        init_dl_rq(&rq->dl);
        INIT_LIST_HEAD(&rq->leaf_cfs_rq_list);
        rq->tmp_alone_branch = &rq->leaf_cfs_rq_list;
        rq->sd = nullptr;
        rq->rd = nullptr;
        rq->cpu_capacity = SCHED_CAPACITY_SCALE;
        // Every queue starts with the push sentinel, which stays until the CPU has come up; only
        // the boot CPU loses it below.
        rq->balance_callback = &balance_push_callback;
        rq->active_balance = 0;
        rq->next_balance = jiffies;
        rq->push_cpu = 0;
        rq->cpu = i;
        rq->online = 0;
        rq->idle_since = 0;
        // Starts at the very cap that ttwu_do_activate applies, twice max_idle_balance_cost, so a
        // new CPU counts as idle for long until real periods bring the average down.
        rq->avg_idle = 2 * sysctl_sched_migration_cost;
        rq->wake_stamp = jiffies;
        rq->wake_avg_idle = rq->avg_idle;
        rq->max_idle_balance_cost = sysctl_sched_migration_cost;
        INIT_LIST_HEAD(&rq->cfs_tasks);
        rq_attach_root(rq, &def_root_domain);
        rcuwait_init(&rq->hotplug_wait);
        hrtimer_init(&rq->hrtick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
        rq->hrtick_timer.function = hrtick;
        INIT_CSD(&rq->hrtick_csd, __hrtick_start, rq);
        INIT_CSD(&rq->nohz_csd, nohz_csd_func, rq);
        init_llist_head(&rq->wake_list);
        atomic_set(&rq->nr_iowait, 0);
    }

    init_task_sched_fields(&init_task);
    // The weight has to be set before init_idle, because __sched_fork clears the scheduling entity
    // but carries its weight over.
    set_load_weight(&init_task, false);
    if (!set_kthread_struct(current))
        BUG();
    init_idle(current, smp_processor_id());
    // the boot CPU is online from the start: no hotplug push on it
    this_rq()->balance_callback = nullptr;
    init_sched_fair_class();
    // Set last, once the queues, the idle task and the fair class are ready.
    scheduler_running = 1;
}

void __init sched_init_smp(void)
{
    sched_init_numa(NUMA_NO_NODE);
    sched_init_domains(cpu_active_mask);
    // the first process leaves the boot CPU it was kept on
    // FIXME: the housekeeping CPUs of the domain type once CPU isolation exists
    if (set_cpus_allowed_ptr(current, cpu_possible_mask) < 0)
        BUG();
    // The flag kept user space from changing this task's affinity; with the full mask in place it
    // is no longer needed.
    current->flags &= ~PF_NO_SETAFFINITY;
    sched_init_granularity();
    init_sched_rt_class();
    init_sched_dl_class();
}

// ---- sysctl: kernel.sched_child_runs_first, sched_deadline_period_{max,min}_us ----
extern unsigned int sysctl_sched_child_runs_first; // fair.cpp
extern unsigned int sysctl_sched_dl_period_max;    // prio.cpp
extern unsigned int sysctl_sched_dl_period_min;

// The empty last entry marks the end of the table.
static ctl_table sched_fair_sysctls[] = {
    {.procname = "sched_child_runs_first", .data = &sysctl_sched_child_runs_first, .maxlen = sizeof(unsigned int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {},
};

// Each bound keeps the other one in view: the maximum never goes below the
// minimum, nor the minimum above the maximum.
static ctl_table sched_dl_sysctls[] = {
    {.procname = "sched_deadline_period_max_us", .data = &sysctl_sched_dl_period_max,
     .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = proc_douintvec_minmax,
     .extra1 = &sysctl_sched_dl_period_min},
    {.procname = "sched_deadline_period_min_us", .data = &sysctl_sched_dl_period_min,
     .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = proc_douintvec_minmax,
     .extra2 = &sysctl_sched_dl_period_max},
    {},
};

// Registered late in start-up, when the sysctl code these calls rely on is in place.
static int __init sched_sysctl_init(void)
{
    register_sysctl_init("kernel", sched_fair_sysctls);
    register_sysctl_init("kernel", sched_dl_sysctls);
    return 0;
}
late_initcall(sched_sysctl_init);
// ---- end sysctl ----
