// Cross-CPU function calls: call records on lock-free per-CPU queues, an IPI
// when a queue goes from empty to non-empty, and the target draining its
// queue from the IPI handler, the idle loop and when it goes offline. Also
// the CPU-count boot options and the bring-up of the secondary CPUs.
//
// Locking: senders push with an atomic list insertion and only the owning
// CPU takes entries off (all at once, with interrupts masked). A record's
// lock bit (CSD_FLAG_LOCK) is the hand-over: the sender sets it before the
// push, the target clears it with release order after running a
// synchronous record.
#define pr_fmt(fmt) "smp: " fmt
#include <ovrel/smp.h>
#include <ovrel/cpu.h>
#include <ovrel/init.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/irqflags.h>
#include <ovrel/interrupt.h>
#include <ovrel/preempt.h>
#include <ovrel/panic.h>
#include <ovrel/slab.h>
#include <ovrel/kstrtox.h>
#include <ovrel/mmzone.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/workqueue.h>
#include <ovrel/completion.h>
#include <ovrel/smpboot.h>
#include <asm/smp.h>
#include <asm/barrier.h>

unsigned int nr_cpu_ids = NR_CPUS;
unsigned int setup_max_cpus = NR_CPUS;

// The sender's side of multi-CPU calls: one record per target CPU.
struct call_function_data {
    call_single_data_t *csd; // per-CPU records
    cpumask cpumask_targets;
    cpumask cpumask_ipi;
};

static DEFINE_PER_CPU(call_function_data, cfd_data);
static DEFINE_PER_CPU(llist_head, call_single_queue);
static DEFINE_PER_CPU(call_single_data_t, csd_data);

static unsigned int csd_type(const __call_single_data *csd) { return csd->u_flags & CSD_FLAG_TYPE_MASK; }

int smpcfd_prepare_cpu(unsigned int cpu)
{
    call_function_data *cfd = &per_cpu(cfd_data, cpu);
    cpumask_clear(&cfd->cpumask_targets);
    cpumask_clear(&cfd->cpumask_ipi);
    if (!cfd->csd) {
        cfd->csd = alloc_percpu(call_single_data_t);
        if (!cfd->csd)
            return -ENOMEM;
    }
    return 0;
}

int smpcfd_dead_cpu(unsigned int cpu)
{
    call_function_data *cfd = &per_cpu(cfd_data, cpu);
    free_percpu(cfd->csd);
    cfd->csd = nullptr;
    return 0;
}

static void __flush_smp_call_function_queue(bool warn_cpu_offline);

int smpcfd_dying_cpu(unsigned int cpu)
{
    // the CPU takes nothing more: what is queued runs here, now
    __flush_smp_call_function_queue(false);
    irq_work_run();
    return 0;
}

void __init call_function_init(void)
{
    int cpu;
    for_each_possible_cpu(cpu)
        init_llist_head(&per_cpu(call_single_queue, cpu));
    WARN_ON(smpcfd_prepare_cpu(smp_processor_id()));
}

// --- record locking ------------------------------------------------------------------

static void csd_lock_wait(__call_single_data *csd)
{
    while (__atomic_load_n(&csd->u_flags, __ATOMIC_ACQUIRE) & CSD_FLAG_LOCK)
        cpu_relax();
}

static void csd_lock(__call_single_data *csd)
{
    csd_lock_wait(csd);
    csd->u_flags |= CSD_FLAG_LOCK;
    // func and info are written after the lock bit is seen set
    smp_wmb();
}

static void csd_unlock(__call_single_data *csd)
{
    WARN_ON(!(csd->u_flags & CSD_FLAG_LOCK));
    // the sender's wait sees what the function did
    __atomic_store_n(&csd->u_flags, 0U, __ATOMIC_RELEASE);
}

// --- queueing --------------------------------------------------------------------------

