// Offloaded callbacks: the CPUs listed with "rcu_nocbs" are meant to have
// their callbacks invoked by kernel threads instead of their own softirq.
// Here: the boot options, the offload mask and the grouping of the CPUs.
// FIXME: the "rcuog"/"rcuo" threads, the bypass list and run-time
// (de-)offloading come with kernel threads; until then every CPU processes
// its own callbacks and offloading requests are refused.
#define pr_fmt(fmt) "rcu: " fmt
#include "tree.h"
#include <ovrel/init.h>
#include <ovrel/moduleparam.h>
#include <ovrel/bitmap.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

cpumask rcu_nocb_mask;
bool rcu_nocb_poll;
bool rcu_nocb_is_setup;
static int rcu_nocb_gp_stride = -1;
module_param(rcu_nocb_gp_stride, int, 0444);

static int __init rcu_nocb_setup(char *str)
{
    // "rcu_nocbs" alone enables offloading without offloading any CPU yet
    if (*str == '=') {
        if (bitmap_parselist(++str, rcu_nocb_mask.bits, NR_CPUS) < 0) {
            pr_warn("rcu_nocbs= bad CPU range, all CPUs set\n");
            cpumask_copy(&rcu_nocb_mask, cpu_possible_mask);
        }
    }
    rcu_nocb_is_setup = true;
    return 1;
}
__setup("rcu_nocbs", rcu_nocb_setup);

static int __init parse_rcu_nocb_poll(char *arg)
{
    (void)arg;
    rcu_nocb_poll = true;
    return 1;
}
__setup("rcu_nocb_poll", parse_rcu_nocb_poll);

// Groups the CPUs, each led by the first CPU of its stride.
void rcu_organize_nocb_kthreads(void)
{
    if (!rcu_nocb_is_setup)
        return;
    rcu_state.nocb_setup_done = 1;
    cpumask bad;
    cpumask_andnot(&bad, &rcu_nocb_mask, cpu_possible_mask);
    if (!cpumask_empty(&bad)) {
        pr_info("\tNote: kernel parameter 'rcu_nocbs=', 'nohz_full', or 'isolcpus=' contains nonexistent CPUs.\n");
        cpumask_and(&rcu_nocb_mask, &rcu_nocb_mask, cpu_possible_mask);
    }
    if (cpumask_empty(&rcu_nocb_mask))
        pr_info("\tOffload RCU callbacks from CPUs: (none).\n");
    else
        pr_info("\tOffload RCU callbacks from CPUs: %*pbl.\n", (int)nr_cpu_ids, rcu_nocb_mask.bits);
    if (rcu_nocb_poll)
        pr_info("\tPoll for callbacks from no-CBs CPUs.\n");
    if (rcu_nocb_gp_stride == -1)
        rcu_nocb_gp_stride = rcu_nocb_default_stride(nr_cpu_ids);
    int ls = rcu_nocb_gp_stride, nl = 0, leader = -1, cpu;
    bool first_in_group = true;
    for_each_possible_cpu(cpu) {
        rcu_data *rdp = rcu_data_of(cpu);
        if (cpu >= nl) {
            if (dump_tree && leader >= 0)
                pr_cont("%s\n", first_in_group ? " (self only)" : "");
            leader = cpu;
            nl = rcu_nocb_next_leader(cpu, ls);
            first_in_group = true;
            if (dump_tree)
                pr_alert("%s: No-CB GP kthread CPU %d:", __func__, cpu);
        } else if (dump_tree) {
            pr_cont(" %d", cpu);
            first_in_group = false;
        }
        rdp->nocb_gp_leader = leader;
        rdp->nocb_configured = cpumask_test_cpu(cpu, &rcu_nocb_mask);
    }
    if (dump_tree && leader >= 0)
        pr_cont("%s\n", first_in_group ? " (self only)" : "");
}

int rcu_nocb_cpu_offload(int cpu)
{
    if (!cpu_online(cpu)) {
        pr_info("NOCB: Cannot CB-offload offline CPU %d\n", cpu);
        return -EINVAL;
    }
    // no offloading threads: nothing can take the callbacks over
    return -EINVAL;
}

int rcu_nocb_cpu_deoffload(int cpu)
{
    if (!cpu_online(cpu)) {
        pr_info("NOCB: Cannot CB-deoffload offline CPU %d\n", cpu);
        return -EINVAL;
    }
    return 0; // never offloaded
}

void rcu_nocb_flush_deferred_wakeup(void) {}
