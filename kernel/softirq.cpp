// Softirqs and tasklets, and the hard-interrupt entry and exit accounting
// that decides when pending softirqs run.
#define pr_fmt(fmt) "softirq: " fmt
#include <ovrel/tick.h>
#include <ovrel/interrupt.h>
#include <ovrel/preempt.h>
#include <ovrel/percpu.h>
#include <ovrel/irqflags.h>
#include <ovrel/jiffies.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/bitops.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/init.h>
#include <ovrel/cpumask.h>
#include <ovrel/sched.h>
#include <ovrel/kthread.h>
#include <ovrel/smpboot.h>
#include <ovrel/wait_bit.h>
#include <ovrel/rcupdate.h>
#include <asm/barrier.h>

// Runs the softirqs on the CPU's interrupt stack (the architecture's).
void do_softirq_own_stack(void);

// Indexed by softirq number, so the names must stay in the order of those numbers; handle_softirqs
// looks a name up here when it reports a misbehaving handler.
const char *const softirq_to_name[NR_SOFTIRQS] = {"HI",    "TIMER",   "NET_TX", "NET_RX",  "BLOCK",
                                                  "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU"};

static softirq_action softirq_vec[NR_SOFTIRQS];
// Bit n set means softirq n is waiting on this CPU. Raising sets bits, handle_softirqs takes them
// all at once, and interrupt exit, local_bh_enable and ksoftirqd test for what is left. Updates
// are a separate read and write, so interrupts must be off around them.
static DEFINE_PER_CPU(u32, softirq_pending);
DEFINE_PER_CPU(unsigned int[NR_SOFTIRQS], softirq_counts);

// A singly linked queue. tail holds the address of the pointer that receives the next tasklet:
// head itself while the queue is empty, otherwise the last entry's next. Appending then needs no
// empty case, but tail must be set up before first use.
struct tasklet_head {
    tasklet_struct *head;
    tasklet_struct **tail;
};
static DEFINE_PER_CPU(tasklet_head, tasklet_vec);
static DEFINE_PER_CPU(tasklet_head, tasklet_hi_vec);

// The rounds one call may run before the rest goes to ksoftirqd.
#define MAX_SOFTIRQ_RESTART 10

unsigned int local_softirq_pending(void) { return this_cpu_read(softirq_pending); }
static void set_softirq_pending(u32 x) { this_cpu_write(softirq_pending, x); }

bool in_interrupt_context(void) { return in_interrupt(); }

// Each CPU's "ksoftirqd/%u": runs the softirqs raised outside interrupts and
// the work left over after the restart budget.
DEFINE_PER_CPU(task_struct *, ksoftirqd);

static void wakeup_softirqd(void)
{
    task_struct *tsk = this_cpu_read(ksoftirqd);
    // Until the thread exists the pending bits just stay set, for another path to find.
    if (tsk)
        wake_up_process(tsk);
}

// While the thread is runnable it does the work; an interrupt exit leaves it
// to the thread rather than starving it. Tasklets always run at once.
static bool ksoftirqd_running(unsigned long pending)
{
    if (pending & ((1u << HI_SOFTIRQ) | (1u << TASKLET_SOFTIRQ)))
        return false;
    task_struct *tsk = this_cpu_read(ksoftirqd);
    // A thread asked to park is about to stop, so it doesn't count as one that will get to the
    // work.
    return tsk && task_is_running(tsk) && !__kthread_should_park(tsk);
}

void open_softirq(int nr, void (*action)(softirq_action *)) { softirq_vec[nr].action = action; }

// Sets the bit and wakes nobody. With interrupts on, a softirq raised by an interrupt between the
// read and the write would be lost.
void __raise_softirq_irqoff(unsigned int nr) { set_softirq_pending(local_softirq_pending() | (1u << nr)); }

void raise_softirq_irqoff(unsigned int nr)
{
    __raise_softirq_irqoff(nr);
    // In interrupt context, or with bottom halves disabled, the exit path or local_bh_enable finds
    // the bit. Elsewhere nothing is bound to look soon, so the thread is woken.
    if (!in_interrupt())
        wakeup_softirqd();
}

