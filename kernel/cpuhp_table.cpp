// The CPU-hotplug state table and its walker: registering callbacks at
// states, stepping a CPU through a range of states with rollback, the
// hot-plug thread's step, and the texts and checks of the sysfs files.
// The operations that start and stop CPUs are in cpu.cpp.
//
// Locking: cpuhp_state_mutex protects the table and the instance lists; it
// nests inside the CPU-hotplug lock (readers around registrations, the
// writer around movements). A CPU's cpuhp_cpu_state is changed by the
// controlling task holding the hotplug lock for writing, or by the CPU's
// hot-plug thread while that task waits for it.
#define pr_fmt(fmt) fmt
#include "cpuhp.h"
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/printk.h>
#include <ovrel/sprintf.h>
#include <ovrel/kstrtox.h>
#include <ovrel/irqflags.h>
#include <ovrel/compiler.h>
#include <ovrel/guard.h>
#include <asm/barrier.h>

DEFINE_MUTEX(cpuhp_state_mutex);
cpuhp_cpu_state cpuhp_state[NR_CPUS] = {[0 ... NR_CPUS - 1] = {.fail = CPUHP_INVALID}};
int (*cpuhp_ap_call)(unsigned int cpu, int state, bool bringup, hlist_node *node);
void (*cpuhp_step_done)(unsigned int cpu, bool bringup);

static bool cpuhp_step_empty(bool bringup, const cpuhp_step *step)
{
    return bringup ? !step->startup.single : !step->teardown.single;
}

int cpuhp_invoke_callback(unsigned int cpu, int state, bool bringup, hlist_node *node, hlist_node **lastp)
{
    cpuhp_cpu_state *st = &cpuhp_state[cpu];
    cpuhp_step *step = cpuhp_get_step(state);
    // an injected failure: the callback is not called at all
    if (st->fail == state) {
        st->fail = CPUHP_INVALID;
        return -EAGAIN;
    }
    if (cpuhp_step_empty(bringup, step)) {
        WARN_ON_ONCE(1);
        return 0;
    }
    if (!step->multi_instance) {
        WARN_ON_ONCE(lastp && *lastp);
        int (*cb)(unsigned int) = bringup ? step->startup.single : step->teardown.single;
        return cb(cpu);
    }
    int (*cbm)(unsigned int, hlist_node *) = bringup ? step->startup.multi : step->teardown.multi;
    if (node) {
        WARN_ON_ONCE(lastp && *lastp);
        return cbm(cpu, node);
    }
    // every instance, up to the one a previous partial failure stopped at
    int cnt = 0, ret = 0;
    hlist_node *n;
    for (n = step->list.first; n; n = n->next) {
        if (lastp && n == *lastp)
            break;
        cnt++;
        ret = cbm(cpu, n);
        if (ret) {
            if (!lastp)
                goto err;
            *lastp = n;
            return ret;
        }
    }
    if (lastp)
        *lastp = nullptr;
    return 0;
err:
    // undo the instances that succeeded (the failed one is not undone)
    cbm = !bringup ? step->startup.multi : step->teardown.multi;
    if (!cbm)
        return ret;
    for (n = step->list.first; n; n = n->next) {
        if (!--cnt)
            break;
        WARN_ON_ONCE(cbm(cpu, n));
    }
    return ret;
}

int cpuhp_set_state(unsigned int cpu, cpuhp_cpu_state *st, int target)
{
    int prev_state = st->state;
    bool bringup = st->state < target;
    st->rollback = false;
    st->last = nullptr;
    st->target = target;
    st->single = false;
    st->bringup = bringup;
    set_cpu_dying(cpu, !bringup);
    return prev_state;
}

void cpuhp_reset_state(unsigned int cpu, cpuhp_cpu_state *st, int prev_state)
{
    bool bringup = !st->bringup;
    st->target = prev_state;
    // a rollback of a rollback keeps going the way it goes
    if (st->rollback)
        return;
    st->rollback = true;
    // a multi-instance state that failed part-way is undone itself;
    // otherwise the failed state did nothing and the walk resumes past it
    if (!st->last) {
        if (st->bringup)
            st->state--;
        else
            st->state++;
    }
    st->bringup = bringup;
    set_cpu_dying(cpu, !bringup);
}

