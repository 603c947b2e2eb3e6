// Task records and kernel stacks: duplicating the caller's record with a
// fresh stack, the per-CPU cache of freed stacks, freeing records, and the
// boot-time limits and caches of process creation (fork_copy.cpp builds
// the rest of a new task, fork_clone.cpp holds the entry points).
//
// Locking: the per-CPU stack cache slots change only by atomic exchange and
// compare-exchange; task_list_lock (fork_copy.cpp) guards the process tree.
#include <ovrel/fs_struct.h>
#include <ovrel/sched/task.h>
#include <ovrel/bug.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/err.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/kthread.h>
#include <ovrel/mm.h>
#include <ovrel/percpu.h>
#include <ovrel/pid.h>
#include <ovrel/printk.h>
#include <ovrel/random.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/nsproxy.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/timekeeping.h>
#include <ovrel/topology.h>
#include <ovrel/vmalloc.h>
#include <ovrel/cred.h>
#include <ovrel/sched/signal.h>

#include "fork_internal.h"
#include <ovrel/sysctl.h>

int max_threads;
static kmem_cache *task_struct_cachep;

// ---- kernel stacks --------------------------------------------------------------------

#define NR_CACHED_STACKS 2
static DEFINE_PER_CPU(void *, cached_stacks[NR_CACHED_STACKS]);

static void *alloc_thread_stack_node(task_struct *tsk, int node)
{
    for (int i = 0; i < NR_CACHED_STACKS; i++) {
        void *s = __atomic_exchange_n(this_cpu_ptr(&cached_stacks[i]), nullptr, __ATOMIC_ACQ_REL);
        if (!s)
            continue;
        memset(s, 0, THREAD_SIZE);
        tsk->stack = s;
        return s;
    }
    // aligned to twice its size so that the entry code can detect overflow
    void *stack = __vmalloc_node(THREAD_SIZE, THREAD_ALIGN, GFP_KERNEL | __GFP_ZERO, node,
                                 __builtin_return_address(0));
    tsk->stack = stack;
    return stack;
}