void __smp_call_single_queue(int cpu, llist_node *node)
{
    // only the first record of an empty queue needs an interrupt: the
    // target drains everything that is there when it gets to it
    // FIXME: the scheduler's idle-polling shortcut (a flag instead of an
    // interrupt) joins once its idle loop polls; until then always interrupt
    if (llist_add(node, &per_cpu(call_single_queue, cpu)))
        arch_send_call_function_single_ipi(cpu);
}

static int generic_exec_single(int cpu, __call_single_data *csd)
{
    if (cpu == (int)smp_processor_id()) {
        smp_call_func_t func = csd->func;
        void *info = csd->info;
        unsigned long flags;
        csd_unlock(csd);
        local_irq_save(flags);
        func(info);
        local_irq_restore(flags);
        return 0;
    }
    if ((unsigned int)cpu >= nr_cpu_ids || !cpu_online(cpu)) {
        csd_unlock(csd);
        return -ENXIO;
    }
    __smp_call_single_queue(cpu, &csd->llist);
    return 0;
}

void generic_smp_call_function_single_interrupt(void) { __flush_smp_call_function_queue(true); }

static void report_offline_record(llist_node *n)
{
    __call_single_data *csd = container_of(n, __call_single_data, llist);
    unsigned int type = csd_type(csd);
    if (type == CSD_TYPE_ASYNC || type == CSD_TYPE_SYNC || type == CSD_TYPE_IRQ_WORK)
        pr_warn("IPI callback %pS sent to offline CPU\n", (void *)csd->func);
    else if (type == CSD_TYPE_TTWU)
        pr_warn("IPI task-wakeup sent to offline CPU\n");
    else
        pr_warn("IPI callback, unknown type %d, sent to offline CPU\n", type);
}

static void __flush_smp_call_function_queue(bool warn_cpu_offline)
{
    static bool warned;
    WARN_ON(!irqs_disabled());
    llist_head *head = this_cpu_ptr(&call_single_queue);
    llist_node *entry = llist_del_all(head);
    entry = llist_reverse_order(entry);
    if (unlikely(warn_cpu_offline && !cpu_online(smp_processor_id()) && !warned && entry)) {
        warned = true;
        WARN(1, "IPI on offline CPU %d\n", smp_processor_id());
        for (llist_node *n = entry; n; n = n->next)
            report_offline_record(n);
    }
    // synchronous records first: their senders are spinning
    llist_node *prev = nullptr;
    for (llist_node *n = entry, *next; n; n = next) {
        next = n->next;
        __call_single_data *csd = container_of(n, __call_single_data, llist);
        if (csd_type(csd) == CSD_TYPE_SYNC) {
            if (prev)
                prev->next = next;
            else
                entry = next;
            csd->func(csd->info);
            csd_unlock(csd);
        } else {
            prev = n;
        }
    }
    if (!entry)
        return;
    prev = nullptr;
    for (llist_node *n = entry, *next; n; n = next) {
        next = n->next;
        __call_single_data *csd = container_of(n, __call_single_data, llist);
        unsigned int type = csd_type(csd);
        if (type == CSD_TYPE_TTWU) {
            prev = n;
            continue;
        }
        if (prev)
            prev->next = next;
        else
            entry = next;
        if (type == CSD_TYPE_ASYNC) {
            smp_call_func_t func = csd->func;
            void *info = csd->info;
            // the function may reuse its record
            csd_unlock(csd);
            func(info);
        } else if (type == CSD_TYPE_IRQ_WORK) {
            irq_work_single(csd);
        }
    }
    if (entry)
        sched_ttwu_pending(entry);
}

void flush_smp_call_function_queue(void)
{
    if (llist_empty(this_cpu_ptr(&call_single_queue)))
        return;
    unsigned long flags;
    local_irq_save(flags);
    unsigned int was_pending = local_softirq_pending();
    __flush_smp_call_function_queue(true);
    if (local_softirq_pending() && !was_pending)
        do_softirq();
    local_irq_restore(flags);
}

// --- calls -------------------------------------------------------------------------------