bool cpuhp_next_state(bool bringup, int *state_to_run, cpuhp_cpu_state *st, int target)
{
    for (;;) {
        if (bringup) {
            if (st->state >= target)
                return false;
            *state_to_run = ++st->state;
        } else {
            if (st->state <= target)
                return false;
            *state_to_run = st->state--;
        }
        if (!cpuhp_step_empty(bringup, cpuhp_get_step(*state_to_run)))
            return true;
    }
}

static int __cpuhp_invoke_callback_range(bool bringup, unsigned int cpu, cpuhp_cpu_state *st, int target,
                                         bool nofail)
{
    int state, ret = 0;
    while (cpuhp_next_state(bringup, &state, st, target)) {
        int err = cpuhp_invoke_callback(cpu, state, bringup, nullptr, nullptr);
        if (!err)
            continue;
        if (nofail) {
            pr_warn("CPU %u %s state %s (%d) failed (%d)\n", cpu, bringup ? "UP" : "DOWN",
                    cpuhp_get_step(st->state)->name, st->state, err);
            ret = -1;
        } else {
            ret = err;
            break;
        }
    }
    return ret;
}

int cpuhp_invoke_callback_range(bool bringup, unsigned int cpu, cpuhp_cpu_state *st, int target)
{
    return __cpuhp_invoke_callback_range(bringup, cpu, st, target, false);
}

void cpuhp_invoke_callback_range_nofail(bool bringup, unsigned int cpu, cpuhp_cpu_state *st, int target)
{
    (void)__cpuhp_invoke_callback_range(bringup, cpu, st, target, true);
}

int cpuhp_up_callbacks(unsigned int cpu, cpuhp_cpu_state *st, int target)
{
    int prev_state = st->state;
    int ret = cpuhp_invoke_callback_range(true, cpu, st, target);
    if (ret) {
        cpuhp_reset_state(cpu, st, prev_state);
        WARN_ON(cpuhp_invoke_callback_range(false, cpu, st, prev_state));
    }
    return ret;
}

void cpuhp_thread_fun(unsigned int cpu)
{
    cpuhp_cpu_state *st = &cpuhp_state[cpu];
    bool bringup = st->bringup;
    int state;
    if (WARN_ON_ONCE(!st->should_run))
        return;
    // pairs with the barrier of the kick: the request is seen whole
    smp_mb();
    if (st->single) {
        state = st->cb_state;
        st->should_run = false;
    } else {
        st->should_run = cpuhp_next_state(bringup, &state, st, st->target);
        if (!st->should_run)
            goto end;
    }
    WARN_ON_ONCE(!cpuhp_is_ap_state(state));
    if (cpuhp_is_atomic_state(state)) {
        local_irq_disable();
        st->result = cpuhp_invoke_callback(cpu, state, bringup, st->node, &st->last);
        local_irq_enable();
        // atomic states must not fail
        WARN_ON_ONCE(st->result);
    } else {
        st->result = cpuhp_invoke_callback(cpu, state, bringup, st->node, &st->last);
    }
    if (st->result) {
        // a failing rollback cannot be rolled back in turn
        WARN_ON_ONCE(st->rollback);
        st->should_run = false;
    }
end:
    if (!st->should_run) {
        if (bringup)
            st->done_up++;
        else
            st->done_down++;
        if (cpuhp_step_done)
            cpuhp_step_done(cpu, bringup);
    }
}

// --- registration -----------------------------------------------------------------------

static int cpuhp_cb_check(int state) { return state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE ? -EINVAL : 0; }

// The first free entry of a dynamic range.
static int cpuhp_reserve_state(int state) __requires(cpuhp_state_mutex)
{
    int start, end;
    if (state == CPUHP_AP_ONLINE_DYN) {
        start = CPUHP_AP_ONLINE_DYN;
        end = CPUHP_AP_ONLINE_DYN_END;
    } else {
        start = CPUHP_BP_PREPARE_DYN;
        end = CPUHP_BP_PREPARE_DYN_END;
    }
    for (int i = start; i <= end; i++)
        if (!cpuhp_hp_states[i].name)
            return i;
    WARN(1, "No more dynamic states available for CPU hotplug\n");
    return -ENOSPC;
}