void raise_softirq(unsigned int nr)
{
    unsigned long flags;
    local_irq_save(flags);
    raise_softirq_irqoff(nr);
    local_irq_restore(flags);
}

// Entered and left with interrupts off, while the handlers themselves run with them on. The raised
// softirq count makes in_interrupt true throughout, so an interrupt arriving meanwhile can't start
// a second, nested run.
static void handle_softirqs(bool ksirqd)
{
    unsigned long end = jiffies + 1;
    int max_restart = MAX_SOFTIRQ_RESTART;
    u32 pending = local_softirq_pending();
    __preempt_count_add(SOFTIRQ_OFFSET);
restart:
    // Cleared before interrupts come back on, so a softirq raised while the handlers run sets a
    // fresh bit and is seen by the re-read below.
    set_softirq_pending(0);
    local_irq_enable();
    softirq_action *h = softirq_vec;
    // Lowest number first. With pending 0b1010, ctz gives 1 and h reaches entry 1; h then steps to
    // 2 and pending becomes 0b10, whose ctz of 1 moves h to entry 3.
    while (pending) {
        unsigned int softirq_bit = __builtin_ctz(pending);
        h += softirq_bit;
        unsigned int vec_nr = h - softirq_vec;
        int prev_count = preempt_count();
        this_cpu_ptr(&softirq_counts)[0][vec_nr]++;
        if (h->action)
            h->action(h);
        // A handler that leaves the count unbalanced is reported and the old value put back, so
        // the later handlers and the final subtraction still work on a correct count.
        if (unlikely(prev_count != preempt_count())) {
            pr_err("huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n", vec_nr,
                   softirq_to_name[vec_nr], (void *)h->action, prev_count, preempt_count());
            current->thread_info.preempt_count = prev_count;
        }
        h++;
        pending >>= softirq_bit;
        pending >>= 1;
    }
    // Only ksoftirqd reports an RCU quiescent state: on the other path the softirqs may have
    // interrupted a read-side section.
    if (ksirqd)
        rcu_softirq_qs();
    local_irq_disable();
    pending = local_softirq_pending();
    if (pending) {
        // Another round needs the tick not to have advanced, no waiting reschedule and budget
        // left. Starting at 10, the decrement allows nine restarts, so ten rounds in all.
        if (time_before(jiffies, end) && !need_resched() && --max_restart)
            goto restart;
        wakeup_softirqd();
    }
    __preempt_count_sub(SOFTIRQ_OFFSET);
    WARN_ON_ONCE(in_interrupt());
}

void __softirq_entry __do_softirq(void) { handle_softirqs(false); }

void do_softirq(void)
{
    if (in_interrupt())
        return;
    unsigned long flags;
    local_irq_save(flags);
    u32 pending = local_softirq_pending();
    if (pending && !ksoftirqd_running(pending))
        do_softirq_own_stack();
    local_irq_restore(flags);
}

// Adds twice the amount handle_softirqs adds, so a disabled section can be told from a running
// handler by the lowest softirq bit.
void local_bh_disable(void) { __preempt_count_add(2 * SOFTIRQ_OFFSET); }

void local_bh_enable(void)
{
    WARN_ON_ONCE(in_hardirq());
    // Drops the softirq part but keeps one preemption count: 2 * SOFTIRQ_OFFSET minus (2 *
    // SOFTIRQ_OFFSET - 1) leaves 1. That holds the task on this CPU while its pending bits are
    // tested and run; the last subtraction releases it.
    __preempt_count_sub(2 * SOFTIRQ_OFFSET - 1);
    if (unlikely(!in_interrupt() && local_softirq_pending()))
        do_softirq();
    __preempt_count_sub(1);
}

void irq_enter_rcu(void)
{
    __preempt_count_add(HARDIRQ_OFFSET);
    // an interrupt that woke an idle CPU ends its idle accounting and
    // brings jiffies up to date
    if (tick_nohz_full_cpu(smp_processor_id()) || (is_idle_task(current) && irq_count() == (int)HARDIRQ_OFFSET))
        tick_irq_enter();
}

void irq_enter(void) { irq_enter_rcu(); }