static bool try_release_thread_stack_to_cache(void *stack)
{
    for (int i = 0; i < NR_CACHED_STACKS; i++) {
        void *expected = nullptr;
        if (__atomic_compare_exchange_n(this_cpu_ptr(&cached_stacks[i]), &expected, stack, false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

// The stack's own first bytes carry the callback that frees it.
struct vm_stack {
    rcu_head rcu;
    void *stack;
};

static void thread_stack_free_rcu(rcu_head *rh)
{
    vm_stack *vm = container_of(rh, vm_stack, rcu);
    void *stack = vm->stack;
    if (try_release_thread_stack_to_cache(stack))
        return;
    vfree(stack);
}

static void free_thread_stack(task_struct *tsk)
{
    void *stack = tsk->stack;
    tsk->stack = nullptr;
    if (!stack || try_release_thread_stack_to_cache(stack))
        return;
    vm_stack *vm = (vm_stack *)stack;
    vm->stack = stack;
    call_rcu(&vm->rcu, thread_stack_free_rcu);
}

void put_task_stack(task_struct *tsk)
{
    if (!refcount_dec_and_test(&tsk->stack_refcount))
        return;
    if (WARN_ON(READ_ONCE(tsk->__state) != TASK_DEAD))
        return;
    free_thread_stack(tsk);
}

static int free_vm_stack_cache(unsigned int cpu)
{
    for (int i = 0; i < NR_CACHED_STACKS; i++) {
        void *s = __atomic_exchange_n(per_cpu_ptr(&cached_stacks[i], cpu), nullptr, __ATOMIC_ACQ_REL);
        if (s)
            vfree(s);
    }
    return 0;
}

// ---- task records ---------------------------------------------------------------------

void free_task(task_struct *tsk)
{
    WARN_ON_ONCE(refcount_read(&tsk->stack_refcount) != 0);
    if (tsk->flags & PF_KTHREAD)
        free_kthread_struct(tsk);
    kmem_cache_free(task_struct_cachep, tsk);
}

void __put_task_struct(task_struct *tsk)
{
    WARN_ON(!tsk->exit_state);
    WARN_ON(refcount_read(&tsk->usage));
    WARN_ON(tsk == current);
    // FIXME: asynchronous I/O rings, cgroups, NUMA balancing and the
    // security blob are released here once they exist.
    exit_creds(tsk);
    put_signal_struct(tsk->signal);
    free_task(tsk);
}

void __delayed_free_task(rcu_head *rhp) { free_task(container_of(rhp, task_struct, rcu)); }

void __put_task_struct_rcu_cb(rcu_head *rhp)
{
    __put_task_struct(container_of(rhp, task_struct, rcu));
}

void put_signal_struct(signal_struct *sig)
{
    if (sig && refcount_dec_and_test(&sig->sigcnt))
        free_signal_struct(sig);
}

void free_signal_struct(signal_struct *sig)
{
    // FIXME: task statistics, the autogroup and the OOM victim's address
    // space are dropped here once they exist.
    kmem_cache_free(signal_cachep, sig);
}

task_struct *dup_task_struct(task_struct *orig, int node)
{
    task_struct *tsk = (task_struct *)kmem_cache_alloc(task_struct_cachep, GFP_KERNEL);
    if (!tsk)
        return nullptr;
    if (arch_dup_task_struct(tsk, orig))
        goto free_tsk;
    if (!alloc_thread_stack_node(tsk, node))
        goto free_tsk;
    refcount_set(&tsk->stack_refcount, 1);
    clear_tsk_need_resched(tsk);
    set_task_stack_end_magic(tsk);
    tsk->stack_canary = get_random_u64() & ~0xffUL;
    if (orig->cpus_ptr == &orig->cpus_mask)
        tsk->cpus_ptr = &tsk->cpus_mask;
    tsk->user_cpus_ptr = nullptr;
    // the parent's cached resident-set deltas are the parent's to fold: a
    // thread sharing the address space would count them twice
    for (int &c : tsk->rss_count)
        c = 0;
    tsk->rss_events = 0;
    tsk->rss_mm = nullptr;
    refcount_set(&tsk->rcu_users, 2);
    refcount_set(&tsk->usage, 1);
    // nothing of another subsystem stays shared with the parent
    tsk->wake_q.next = nullptr;
    tsk->worker_private = nullptr;
    tsk->migration_pending = nullptr;
    tsk->last_woken_task = nullptr;
    tsk->pi_top_task = nullptr;
    tsk->splice_pipe = nullptr; // the internal copy pipe is per task
    return tsk;

free_tsk:
    kmem_cache_free(task_struct_cachep, tsk);
    return nullptr;
}

void __init fork_init(void)
{
    // register sets (thread state) are the part copied to and from user space
    task_struct_cachep = kmem_cache_create_usercopy("task_struct", sizeof(task_struct), 64,
                                                    SLAB_PANIC_ON_FAILURE, offsetof(task_struct, thread),
                                                    sizeof(task_struct::thread), nullptr);
    init_task_process_fields(&init_task);
    init_signals.quick_threads = 1;
    max_threads = max_threads_for_pages(totalram_pages());
    // FIXME: the initial task's process and pending-signal limits and the
    // initial user namespace's counts take max_threads / 2 once the
    // resource limits and per-user counts are set up here.
    // FIXME: free_vm_stack_cache becomes the teardown of the hotplug state
    // "fork:vm_stack_cache" once CPUs can go offline.
    (void)free_vm_stack_cache;
}

void init_task_process_fields(task_struct *p)
{
    INIT_LIST_HEAD(&p->thread_group);
    INIT_LIST_HEAD(&p->ptraced);
    INIT_LIST_HEAD(&p->ptrace_entry);
    spin_lock_init(&p->alloc_lock);
}

unsigned int max_threads_for_pages(unsigned long nr_pages)
{
    u64 threads;
    // more than 64 bits of bytes: no memory limit on the count
    if (fls64(nr_pages) + fls64(PAGE_SIZE) > 64)
        threads = MAX_THREADS_LIMIT;
    else
        threads = (u64)nr_pages * PAGE_SIZE / ((u64)THREAD_SIZE * 8);
    return (unsigned int)clamp<u64>(threads, MIN_THREADS, MAX_THREADS_LIMIT);
}

kmem_cache *sighand_cachep;
kmem_cache *signal_cachep;

// A freed table may become another table while an RCU reader still looks
// at it: its lock and wait queue are set up once per object, never again.
static void sighand_ctor(void *data)
{
    sighand_struct *sighand = (sighand_struct *)data;
    spin_lock_init(&sighand->siglock);
    init_waitqueue_head(&sighand->signalfd_wqh);
}

void __init proc_caches_init(void)
{
    sighand_cachep = kmem_cache_create("sighand_cache", sizeof(sighand_struct), 0,
                                       SLAB_HWCACHE_ALIGN | SLAB_PANIC_ON_FAILURE | SLAB_DESTROY_BY_RCU | SLAB_MEMCG_ACCOUNT,
                                       sighand_ctor);
    signal_cachep = kmem_cache_create("signal_cache", sizeof(signal_struct), 0,
                                      SLAB_HWCACHE_ALIGN | SLAB_PANIC_ON_FAILURE, nullptr);
    fs_struct_cache_init();
    nsproxy_cache_init();
    // FIXME: "files_cache" comes with the descriptor tables; the
    // area and address-space caches with their subsystems.
}

// ---- sysctl: kernel.threads-max, kernel.unprivileged_userns_clone ----
extern int unprivileged_userns_clone;

static int max_threads_min = 1;
static int max_threads_max = 0x3fffffff; // FUTEX_TID_MASK: thread ids must fit it

// Works on a copy, so an out-of-range write leaves max_threads untouched.
static int sysctl_max_threads(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int threads = max_threads;
    ctl_table t = *table;
    t.data = &threads;
    t.extra1 = &max_threads_min;
    t.extra2 = &max_threads_max;
    int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    max_threads = threads;
    return 0;
}

static ctl_table fork_sysctl_table[] = {
    {.procname = "threads-max", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sysctl_max_threads},
    {.procname = "unprivileged_userns_clone", .data = &unprivileged_userns_clone, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {},
};

static int __init fork_sysctls_init(void)
{
    register_sysctl_init("kernel", fork_sysctl_table);
    return 0;
}
late_initcall(fork_sysctls_init);
// ---- end sysctl ----