static void warn_call_context(void)
{
    int cpu = smp_processor_id();
    WARN_ON_ONCE(cpu_online(cpu) && irqs_disabled() && !oops_in_progress);
    WARN_ON_ONCE(!in_task());
}

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
    call_single_data_t csd_stack = {.llist = {nullptr}, .u_flags = CSD_FLAG_LOCK | CSD_TYPE_SYNC, .func = nullptr,
                                    .info = nullptr};
    __call_single_data *csd = &csd_stack;
    // FIXME: preemption is disabled around the call once the scheduler preempts
    warn_call_context();
    if (!wait) {
        csd = this_cpu_ptr(&csd_data);
        csd_lock(csd);
    }
    csd->func = func;
    csd->info = info;
    int err = generic_exec_single(cpu, csd);
    if (wait)
        csd_lock_wait(csd);
    return err;
}

int smp_call_function_single_async(int cpu, call_single_data_t *csd)
{
    if (csd->u_flags & CSD_FLAG_LOCK)
        return -EBUSY;
    csd->u_flags = CSD_FLAG_LOCK;
    smp_wmb();
    return generic_exec_single(cpu, csd);
}

int smp_call_function_any(const cpumask *mask, smp_call_func_t func, void *info, int wait)
{
    unsigned int cpu = smp_processor_id();
    // the current CPU, else the first online one of the mask (one memory
    // node here: every CPU is on the current CPU's node)
    if (!cpumask_test_cpu(cpu, mask))
        cpu = cpumask_first_and(mask, cpu_online_mask);
    return smp_call_function_single(cpu, func, info, wait);
}

static void smp_call_function_many_cond(const cpumask *mask, smp_call_func_t func, void *info,
                                        unsigned int scf_flags, smp_cond_func_t cond_func)
{
    int cpu, this_cpu = smp_processor_id();
    bool wait = scf_flags & SCF_WAIT;
    bool run_local = (scf_flags & SCF_RUN_LOCAL) && cpumask_test_cpu(this_cpu, mask);
    WARN_ON_ONCE(!in_task());
    // the first online target other than this CPU tells whether any remain
    cpu = cpumask_first_and(mask, cpu_online_mask);
    if (cpu == this_cpu)
        cpu = cpumask_next_and(cpu, mask, cpu_online_mask);
    bool run_remote = (unsigned int)cpu < nr_cpu_ids;
    call_function_data *cfd = this_cpu_ptr(&cfd_data);
    if (run_remote) {
        cpumask_and(&cfd->cpumask_targets, mask, cpu_online_mask);
        cpumask_clear_cpu(this_cpu, &cfd->cpumask_targets);
        cpumask_clear(&cfd->cpumask_ipi);
        int nr_cpus = 0, last_cpu = -1;
        for_each_cpu(cpu, &cfd->cpumask_targets) {
            __call_single_data *csd = per_cpu_ptr(cfd->csd, cpu);
            if (cond_func && !cond_func(cpu, info))
                continue;
            csd_lock(csd);
            if (wait)
                csd->u_flags |= CSD_TYPE_SYNC;
            csd->func = func;
            csd->info = info;
            if (llist_add(&csd->llist, &per_cpu(call_single_queue, cpu))) {
                cpumask_set_cpu(cpu, &cfd->cpumask_ipi);
                nr_cpus++;
                last_cpu = cpu;
            }
        }
        // one interrupt for all targets when several need one
        if (nr_cpus == 1)
            arch_send_call_function_single_ipi(last_cpu);
        else if (nr_cpus > 1)
            arch_send_call_function_ipi_mask(&cfd->cpumask_ipi);
    }
    if (run_local && (!cond_func || cond_func(this_cpu, info))) {
        unsigned long flags;
        local_irq_save(flags);
        func(info);
        local_irq_restore(flags);
    }
    if (run_remote && wait) {
        for_each_cpu(cpu, &cfd->cpumask_targets)
            csd_lock_wait(per_cpu_ptr(cfd->csd, cpu));
    }
}

