// Kernel threads: every one is forked by the "kthreadd" daemon from one
// clean context; the creator gets a sleeping task it may bind, park, wake
// or stop. Each thread has a record with its function, its stop and park
// requests and the completions its creator waits on.
//
// Locking: kthread_create_lock guards the request list; the hand-over of a
// request between creator, daemon and new thread is decided by exchanging
// `done` with null; record flags change with atomic bit operations.
#include <ovrel/kthread.h>
#include <ovrel/bug.h>
#include <ovrel/completion.h>
#include <ovrel/cpumask.h>
#include <ovrel/err.h>
#include <ovrel/topology.h>
#include <ovrel/kernel.h>
#include <ovrel/list.h>
#include <ovrel/pid.h>
#include <ovrel/printk.h>
#include <ovrel/sched/task.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <stdarg.h>

// Creates kernel threads on request and steers them through binding, parking, stopping and exit. A
// creator queues a request, wakes the daemon and sleeps on a completion on its own stack; the
// daemon forks kthread_body, which publishes its task and sleeps until the creator wakes it. From
// then on the two sides talk through the flag bits and completions of the record behind
// worker_private. Stop and park are cooperative: kthread_stop and kthread_park block until the
// thread notices the bit, so a thread function has to poll for them. Binding needs an inactive
// task and therefore comes before the first wake-up.
task_struct *kthreadd_task;

// The kernel-thread record.
struct kthread {
    // The stop and park bits are set by other tasks and polled by the thread itself;
    // KTHREAD_IS_PER_CPU makes kthread_unpark bind the thread again.
    unsigned long flags;
    // Used for rebinding only while KTHREAD_IS_PER_CPU is set; kthread_create_on_cpu fills it in
    // without setting that bit.
    unsigned int cpu;
    // Written by kthread_exit before the task dies, read by kthread_stop once `exited` has fired.
    int result;
    int (*threadfn)(void *);
    void *data;
    completion parked;
    completion exited;
    cgroup_subsys_state *blkcg_css;
    char *full_name; // the whole name when it does not fit the task name
};

// One creation request.
struct kthread_create_info {
    int (*threadfn)(void *data);
    void *data;
    int node;
    // The new task, or an ERR_PTR if the fork failed; to be read only after `done` has fired.
    task_struct *result;
    // Points into the creator's stack. Whoever exchanges it for null and gets the pointer may use
    // it; whoever gets null has lost the race.
    completion *done;
    list_head list;
};

static DEFINE_SPINLOCK(kthread_create_lock);
static list_head kthread_create_list __guarded_by(kthread_create_lock) =
    LIST_HEAD_INIT(kthread_create_list);

// Warns about a task that is no kernel thread but still returns the cast pointer, and many callers
// use it unchecked. Where the kind of task is uncertain, use __to_kthread and test for null.
static inline kthread *to_kthread(task_struct *k)
{
    WARN_ON(!(k->flags & PF_KTHREAD));
    return (kthread *)k->worker_private;
}

// The record of a task that may or may not be a kernel thread.
static inline kthread *__to_kthread(task_struct *p)
{
    void *kt = p->worker_private;
    if (kt && !(p->flags & PF_KTHREAD))
        kt = nullptr;
    return (kthread *)kt;
}

void get_kthread_comm(char *buf, size_t buf_size, task_struct *tsk)
{
    kthread *kt = to_kthread(tsk);
    if (!kt || !kt->full_name) {
        strscpy(buf, tsk->comm, buf_size);
        return;
    }
    // strscpy need not touch the bytes behind the terminator, so the buffer is cleared first and
    // no stale content remains in its tail.
    memset(buf, 0, buf_size);
    strscpy(buf, kt->full_name, buf_size);
}

bool set_kthread_struct(task_struct *p)
{
    if (WARN_ON_ONCE(p->worker_private && (p->flags & PF_KTHREAD) && p != current))
        return false;
    kthread *kt = (kthread *)kzalloc(sizeof(*kt), GFP_KERNEL);
    if (!kt)
        return false;
    init_completion(&kt->exited);
    init_completion(&kt->parked);
    // The exit path signals vfork_done, so pointing it at `exited` is what lets kthread_stop learn
    // that the thread is gone.
    p->vfork_done = &kt->exited;
    p->worker_private = kt;
    return true;
}

void free_kthread_struct(task_struct *k)
{
    kthread *kt = __to_kthread(k);
    if (!kt)
        return;
    WARN_ON_ONCE(kt->blkcg_css);
    // Cleared before the memory goes, so that a later __to_kthread yields null instead of a
    // dangling record.
    k->worker_private = nullptr;
    kfree(kt->full_name);
    kfree(kt);
}