static inline void invoke_softirq(void)
{
    if (ksoftirqd_running(local_softirq_pending()))
        return;
    // forced threading moves softirqs out of interrupt exit as well
    if (force_irqthreads && this_cpu_read(ksoftirqd))
        wakeup_softirqd();
    else
        do_softirq_own_stack();
}

void irq_exit_rcu(void)
{
    // Dropped first, so in_interrupt describes the interrupted code. If that was another
    // interrupt, a softirq or a disabled section, the pending bits are left to it.
    __preempt_count_sub(HARDIRQ_OFFSET);
    if (!in_interrupt() && local_softirq_pending())
        invoke_softirq();
    // back to idle: idle accounting restarts (the idle loop recomputes the
    // next event); a full-tickless CPU re-evaluates its tick
    int cpu = smp_processor_id();
    if (((idle_cpu(cpu) && !need_resched()) || tick_nohz_full_cpu(cpu)) && !in_hardirq())
        tick_nohz_irq_exit();
}

void irq_exit(void) { irq_exit_rcu(); }

// --- tasklets -----------------------------------------------------------------------------------

static void __tasklet_schedule_common(tasklet_struct *t, tasklet_head *headp, unsigned int softirq_nr)
{
    unsigned long flags;
    local_irq_save(flags);
    // Interrupts are already off, so the CPU can't change between picking the queue and raising
    // its softirq. TASKLET_STATE_SCHED must be set by now, or the tasklet is later dropped with a
    // warning instead of run.
    tasklet_head *head = this_cpu_ptr(headp);
    t->next = nullptr;
    *head->tail = t;
    head->tail = &t->next;
    raise_softirq_irqoff(softirq_nr);
    local_irq_restore(flags);
}

void __tasklet_schedule(tasklet_struct *t) { __tasklet_schedule_common(t, &tasklet_vec, TASKLET_SOFTIRQ); }
void __tasklet_hi_schedule(tasklet_struct *t) { __tasklet_schedule_common(t, &tasklet_hi_vec, HI_SOFTIRQ); }

static bool tasklet_clear_sched(tasklet_struct *t)
{
    if (test_and_clear_bit(TASKLET_STATE_SCHED, &t->state)) {
        // tasklet_kill may sleep until the bit clears
        wake_up_var(&t->state);
        return true;
    }
    WARN_ONCE(1, "tasklet SCHED state not set: %s %pS\n", t->use_callback ? "callback" : "func",
              t->use_callback ? (void *)t->callback : (void *)t->func);
    return false;
}

static void tasklet_action_common(tasklet_head *tl_head, unsigned int softirq_nr)
{
    // Takes the whole queue in one step, so the tasklets run with interrupts on while new ones
    // collect in the emptied queue.
    local_irq_disable();
    tasklet_struct *list = tl_head->head;
    tl_head->head = nullptr;
    tl_head->tail = &tl_head->head;
    local_irq_enable();
    while (list) {
        tasklet_struct *t = list;
        // Read before the callback runs, since the tasklet may be queued again by then and its
        // next overwritten.
        list = list->next;
        // RUN keeps a tasklet from running on two CPUs at once. SCHED is cleared before the
        // callback, so the callback can schedule its own tasklet again.
        if (!test_and_set_bit(TASKLET_STATE_RUN, &t->state)) {
            if (!atomic_read(&t->count)) {
                if (tasklet_clear_sched(t)) {
                    if (t->use_callback)
                        t->callback(t);
                    else
                        t->func(t->data);
                }
                tasklet_unlock(t);
                continue;
            }
            tasklet_unlock(t);
        }
        // Running elsewhere or disabled (count not zero): it goes back on the queue with SCHED
        // still set, to be tried in a later round.
        local_irq_disable();
        t->next = nullptr;
        *tl_head->tail = t;
        tl_head->tail = &t->next;
        __raise_softirq_irqoff(softirq_nr);
        local_irq_enable();
    }
}

static void tasklet_action(softirq_action *a) { tasklet_action_common(this_cpu_ptr(&tasklet_vec), TASKLET_SOFTIRQ); }
static void tasklet_hi_action(softirq_action *a) { tasklet_action_common(this_cpu_ptr(&tasklet_hi_vec), HI_SOFTIRQ); }