void smp_call_function_many(const cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
    smp_call_function_many_cond(mask, func, info, wait ? SCF_WAIT : 0, nullptr);
}

void smp_call_function(smp_call_func_t func, void *info, int wait)
{
    smp_call_function_many(cpu_online_mask, func, info, wait);
}

void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
                           const cpumask *mask)
{
    unsigned int scf_flags = SCF_RUN_LOCAL;
    if (wait)
        scf_flags |= SCF_WAIT;
    smp_call_function_many_cond(mask, func, info, scf_flags, cond_func);
}

static void do_nothing(void *unused) {}

void kick_all_cpus_sync(void)
{
    // the callers' writes are seen by every CPU once it took the interrupt
    smp_mb();
    smp_call_function(do_nothing, nullptr, 1);
}

void wake_up_all_idle_cpus(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        if (cpu != (int)smp_processor_id() && cpu_online(cpu))
            wake_up_if_idle(cpu);
    }
}

// smp_call_on_cpu: a work item on the system workqueue bound to the CPU.
struct smp_call_on_cpu_struct {
    work_struct work;
    completion done;
    int (*func)(void *);
    void *data;
    int ret;
};

static void smp_call_on_cpu_callback(work_struct *work)
{
    auto *sscs = container_of(work, smp_call_on_cpu_struct, work);
    sscs->ret = sscs->func(sscs->data);
    complete(&sscs->done);
}

int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys)
{
    if (cpu >= nr_cpu_ids || !cpu_online(cpu))
        return -ENXIO;
    smp_call_on_cpu_struct sscs = {};
    init_completion(&sscs.done);
    INIT_WORK(&sscs.work, smp_call_on_cpu_callback);
    sscs.func = func;
    sscs.data = par;
    sscs.ret = -ENXIO;
    (void)queue_work_on(cpu, system_wq, &sscs.work);
    wait_for_completion(&sscs.done);
    return sscs.ret;
}

// --- boot options and bring-up -------------------------------------------------------------

void __weak arch_disable_smp_support(void) {}

int smp_parse_cpu_count(const char *str, unsigned int *count)
{
    if (!str)
        return -EINVAL;
    return kstrtouint(str, 0, count);
}

static int __init nosmp(char *str)
{
    setup_max_cpus = 0;
    arch_disable_smp_support();
    return 0;
}
early_param("nosmp", nosmp);

static int __init maxcpus(char *str)
{
    unsigned int n;
    if (smp_parse_cpu_count(str, &n)) {
        pr_warn("maxcpus=%s: not a CPU count, ignored\n", str ? str : "");
        return 0;
    }
    setup_max_cpus = n;
    if (setup_max_cpus == 0)
        arch_disable_smp_support();
    return 0;
}
early_param("maxcpus", maxcpus);

static int __init nrcpus(char *str)
{
    unsigned int n;
    if (smp_parse_cpu_count(str, &n)) {
        pr_warn("nr_cpus=%s: not a CPU count, ignored\n", str ? str : "");
        return 0;
    }
    if (n > 0 && n < nr_cpu_ids)
        nr_cpu_ids = n;
    return 0;
}
early_param("nr_cpus", nrcpus);

void __init setup_nr_cpu_ids(void)
{
    unsigned int last = find_last_bit(cpumask_bits(cpu_possible_mask), NR_CPUS);
    nr_cpu_ids = last < NR_CPUS ? last + 1 : 1;
}

void __init smp_init(void)
{
    idle_threads_init();
    cpuhp_threads_init();
    pr_info("Bringing up secondary CPUs ...\n");
    bringup_nonboot_cpus(setup_max_cpus);
    unsigned int num_nodes = nr_online_nodes ? nr_online_nodes : 1;
    unsigned int num_cpus = num_online_cpus();
    pr_info("Brought up %d node%s, %d CPU%s\n", num_nodes, num_nodes > 1 ? "s" : "", num_cpus,
            num_cpus > 1 ? "s" : "");
    smp_cpus_done(setup_max_cpus);
}
