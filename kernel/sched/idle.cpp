// The idle loop and the idle class: every CPU's idle task runs the loop
// when no other class has work, waiting for an interrupt between passes.
//
// Locking: the class operations run under the run-queue lock like every
// class's; the loop itself runs with no lock held.
#include "sched.h"
#include <ovrel/cpuhotplug.h>
#include <ovrel/init.h>
#include <ovrel/hrtimer.h>
#include <ovrel/interrupt.h>
#include <ovrel/irqflags.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate.h>
#include <ovrel/rcutree.h>
#include <ovrel/tick.h>
#include <asm/barrier.h>

// Context tracking tells RCU that an idle CPU is not reading shared data.
void ct_idle_enter(void);
void ct_idle_exit(void);

// While above 0, every CPU polls instead of waiting for an interrupt.
static int idle_force_poll;

void cpu_idle_poll_ctrl(bool enable)
{
    if (enable) {
        ++idle_force_poll;
    } else {
        --idle_force_poll;
        WARN_ON_ONCE(idle_force_poll < 0);
    }
}

static int __init cpu_idle_poll_setup(char *__unused)
{
    idle_force_poll = 1;
    return 1;
}
__setup("nohlt", cpu_idle_poll_setup);

static int __init cpu_idle_nopoll_setup(char *__unused)
{
    idle_force_poll = 0;
    return 1;
}
__setup("hlt", cpu_idle_nopoll_setup);

// The polling loop and the default wait live at the start of the idle text.
#define __cpuidle __section(".cpuidle.text")

int __cpuidle cpu_idle_poll(void)
{
    ct_idle_enter();
    local_irq_enable();
    while (!need_resched() && READ_ONCE(idle_force_poll))
        cpu_relax();
    ct_idle_exit();
    return 1;
}

void __cpuidle default_idle_call(void)
{
    if (need_resched()) {
        local_irq_enable();
        return;
    }
    ct_idle_enter();
    arch_cpu_idle();
    local_irq_disable();
    ct_idle_exit();
    local_irq_enable();
}

extern char __cpuidle_text_start[], __cpuidle_text_end[];

bool cpu_in_idle(unsigned long pc)
{
    return pc >= (unsigned long)__cpuidle_text_start && pc < (unsigned long)__cpuidle_text_end;
}

// The CPU-idle state this CPU is in, for the balancer; none without a
// CPU-idle driver.
void sched_idle_set_state(struct cpuidle_state *idle_state) {}

// Stops the tick for this idle period, or keeps it: without a governor
// the tick stops only after an idle period that a tick ended (the CPU
// keeps sleeping) or when it is already stopped.
static void idle_call_stop_or_retain_tick(bool stop_tick)
{
    if (stop_tick || tick_nohz_tick_stopped())
        tick_nohz_idle_stop_tick();
    else
        tick_nohz_idle_retain_tick();
}

// One idle period without a CPU-idle driver.
// FIXME: the governed entry (state selection, deepest state under a
// latency limit, suspend-to-idle) comes with a CPU-idle driver.
static void cpuidle_idle_call(bool got_tick)
{
    if (need_resched()) {
        local_irq_enable();
        return;
    }
    idle_call_stop_or_retain_tick(got_tick);
    default_idle_call();
    if (WARN_ON_ONCE(irqs_disabled()))
        local_irq_enable();
}

// One pass of the idle loop, ending in one call of schedule_idle.
static void do_idle(void)
{
    int cpu = smp_processor_id();

    nohz_run_idle_balance(cpu);
    tick_nohz_idle_enter();
    bool got_tick = false;
    while (!need_resched()) {
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        local_irq_disable();
        if (!cpu_online(cpu)) {
            tick_nohz_idle_stop_tick();
            cpuhp_report_idle_dead();
            arch_cpu_idle_dead();
        }
        // a group-thread wake-up that call_rcu deferred
        rcu_nocb_flush_deferred_wakeup();
        // polling keeps the tick, as does a broadcast wake-up already due
        if (READ_ONCE(idle_force_poll) || tick_check_broadcast_expired()) {
            tick_nohz_idle_restart_tick();
            cpu_idle_poll();
        } else {
            cpuidle_idle_call(got_tick);
        }
        got_tick = tick_nohz_idle_got_tick();
    }
    WRITE_ONCE(current->thread_info.need_resched_inv, 0);
    tick_nohz_idle_exit();
    smp_mb();
    // wake-ups queued for this CPU while it polled
    scheduler_ipi();
    schedule_idle();
}