bool kthread_should_stop(void) { return test_bit(KTHREAD_SHOULD_STOP, &to_kthread(current)->flags); }

bool __kthread_should_park(task_struct *k) { return test_bit(KTHREAD_SHOULD_PARK, &to_kthread(k)->flags); }

bool kthread_should_park(void) { return __kthread_should_park(current); }

bool kthread_freezable_should_stop(bool *was_frozen)
{
    cond_resched();
    // FIXME: the freezer is entered here once system sleep exists.
    if (was_frozen)
        *was_frozen = false;
    return kthread_should_stop();
}

// Null for other tasks, and also for a kernel thread that has not yet got as far as storing its
// function in kthread_body, as the record starts zeroed.
void *kthread_func(task_struct *task)
{
    kthread *kt = __to_kthread(task);
    return kt ? (void *)kt->threadfn : nullptr;
}

void *kthread_data(task_struct *task) { return to_kthread(task)->data; }

// Unlike kthread_data, this accepts a task without a record and answers null.
void *kthread_probe_data(task_struct *task)
{
    kthread *kt = __to_kthread(task);
    return kt ? kt->data : nullptr;
}

static void __kthread_parkme(kthread *self)
{
    for (;;) {
        // a concurrent wake-up must not overwrite the parked state
        set_special_state(TASK_PARKED);
        // Tested after the state is set: if kthread_unpark clears the bit before this test, the
        // loop ends; if it does so after, its wake-up finds the task in TASK_PARKED and makes it
        // run again.
        if (!test_bit(KTHREAD_SHOULD_PARK, &self->flags))
            break;
        complete(&self->parked);
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

void kthread_parkme(void) { __kthread_parkme(to_kthread(current)); }

void __noreturn kthread_exit(long result)
{
    kthread *kt = to_kthread(current);
    // do_exit gets 0 whatever happened; the thread's own result travels only through the record,
    // cut down to int.
    kt->result = (int)result;
    do_exit(0);
}

// The completion fires while the thread is still alive, so a waiter may not assume that the task
// has ended. A null completion is skipped.
void __noreturn kthread_complete_and_exit(completion *comp, long code)
{
    if (comp)
        complete(comp);
    kthread_exit(code);
}

// The function every kernel thread starts in.
static int kthread_body(void *_create)
{
    static const sched_param param = {.sched_priority = 0};
    kthread_create_info *create = (kthread_create_info *)_create;
    // Copied before the exchange below, because once `done` has been completed the creator frees
    // the request.
    int (*threadfn)(void *data) = create->threadfn;
    void *data = create->data;
    kthread *self = to_kthread(current);
    int ret;

    completion *done = __atomic_exchange_n(&create->done, nullptr, __ATOMIC_ACQ_REL);
    if (!done) {
        // the creator was killed while waiting
        kfree(create);
        kthread_exit(-EINTR);
    }
    self->threadfn = threadfn;
    self->data = data;

    // the daemon's policy and CPUs were inherited: back to the defaults
    (void)sched_setscheduler_nocheck(current, SCHED_NORMAL, &param);
    (void)set_cpus_allowed_ptr(current, cpu_possible_mask);

    // Set before the creator is told, so that a wake-up arriving before schedule() is not lost and
    // binding can wait for exactly this state. The result must be stored before complete() for the
    // same reason: the creator reads it at once.
    __set_current_state(TASK_UNINTERRUPTIBLE);
    create->result = current;
    complete(done);
    schedule();

    // A thread stopped before it ever ran skips its function, and kthread_stop then returns
    // -EINTR. A park request made that early is honoured before the function starts.
    ret = -EINTR;
    if (!test_bit(KTHREAD_SHOULD_STOP, &self->flags)) {
        __kthread_parkme(self);
        ret = threadfn(data);
    }
    kthread_exit(ret);
}

// create_kthread leaves the wanted node in the daemon's own task, so a fork made by the daemon
// gets that node, while other tasks get -1, no preference.
int tsk_fork_get_node(task_struct *tsk)
{
    if (tsk == kthreadd_task)
        return tsk->pref_node_fork;
    return -1;
}

static void create_kthread(kthread_create_info *create)
{
    current->pref_node_fork = create->node;
    pid_t pid = kernel_thread(kthread_body, create, nullptr, CLONE_SHARE_FS | CLONE_SHARE_FILES | SIGCHLD_NR);
    if (pid < 0) {
        // No thread exists to answer, so the daemon takes its part in the exchange: it either
        // frees the abandoned request or passes the error on, for example ERR_PTR(-ENOMEM) for a
        // pid of -ENOMEM.
        completion *done = __atomic_exchange_n(&create->done, nullptr, __ATOMIC_ACQ_REL);
        if (!done) {
            kfree(create);
            return;
        }
        create->result = (task_struct *)ERR_PTR(pid);
        complete(done);
    }
}

static task_struct *__kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                             const char namefmt[], va_list args)
{
    DECLARE_COMPLETION_ONSTACK(done);
    task_struct *task;
    kthread_create_info *create = (kthread_create_info *)kmalloc(sizeof(*create), GFP_KERNEL);

    if (!create)
        return (task_struct *)ERR_PTR(-ENOMEM);
    create->threadfn = threadfn;
    create->data = data;
    create->node = node;
    create->done = &done;

    spin_lock(&kthread_create_lock);
    list_add_tail(&create->list, &kthread_create_list);
    spin_unlock(&kthread_create_lock);
    // Comes after the request is on the list, so the woken daemon finds it.
    wake_up_process(kthreadd_task);

    if (unlikely(wait_for_completion_killable(&done))) {
        // killed: whoever sees `done` cleared first frees the request
        if (__atomic_exchange_n(&create->done, nullptr, __ATOMIC_ACQ_REL))
            return (task_struct *)ERR_PTR(-EINTR);
        // The other side has already taken the pointer to `done` and is about to complete it.
        // Returning now would pull the stack frame from under it, so even a killed creator waits
        // here, then handles the result normally.
        wait_for_completion(&done);
    }
    task = create->result;
    if (!IS_ERR(task)) {
        char name[TASK_COMM_LEN];
        va_list aq;
        // The arguments may be walked twice, here and by kvasprintf below, and a va_list cannot be
        // reused after vsnprintf.
        va_copy(aq, args);
        int len = vsnprintf(name, sizeof(name), namefmt, aq);
        va_end(aq);
        // vsnprintf returns the untruncated length without the terminator. In a 16-byte buffer 15
        // characters fit, while a result of 16 means the name was cut and the whole one goes into
        // the record.
        if (len >= TASK_COMM_LEN) {
            kthread *kt = to_kthread(task);
            kt->full_name = kvasprintf(GFP_KERNEL, namefmt, args);
        }
        unsigned long flags;
        spin_lock_irqsave(&task->pi_lock, flags);
        strscpy(task->comm, name, sizeof(task->comm));
        spin_unlock_irqrestore(&task->pi_lock, flags);
    }
    kfree(create);
    return task;
}

task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                    const char namefmt[], ...)
{
    va_list args;
    va_start(args, namefmt);
    task_struct *task = __kthread_create_on_node(threadfn, data, node, namefmt, args);
    va_end(args);
    return task;
}