// Stores (or, with a null name, clears) an entry; answers the state used
// for a dynamic request, else 0, or an error.
static int cpuhp_store_callbacks(int state, const char *name, int (*startup)(unsigned int),
                                 int (*teardown)(unsigned int), bool multi_instance)
    __requires(cpuhp_state_mutex)
{
    int ret = 0;
    if (name && (state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN)) {
        ret = cpuhp_reserve_state(state);
        if (ret < 0)
            return ret;
        state = ret;
    }
    cpuhp_step *sp = cpuhp_get_step(state);
    if (name && sp->name)
        return -EBUSY;
    sp->startup.single = startup;
    sp->teardown.single = teardown;
    sp->name = name;
    sp->multi_instance = multi_instance;
    sp->list.first = nullptr;
    return ret;
}

// One call of a state on one CPU for a registration or an instance change.
static int cpuhp_issue_call(int cpu, int state, bool bringup, hlist_node *node)
{
    if (cpuhp_step_empty(bringup, cpuhp_get_step(state)))
        return 0;
    int ret;
    if (cpuhp_is_ap_state(state) && cpuhp_ap_call)
        ret = cpuhp_ap_call(cpu, state, bringup, node);
    else
        ret = cpuhp_invoke_callback(cpu, state, bringup, node, nullptr);
    // teardown may not fail
    BUG_ON(ret && !bringup);
    return ret;
}

// Undoes an installation on the CPUs before the one that failed.
static void cpuhp_rollback_install(int failedcpu, int state, hlist_node *node)
{
    int cpu;
    for_each_present_cpu(cpu) {
        if (cpu >= failedcpu)
            break;
        if (cpuhp_state[cpu].state >= state)
            (void)cpuhp_issue_call(cpu, state, false, node);
    }
}

static int setup_state_locked(int state, const char *name, bool invoke, int (*startup)(unsigned int),
                              int (*teardown)(unsigned int), bool multi_instance)
{
    if (cpuhp_cb_check(state) || !name)
        return -EINVAL;
    guard<mutex> g(&cpuhp_state_mutex);
    int ret = cpuhp_store_callbacks(state, name, startup, teardown, multi_instance);
    bool dynstate = state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN;
    if (ret > 0 && dynstate) {
        state = ret;
        ret = 0;
    }
    if (ret || !invoke || !startup)
        goto out;
    int cpu;
    for_each_present_cpu(cpu) {
        if (cpuhp_state[cpu].state < state)
            continue;
        ret = cpuhp_issue_call(cpu, state, true, nullptr);
        if (ret) {
            if (teardown)
                cpuhp_rollback_install(cpu, state, nullptr);
            (void)cpuhp_store_callbacks(state, nullptr, nullptr, nullptr, false);
            goto out;
        }
    }
out:
    if (!ret && dynstate)
        return state;
    return ret;
}

int __cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name, bool invoke,
                                   int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
                                   bool multi_instance)
{
    return setup_state_locked(state, name, invoke, startup, teardown, multi_instance);
}

void __cpuhp_remove_state_cpuslocked(enum cpuhp_state state, bool invoke)
{
    BUG_ON(cpuhp_cb_check(state));
    guard<mutex> g(&cpuhp_state_mutex);
    cpuhp_step *sp = cpuhp_get_step(state);
    if (sp->multi_instance) {
        if (WARN(!hlist_empty(&sp->list), "Error: Removing state %d which has instances left.\n", state))
            goto remove;
    }
    if (!invoke || !sp->teardown.single)
        goto remove;
    int cpu;
    for_each_present_cpu(cpu) {
        if (cpuhp_state[cpu].state >= state)
            (void)cpuhp_issue_call(cpu, state, false, nullptr);
    }
remove:
    (void)cpuhp_store_callbacks(state, nullptr, nullptr, nullptr, false);
}