void cpu_startup_entry(int state)
{
    current->flags |= PF_IDLE;
    cpuhp_online_idle((enum cpuhp_state)state);
    for (;;)
        do_idle();
}

// ---- idle injection -------------------------------------------------------------------

namespace {
struct idle_injection_timer {
    hrtimer timer;
    int done;
};
} // namespace

static enum hrtimer_restart idle_inject_timer_fn(hrtimer *timer)
{
    idle_injection_timer *it = container_of(timer, idle_injection_timer, timer);
    WRITE_ONCE(it->done, 1);
    // the injecting thread is the one the timer interrupted
    set_tsk_need_resched(current);
    WRITE_ONCE(current->thread_info.need_resched_inv, 0);
    return HRTIMER_NORESTART;
}

// Makes this CPU idle for duration_ns from a pinned real-time kernel thread.
// FIXME: the latency limit selects the CPU-idle state once a CPU-idle
// driver exists; until then the CPU waits for interrupts.
void play_idle_precise(u64 duration_ns, u64 latency_ns)
{
    idle_injection_timer it;
    WARN_ON_ONCE(current->policy != SCHED_FIFO);
    WARN_ON_ONCE(current->nr_cpus_allowed != 1);
    WARN_ON_ONCE(!(current->flags & PF_KTHREAD));
    WARN_ON_ONCE(!(current->flags & PF_NO_SETAFFINITY));
    WARN_ON_ONCE(!duration_ns);
    WARN_ON_ONCE(current->mm);

    current->flags |= PF_IDLE;
    it.done = 0;
    hrtimer_init(&it.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    it.timer.function = idle_inject_timer_fn;
    hrtimer_start(&it.timer, (ktime_t)duration_ns, HRTIMER_MODE_REL_PINNED_HARD);
    while (!READ_ONCE(it.done))
        do_idle();
    current->flags &= ~PF_IDLE;
}

// ---- the idle class -------------------------------------------------------------------

static int select_task_rq_idle(task_struct *p, int cpu, int flags) { return task_cpu(p); }

static int balance_idle(rq *rq, task_struct *prev, rq_flags *rf)
{
    WARN_ON_ONCE(1);
    return 1;
}

static void check_preempt_curr_idle(rq *rq, task_struct *p, int flags) { resched_curr(rq); }

static void put_prev_task_idle(rq *rq, task_struct *prev) {}

static void set_next_task_idle(rq *rq, task_struct *next, bool first)
{
    rq->sched_goidle++;
    pelt_mark_rq_idle(rq);
    if (!rq->idle_since)
        rq->idle_since = rq_clock(rq);
}

static task_struct *pick_task_idle(rq *rq) { return rq->idle; }

static task_struct *pick_next_task_idle(rq *rq)
{
    task_struct *next = rq->idle;
    set_next_task_idle(rq, next, true);
    return next;
}

static void dequeue_task_idle(rq *rq, task_struct *p, int flags) __no_thread_safety_analysis // drops and retakes the caller's lock
{
    raw_spin_rq_unlock(rq);
    local_irq_enable();
    pr_err("bad: scheduling from the idle thread!\n");
    dump_stack();
    local_irq_disable();
    raw_spin_rq_lock(rq);
}

static void task_tick_idle(rq *rq, task_struct *curr, int queued) {}

static void switched_to_idle(rq *rq, task_struct *p) { BUG(); }

static void prio_changed_idle(rq *rq, task_struct *p, int oldprio) { BUG(); }

static void update_curr_idle(rq *rq) {}

const sched_class idle_sched_class = {
    .enqueue_task = nullptr,
    .dequeue_task = dequeue_task_idle,
    .yield_task = nullptr,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_idle,
    .pick_next_task = pick_next_task_idle,
    .put_prev_task = put_prev_task_idle,
    .set_next_task = set_next_task_idle,
    .balance = balance_idle,
    .select_task_rq = select_task_rq_idle,
    .pick_task = pick_task_idle,
    .migrate_task_rq = nullptr,
    .task_woken = nullptr,
    .set_cpus_allowed = set_cpus_allowed_common,
    .rq_online = nullptr,
    .rq_offline = nullptr,
    .find_lock_rq = nullptr,
    .task_tick = task_tick_idle,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = nullptr,
    .switched_to = switched_to_idle,
    .prio_changed = prio_changed_idle,
    .get_rr_interval = nullptr,
    .update_curr = update_curr_idle,
    .task_change_group = nullptr,
};
