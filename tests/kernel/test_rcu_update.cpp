// RCU update functions in the image: boot runs expedited, the wait on
// several flavours queues one callback per distinct flavour, and sleepable
// RCU's synchronous wait returns at once before the scheduler runs.
#include <ovrel/ktest.h>
#include <ovrel/rcupdate.h>
#include <ovrel/rcupdate_wait.h>
#include <ovrel/srcu.h>

KTEST(rcu_update_boot_runs_expedited)
{
    // the test cases run before start-up ends
    KEXPECT(!rcu_inkernel_boot_has_ended());
    KEXPECT(rcu_gp_is_expedited());
    rcu_unexpedite_gp();
    KEXPECT(rcu_gp_is_expedited() == !!rcu_expedited);
    rcu_expedite_gp();
    KEXPECT(rcu_gp_is_expedited());
    KEXPECT(!rcu_gp_is_normal());
    KEXPECT(get_completed_synchronize_rcu() == 1);
}

static int wait_gp_calls_a, wait_gp_calls_b;
// Flavours whose grace period has always passed: the callback runs at once.
static void call_now_a(rcu_head *head, rcu_callback_t func)
{
    wait_gp_calls_a++;
    func(head);
}
static void call_now_b(rcu_head *head, rcu_callback_t func)
{
    wait_gp_calls_b++;
    func(head);
}

KTEST(rcu_update_wait_gp_once_per_flavour)
{
    call_rcu_func_t funcs[] = {call_now_a, call_now_b, call_now_a, call_rcu};
    rcu_synchronize rs[4];
    wait_gp_calls_a = wait_gp_calls_b = 0;
    // call_rcu is skipped with the first flag
    __wait_rcu_gp(true, 4, funcs, rs);
    KEXPECT(wait_gp_calls_a == 1);
    KEXPECT(wait_gp_calls_b == 1);
}

KTEST(rcu_update_synchronize_srcu_before_the_scheduler_returns)
{
    srcu_struct ss;
    KASSERT(init_srcu_struct(&ss) == 0);
    int saved = rcu_scheduler_active;
    rcu_scheduler_active = RCU_SCHEDULER_INACTIVE;
    int idx = srcu_read_lock(&ss);
    synchronize_srcu(&ss); // at once, though a reader is inside: nothing else runs yet
    srcu_read_unlock(&ss, idx);
    rcu_scheduler_active = saved;
    KEXPECT(rcu_seq_current(&ss.srcu_gp_seq) == 0);
    cleanup_srcu_struct(&ss);
}
