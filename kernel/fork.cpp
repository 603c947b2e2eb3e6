// Task creation: task records and kernel stacks, and the copy of a task
// into a new one. Kernel threads, the first process and the idle tasks are
// created here.
//
// FIXME: the process subsystem adds what a user process needs: address
// space duplication, files and file-system information, signal handlers
// and the signal record, credentials, namespaces, ptrace, pidfds and the
// fork family of system calls.
//
// Locking: task_list_lock (taken for writing with interrupts disabled)
// guards the task list and the parent/child links; the per-CPU stack cache
// slots change only by atomic exchange.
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
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/timekeeping.h>
#include <ovrel/topology.h>
#include <ovrel/vmalloc.h>

DEFINE_RWLOCK(task_list_lock);
int nr_tasks;
unsigned long total_forks;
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
    free_task(tsk);
}

static task_struct *dup_task_struct(task_struct *orig, int node)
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
    refcount_set(&tsk->rcu_users, 2);
    refcount_set(&tsk->usage, 1);
    tsk->wake_q.next = nullptr;
    tsk->worker_private = nullptr;
    return tsk;

free_tsk:
    kmem_cache_free(task_struct_cachep, tsk);
    return nullptr;
}

void __init fork_init(void)
{
    task_struct_cachep = kmem_cache_create("task_struct", sizeof(task_struct), 64,
                                           SLAB_PANIC_ON_FAILURE, nullptr);
    init_task_process_fields(&init_task);
    unsigned long nr_pages = totalram_pages();
    u64 threads = (u64)nr_pages * PAGE_SIZE / (THREAD_SIZE * 8);
    if (threads > 0x3fffffff)
        threads = 0x3fffffff;
    if (threads < 20)
        threads = 20;
    max_threads = (int)threads;
    // FIXME: free_vm_stack_cache becomes the teardown of the hotplug state
    // "fork:vm_stack_cache" once CPUs can go offline.
    (void)free_vm_stack_cache;
}

void init_task_process_fields(task_struct *p)
{
    INIT_LIST_HEAD(&p->thread_group);
    INIT_LIST_HEAD(&p->thread_node);
    INIT_LIST_HEAD(&p->ptraced);
    INIT_LIST_HEAD(&p->ptrace_entry);
    spin_lock_init(&p->alloc_lock);
}

// ---- copying a task -------------------------------------------------------------------

task_struct *copy_process(pid *pid, int trace, int node, kernel_clone_args *args)
{
    u64 clone_flags = args->flags;
    task_struct *p;
    int retval;

    if (nr_tasks >= max_threads)
        return (task_struct *)ERR_PTR(-EAGAIN);
    p = dup_task_struct(current, node);
    if (!p)
        return (task_struct *)ERR_PTR(-ENOMEM);
    p->vfork_done = nullptr;
    if (args->kthread) {
        if (!set_kthread_struct(p)) {
            retval = -ENOMEM;
            goto bad_fork_free;
        }
    }
    if (args->name)
        strscpy(p->comm, args->name, sizeof(p->comm));

    p->flags &= ~(PF_IDLE | PF_WQ_WORKER | PF_IO_WORKER | PF_USER_WORKER | PF_KTHREAD);
    p->flags |= PF_FORKNOEXEC;
    if (args->kthread)
        p->flags |= PF_KTHREAD;
    if (args->idle)
        p->flags |= PF_IDLE;
    INIT_LIST_HEAD(&p->children);
    INIT_LIST_HEAD(&p->sibling);
    INIT_LIST_HEAD(&p->tasks);
    init_task_process_fields(p);
    spin_lock_init(&p->pi_lock);
    p->pi_waiters = RB_ROOT_CACHED;
    p->pi_blocked_on = nullptr;
    p->trc_ipi_to_cpu = -1;
    INIT_LIST_HEAD(&p->trc_holdout_list);
    INIT_LIST_HEAD(&p->trc_blkd_node);
    p->utime = p->stime = p->gtime = 0;
    p->start_time = ktime_get_ns();
    p->start_boottime = ktime_get_boottime_ns();
    p->exit_state = 0;
    p->exit_code = 0;
    // FIXME: the address space is shared or copied here with the process
    // subsystem; kernel threads and the first process start without one.
    p->mm = nullptr;
    p->active_mm = nullptr;

    retval = sched_fork(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_kthread;
    retval = copy_thread(p, args);
    if (retval)
        goto bad_fork_cleanup_kthread;

    if (pid != &init_struct_pid) {
        pid = alloc_pid(&init_pid_ns, nullptr, 0);
        if (IS_ERR(pid)) {
            retval = PTR_ERR(pid);
            goto bad_fork_cleanup_kthread;
        }
    }
    p->pid = pid_nr(pid);
    p->tgid = p->pid;
    p->group_leader = p;
    p->exit_signal = args->exit_signal;
    for (int i = 0; i < 4; i++)
        INIT_HLIST_NODE(&p->pid_links[i]);

    sched_post_fork(p);

    write_lock_irq(&task_list_lock);
    if (clone_flags & CLONE_SIBLING)
        p->real_parent = current->real_parent;
    else
        p->real_parent = current;
    p->parent = p->real_parent;
    if (likely(p->pid)) {
        p->thread_pid = pid;
        list_add_tail(&p->sibling, &p->real_parent->children);
        list_add_tail(&p->tasks, &init_task.tasks);
        attach_pid(p, PIDTYPE_PID);
        nr_tasks++;
    } else {
        p->thread_pid = &init_struct_pid;
    }
    write_unlock_irq(&task_list_lock);
    return p;

bad_fork_cleanup_kthread:
    if (p->flags & PF_KTHREAD)
        free_kthread_struct(p);
bad_fork_free:
    WRITE_ONCE(p->__state, TASK_DEAD);
    p->flags &= ~PF_KTHREAD;
    put_task_stack(p);
    kmem_cache_free(task_struct_cachep, p);
    return (task_struct *)ERR_PTR(retval);
}

pid_t kernel_clone(kernel_clone_args *args)
{
    task_struct *p = copy_process(nullptr, 0, -1, args);
    if (IS_ERR(p))
        return PTR_ERR(p);
    pid_t nr = p->pid;
    wake_up_new_task(p);
    return nr;
}

pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags)
{
    kernel_clone_args args = {
        .flags = (u64)((flags | CLONE_SHARE_VM | CLONE_NO_TRACE) & ~CLONE_EXIT_SIGNAL_MASK),
        .exit_signal = (int)(flags & CLONE_EXIT_SIGNAL_MASK),
        .kthread = 1,
        .thread_fn = fn,
        .thread_arg = arg,
        .name = name,
    };
    return kernel_clone(&args);
}

pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
    kernel_clone_args args = {
        .flags = (u64)((flags | CLONE_SHARE_VM | CLONE_NO_TRACE) & ~CLONE_EXIT_SIGNAL_MASK),
        .exit_signal = (int)(flags & CLONE_EXIT_SIGNAL_MASK),
        .thread_fn = fn,
        .thread_arg = arg,
    };
    return kernel_clone(&args);
}

task_struct *fork_idle(int cpu)
{
    kernel_clone_args args = {
        .flags = CLONE_SHARE_VM,
        .kthread = 1,
        .idle = 1,
    };
    task_struct *task = copy_process(&init_struct_pid, 0, cpu_to_node(cpu), &args);
    if (!IS_ERR(task))
        init_idle(task, cpu);
    return task;
}