static void __kthread_bind_mask(task_struct *p, const cpumask *mask, unsigned int state)
{
    // Affinity is changed only once the task is off its CPU in the given state; if it is found in
    // another state, nothing is changed.
    if (!wait_task_inactive(p, state)) {
        WARN_ON(1);
        return;
    }
    unsigned long flags;
    spin_lock_irqsave(&p->pi_lock, flags);
    do_set_cpus_allowed(p, mask);
    // Bars later affinity changes from outside; kthread_set_per_cpu expects to find it set.
    p->flags |= PF_NO_SETAFFINITY;
    spin_unlock_irqrestore(&p->pi_lock, flags);
}

static void __kthread_bind(task_struct *p, unsigned int cpu, unsigned int state)
{
    __kthread_bind_mask(p, cpumask_of(cpu), state);
}

void kthread_bind_mask(task_struct *p, const cpumask *mask)
{
    __kthread_bind_mask(p, mask, TASK_UNINTERRUPTIBLE);
}

void kthread_bind(task_struct *p, unsigned int cpu) { __kthread_bind(p, cpu, TASK_UNINTERRUPTIBLE); }

task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
                                   const char *namefmt)
{
    // The CPU number is the only format argument: "name/%u" with CPU 3 gives "name/3".
    task_struct *p = kthread_create_on_node(threadfn, data, cpu_to_node(cpu), namefmt, cpu);
    if (IS_ERR(p))
        return p;
    kthread_bind(p, cpu);
    to_kthread(p)->cpu = cpu;
    return p;
}

void kthread_set_per_cpu(task_struct *k, int cpu)
{
    kthread *kt = __to_kthread(k);
    if (!kt)
        return;
    WARN_ON_ONCE(!(k->flags & PF_NO_SETAFFINITY));
    // A negative CPU withdraws the per-CPU mark and leaves the stored number alone.
    if (cpu < 0) {
        clear_bit(KTHREAD_IS_PER_CPU, &kt->flags);
        return;
    }
    kt->cpu = cpu;
    set_bit(KTHREAD_IS_PER_CPU, &kt->flags);
}

bool kthread_is_per_cpu(task_struct *p)
{
    kthread *kt = __to_kthread(p);
    if (!kt)
        return false;
    return test_bit(KTHREAD_IS_PER_CPU, &kt->flags);
}