int __cpuhp_state_add_instance_cpuslocked(enum cpuhp_state state, hlist_node *node, bool invoke)
{
    cpuhp_step *sp = cpuhp_get_step(state);
    if (!sp->multi_instance)
        return -EINVAL;
    guard<mutex> g(&cpuhp_state_mutex);
    if (invoke && sp->startup.multi) {
        int cpu;
        for_each_present_cpu(cpu) {
            if (cpuhp_state[cpu].state < (int)state)
                continue;
            int ret = cpuhp_issue_call(cpu, state, true, node);
            if (ret) {
                if (sp->teardown.multi)
                    cpuhp_rollback_install(cpu, state, node);
                return ret;
            }
        }
    }
    hlist_add_head(node, &sp->list);
    return 0;
}

int __cpuhp_state_remove_instance(enum cpuhp_state state, hlist_node *node, bool invoke)
{
    BUG_ON(cpuhp_cb_check(state));
    cpuhp_step *sp = cpuhp_get_step(state);
    if (!sp->multi_instance)
        return -EINVAL;
    cpus_read_lock();
    {
        guard<mutex> g(&cpuhp_state_mutex);
        if (invoke && sp->teardown.multi) {
            int cpu;
            for_each_present_cpu(cpu) {
                if (cpuhp_state[cpu].state >= (int)state)
                    (void)cpuhp_issue_call(cpu, state, false, node);
            }
        }
        hlist_del_init(node);
    }
    cpus_read_unlock();
    return 0;
}

// --- sysfs texts and checks -------------------------------------------------------------

long cpuhp_states_show(char *buf, size_t size)
{
    long n = 0;
    guard<mutex> g(&cpuhp_state_mutex);
    for (int i = CPUHP_OFFLINE; i <= CPUHP_ONLINE; i++) {
        const cpuhp_step *sp = cpuhp_get_step(i);
        if (sp->name)
            n += scnprintf(buf + n, size - n, "%3d: %s\n", i, sp->name);
    }
    return n;
}

long cpuhp_state_show(unsigned int cpu, char *buf, size_t size)
{
    return scnprintf(buf, size, "%d\n", cpuhp_state[cpu].state);
}
long cpuhp_target_show(unsigned int cpu, char *buf, size_t size)
{
    return scnprintf(buf, size, "%d\n", cpuhp_state[cpu].target);
}
long cpuhp_fail_show(unsigned int cpu, char *buf, size_t size)
{
    return scnprintf(buf, size, "%d\n", cpuhp_state[cpu].fail);
}

int cpuhp_target_check(int target)
{
    // only the two ends: partial movements are for the kernel itself
    if (target != CPUHP_OFFLINE && target != CPUHP_ONLINE)
        return -EINVAL;
    guard<mutex> g(&cpuhp_state_mutex);
    const cpuhp_step *sp = cpuhp_get_step(target);
    return !sp->name || sp->cant_stop ? -EINVAL : 0;
}

long cpuhp_fail_store(unsigned int cpu, const char *buf, size_t count)
{
    cpuhp_cpu_state *st = &cpuhp_state[cpu];
    int fail;
    int ret = kstrtoint(buf, 10, &fail);
    if (ret)
        return ret;
    if (fail == CPUHP_INVALID) {
        st->fail = fail;
        return count;
    }
    if (fail < CPUHP_OFFLINE || fail > CPUHP_ONLINE)
        return -EINVAL;
    // atomic states must not fail
    if (cpuhp_is_atomic_state(fail))
        return -EINVAL;
    // the control CPU's states cannot be reached while the CPU is up
    if (fail <= CPUHP_BRINGUP_CPU && st->state > CPUHP_BRINGUP_CPU)
        return -EINVAL;
    {
        guard<mutex> g(&cpuhp_state_mutex);
        const cpuhp_step *sp = cpuhp_get_step(fail);
        if (!sp->startup.single && !sp->teardown.single)
            return -EINVAL;
    }
    st->fail = fail;
    return count;
}
