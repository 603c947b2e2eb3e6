// RCU update functions shared by every flavour: the system-wide choice
// between normal and expedited grace periods (boot runs expedited until
// rcu_end_inkernel_boot), the synchronous wait on several flavours at once
// and the "rcupdate." boot parameters with their boot-time report.
#include <ovrel/rcupdate.h>
#include <ovrel/rcupdate_wait.h>
#include <ovrel/rcutree.h>
#include <ovrel/atomic.h>
#include <ovrel/bug.h>
#include <ovrel/completion.h>
#include <ovrel/init.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/rcuwait.h>

// Readers of the non-preemptible flavour mark nothing: a CPU reports a
// quiescent state only when it schedules, idles or runs in user space, and
// a reader does none of these inside its section. The barriers keep the
// compiler from moving the section's accesses out of it.
void rcu_read_lock(void) { barrier(); }
void rcu_read_unlock(void) { barrier(); }
// Without lock tracking every caller may be a reader.
bool rcu_read_lock_held(void) { return true; }

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcupdate."
#include <ovrel/moduleparam.h>

int rcu_expedited;
module_param(rcu_expedited, int, 0444);
int rcu_normal;
module_param(rcu_normal, int, 0444);
static int rcu_normal_after_boot;
module_param(rcu_normal_after_boot, int, 0444);

// Boot starts expedited; rcu_end_inkernel_boot drops this first count.
static atomic_t rcu_expedited_nesting = ATOMIC_INIT(1);
static bool rcu_boot_ended;
int rcu_scheduler_active;

// Stall-warning and Tasks RCU tunables (read by the stall code and by Tasks RCU).
int rcu_cpu_stall_timeout = 21;
module_param(rcu_cpu_stall_timeout, int, 0644);
int rcu_exp_cpu_stall_timeout;
module_param(rcu_exp_cpu_stall_timeout, int, 0644);
int rcu_cpu_stall_suppress;
module_param(rcu_cpu_stall_suppress, int, 0644);
int rcu_cpu_stall_suppress_at_boot;
module_param(rcu_cpu_stall_suppress_at_boot, int, 0444);
int rcu_cpu_stall_ftrace_dump;
module_param(rcu_cpu_stall_ftrace_dump, int, 0644);
int rcu_task_ipi_delay;
module_param(rcu_task_ipi_delay, int, 0644);
int rcu_task_stall_timeout = 150000;
module_param(rcu_task_stall_timeout, int, 0644);
int rcu_task_stall_info = 2500;
module_param(rcu_task_stall_info, int, 0644);
int rcu_task_stall_info_mult = 3;
module_param(rcu_task_stall_info_mult, int, 0444);
int rcu_task_enqueue_lim = -1;
module_param(rcu_task_enqueue_lim, int, 0444);
int rcu_task_contend_lim = 100;
module_param(rcu_task_contend_lim, int, 0444);
int rcu_task_collapse_lim = 10;
module_param(rcu_task_collapse_lim, int, 0444);

bool rcu_gp_is_normal(void)
{
    return READ_ONCE(rcu_normal) && rcu_scheduler_active != RCU_SCHEDULER_INIT;
}

bool rcu_gp_is_expedited(void)
{
    return rcu_expedited || atomic_read(&rcu_expedited_nesting);
}

void rcu_expedite_gp(void) { atomic_inc(&rcu_expedited_nesting); }

void rcu_unexpedite_gp(void) { atomic_dec(&rcu_expedited_nesting); }

void rcu_end_inkernel_boot(void)
{
    rcu_unexpedite_gp();
    if (rcu_normal_after_boot)
        WRITE_ONCE(rcu_normal, 1);
    rcu_boot_ended = true;
}

bool rcu_inkernel_boot_has_ended(void) { return rcu_boot_ended; }

void wakeme_after_rcu(rcu_head *head)
{
    rcu_synchronize *rcu = container_of(head, rcu_synchronize, head);
    complete(&rcu->completion);
}

void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array, rcu_synchronize *rs_array)
{
    int i, j;

    // queue one callback per distinct flavour ...
    for (i = 0; i < n; i++) {
        if (checktiny && crcu_array[i] == call_rcu) {
            (void)__cond_resched();
            continue;
        }
        for (j = 0; j < i; j++)
            if (crcu_array[j] == crcu_array[i])
                break;
        if (j == i) {
            init_completion(&rs_array[i].completion);
            (crcu_array[i])(&rs_array[i].head, wakeme_after_rcu);
        }
    }
    // ... then wait for each of them in the same order
    for (i = 0; i < n; i++) {
        if (checktiny && crcu_array[i] == call_rcu)
            continue;
        for (j = 0; j < i; j++)
            if (crcu_array[j] == crcu_array[i])
                break;
        if (j == i)
            wait_for_completion(&rs_array[i].completion);
    }
}

unsigned long get_completed_synchronize_rcu(void) { return RCU_GET_STATE_COMPLETED; }

void rcu_set_runtime_mode(void)
{
    rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
    kfree_rcu_scheduler_running();
}

static int __init rcu_set_runtime_mode_initcall(void)
{
    rcu_set_runtime_mode();
    return 0;
}
core_initcall(rcu_set_runtime_mode_initcall);

// The test hooks of the RCU torture test: there is no torture test here.
void do_trace_rcu_torture_read(const char *rcutorturename, rcu_head *rhp, unsigned long secs,
                               unsigned long c_old, unsigned long c)
{
}
void rcu_test_sync_prims(void) {}
void rcu_early_boot_tests(void) {}

void rcupdate_announce_bootup_oddness(void)
{
    if (rcu_normal)
        pr_info("\tNo expedited grace period (rcu_normal).\n");
    else if (rcu_normal_after_boot)
        pr_info("\tNo expedited grace period (rcu_normal_after_boot).\n");
    else if (rcu_expedited)
        pr_info("\tAll grace periods are expedited (rcu_expedited).\n");
    if (rcu_cpu_stall_suppress)
        pr_info("\tRCU CPU stall warnings suppressed (rcu_cpu_stall_suppress).\n");
    if (rcu_cpu_stall_timeout != 21)
        pr_info("\tRCU CPU stall warnings timeout set to %d (rcu_cpu_stall_timeout).\n",
                rcu_cpu_stall_timeout);
    if (rcu_task_stall_timeout != 150000)
        pr_info("\tTasks-RCU CPU stall warnings timeout set to %d (rcu_task_stall_timeout).\n",
                rcu_task_stall_timeout);
    int mult = rcu_task_stall_info_mult < 1 ? 1 : (rcu_task_stall_info_mult > 10 ? 10 : rcu_task_stall_info_mult);
    if (mult != rcu_task_stall_info_mult) {
        rcu_task_stall_info_mult = mult;
        pr_info("\tTasks-RCU CPU stall info multiplier clamped to %d (rcu_task_stall_info_mult).\n",
                rcu_task_stall_info_mult);
    }
    pr_info("\tRude variant of Tasks RCU enabled.\n");
    pr_info("\tTracing variant of Tasks RCU enabled.\n");
}

void finish_rcuwait(rcuwait *w)
{
    rcu_assign_pointer(w->task, nullptr);
    __set_current_state(TASK_RUNNING);
}