void kthread_unpark(task_struct *k)
{
    kthread *kt = to_kthread(k);
    if (!test_bit(KTHREAD_SHOULD_PARK, &kt->flags))
        return;
    // a per-CPU thread may have been created while its CPU was offline
    if (test_bit(KTHREAD_IS_PER_CPU, &kt->flags))
        __kthread_bind(k, kt->cpu, TASK_PARKED);
    // Cleared only after binding, which needs the thread to stay parked. The wake-up is limited to
    // TASK_PARKED, so a thread sleeping for another reason is not disturbed.
    clear_bit(KTHREAD_SHOULD_PARK, &kt->flags);
    wake_up_state(k, TASK_PARKED);
}

int kthread_park(task_struct *k)
{
    kthread *kt = to_kthread(k);
    if (WARN_ON(k->flags & PF_EXITING))
        return -ENOSYS;
    if (WARN_ON_ONCE(test_bit(KTHREAD_SHOULD_PARK, &kt->flags)))
        return -EBUSY;
    set_bit(KTHREAD_SHOULD_PARK, &kt->flags);
    // A thread parking itself only marks the request and must still call kthread_parkme. For
    // another thread the call returns once it is parked and off its CPU.
    if (k != current) {
        wake_up_process(k);
        wait_for_completion(&kt->parked);
        WARN_ON_ONCE(!wait_task_inactive(k, TASK_PARKED));
    }
    return 0;
}

int kthread_stop(task_struct *k)
{
    // Keeps the task from being freed between its exit and the reading of the result.
    get_task_struct(k);
    kthread *kt = to_kthread(k);
    set_bit(KTHREAD_SHOULD_STOP, &kt->flags);
    // Follows the stop bit, so a parked thread that is released here already sees that it should
    // stop.
    kthread_unpark(k);
    // Makes interruptible waits inside the thread function end as if a signal were pending, so the
    // thread gets to check the stop bit.
    set_bit(TIF_NOTIFY_SIGNAL, &k->thread_info.flags);
    wake_up_process(k);
    wait_for_completion(&kt->exited);
    int ret = kt->result;
    put_task_struct(k);
    return ret;
}

int kthreadd(void *unused)
{
    task_struct *tsk = current;
    strscpy(tsk->comm, "kthreadd", sizeof(tsk->comm));
    // FIXME: ignoring all signals and the cgroup-migration mark come with
    // signals and control groups.
    (void)set_cpus_allowed_ptr(tsk, cpu_possible_mask);
    current->flags |= PF_NOFREEZE;

    for (;;) {
        // Set before the list is looked at: a request queued after the check turns the state back
        // to running, and schedule() does not sleep on it.
        set_current_state(TASK_INTERRUPTIBLE);
        spin_lock(&kthread_create_lock);
        bool empty = list_empty(&kthread_create_list);
        spin_unlock(&kthread_create_lock);
        if (empty)
            schedule();
        __set_current_state(TASK_RUNNING);

        spin_lock(&kthread_create_lock);
        while (!list_empty(&kthread_create_list)) {
            kthread_create_info *create =
                list_entry(kthread_create_list.next, kthread_create_info, list);
            list_del_init(&create->list);
            // Forking can sleep, so the spinlock is dropped for each request and the list is read
            // afresh from its head afterwards.
            spin_unlock(&kthread_create_lock);
            create_kthread(create);
            spin_lock(&kthread_create_lock);
        }
        spin_unlock(&kthread_create_lock);
    }
    return 0;
}

void kthread_use_mm(mm_struct *mm)
{
    task_struct *tsk = current;
    WARN_ON_ONCE(!(tsk->flags & PF_KTHREAD));
    WARN_ON_ONCE(tsk->mm);
    // FIXME: address-space references and the translation-context switch
    // come with the address-space code.
    local_irq_disable();
    tsk->active_mm = mm;
    tsk->mm = mm;
    local_irq_enable();
}

void kthread_unuse_mm(mm_struct *mm)
{
    task_struct *tsk = current;
    WARN_ON_ONCE(!(tsk->flags & PF_KTHREAD));
    WARN_ON_ONCE(!tsk->mm);
    smp_mb();
    local_irq_disable();
    tsk->mm = nullptr;
    local_irq_enable();
}

void kthread_associate_blkcg(cgroup_subsys_state *css)
{
    kthread *kt = __to_kthread(current);
    if (!kt)
        return;
    // FIXME: references on the block-cgroup state come with control groups
    kt->blkcg_css = css;
}

// Null both for a task without a record and for a kernel thread with nothing associated.
cgroup_subsys_state *kthread_blkcg(void)
{
    kthread *kt = __to_kthread(current);
    return kt ? kt->blkcg_css : nullptr;
}