void tasklet_setup(tasklet_struct *t, void (*callback)(tasklet_struct *))
{
    t->next = nullptr;
    t->state = 0;
    atomic_set(&t->count, 0);
    t->callback = callback;
    t->use_callback = true;
    t->data = 0;
}

void tasklet_init(tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
    t->next = nullptr;
    t->state = 0;
    atomic_set(&t->count, 0);
    t->func = func;
    t->use_callback = false;
    t->data = data;
}

void tasklet_unlock(tasklet_struct *t)
{
    // The callback's writes must be visible before RUN clears, and the clear before wake_up_var
    // looks for waiters.
    smp_mb__before_atomic();
    clear_bit(TASKLET_STATE_RUN, &t->state);
    smp_mb__after_atomic();
    wake_up_var(&t->state);
}

void tasklet_unlock_wait(tasklet_struct *t)
{
    wait_var_event(&t->state, !test_bit(TASKLET_STATE_RUN, &t->state));
}

void tasklet_unlock_spin_wait(tasklet_struct *t)
{
    while (test_bit(TASKLET_STATE_RUN, &t->state))
        cpu_relax();
}

void tasklet_kill(tasklet_struct *t)
{
    if (in_interrupt())
        pr_notice("Attempt to kill tasklet from interrupt\n");
    // Owning SCHED means no queued run remains. A disabled tasklet keeps the bit while it is
    // requeued, so this waits until it is enabled and has run.
    while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
        wait_var_event(&t->state, !test_bit(TASKLET_STATE_SCHED, &t->state));
    // SCHED clears before the callback starts, so one may still be running under RUN.
    tasklet_unlock_wait(t);
    (void)tasklet_clear_sched(t); // held by us since the loop: always set
}

static int takeover_tasklets(unsigned int cpu)
{
    local_irq_disable();
    tasklet_head *dead = &per_cpu(tasklet_vec, cpu);
    // An empty queue's tail points into the dead CPU's own head, so splicing it would send later
    // appends there.
    if (&dead->head != dead->tail) {
        *this_cpu_ptr(&tasklet_vec)->tail = dead->head;
        this_cpu_ptr(&tasklet_vec)->tail = dead->tail;
        dead->head = nullptr;
        dead->tail = &dead->head;
    }
    raise_softirq_irqoff(TASKLET_SOFTIRQ);
    dead = &per_cpu(tasklet_hi_vec, cpu);
    if (&dead->head != dead->tail) {
        *this_cpu_ptr(&tasklet_hi_vec)->tail = dead->head;
        this_cpu_ptr(&tasklet_hi_vec)->tail = dead->tail;
        dead->head = nullptr;
        dead->tail = &dead->head;
    }
    raise_softirq_irqoff(HI_SOFTIRQ);
    local_irq_enable();
    return 0;
}

void __init softirq_init(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        per_cpu(tasklet_vec, cpu).tail = &per_cpu(tasklet_vec, cpu).head;
        per_cpu(tasklet_hi_vec, cpu).tail = &per_cpu(tasklet_hi_vec, cpu).head;
    }
    open_softirq(TASKLET_SOFTIRQ, tasklet_action);
    open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

static int ksoftirqd_should_run(unsigned int cpu) { return local_softirq_pending() != 0; }

static void run_ksoftirqd(unsigned int cpu)
{
    local_irq_disable();
    if (local_softirq_pending()) {
        // Returns with interrupts still off; they must be on before cond_resched may switch tasks.
        handle_softirqs(true);
        local_irq_enable();
        cond_resched();
        return;
    }
    local_irq_enable();
}

static smp_hotplug_thread softirq_threads = {
    .store = &ksoftirqd,
    .thread_should_run = ksoftirqd_should_run,
    .thread_fn = run_ksoftirqd,
    .thread_comm = "ksoftirqd/%u",
};

static int __init spawn_ksoftirqd(void)
{
    (void)cpuhp_setup_state_nocalls(CPUHP_SOFTIRQ_DEAD, "softirq:dead", nullptr, takeover_tasklets);
    BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
    return 0;
}
early_initcall(spawn_ksoftirqd);
