// The fake scheduler: task state changes that end a sleep happen under one
// host mutex, and sleepers wait on one condition variable.
#include "fake_sched.h"
#include <host/support.h>
#include <condition_variable>
#include <mutex>
#include <set>
#include <chrono>

static std::mutex fake_lock;
static std::condition_variable fake_cv;
static std::set<task_struct *> fake_sleepers;
static std::set<task_struct *> fake_signals;
static std::set<task_struct *> fake_kills;
std::atomic<int> fake_schedule_calls{0};
std::atomic<int> fake_wakeups{0};
std::atomic<int> fake_setprio_calls{0};

fake_task::fake_task(std::function<void()> fn, int prio)
{
    task.prio = task.static_prio = task.normal_prio = prio;
    refcount_set(&task.usage, 1);
    // each task thread is a CPU of its own (the queued spinlock's per-CPU
    // nodes must not be shared by two threads), round robin over 1..200
    static std::atomic<int> next_cpu{0};
    int cpu = 1 + next_cpu++ % 200;
    task.on_cpu = 1;
    thread = std::thread([this, fn, cpu] {
        host_set_cpu(cpu);
        host_current = &task;
        started = true;
        fn();
    });
    while (!started)
        std::this_thread::yield();
}

void fake_task::join()
{
    if (!thread.joinable())
        return;
    int on_cpu = current->on_cpu;
    WRITE_ONCE(current->on_cpu, 0);
    thread.join();
    WRITE_ONCE(current->on_cpu, on_cpu);
}

void fake_set_signal(task_struct *t, bool pending, bool fatal)
{
    std::lock_guard<std::mutex> l(fake_lock);
    if (pending) {
        fake_signals.insert(t);
        if (fatal)
            fake_kills.insert(t);
    } else {
        fake_signals.erase(t);
        fake_kills.erase(t);
    }
}

bool signal_pending_state(unsigned int state, task_struct *p)
{
    std::lock_guard<std::mutex> l(fake_lock);
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
        return false;
    if (!fake_signals.count(p))
        return false;
    return (state & TASK_INTERRUPTIBLE) || fake_kills.count(p);
}

bool fake_sleeping(task_struct *t)
{
    std::lock_guard<std::mutex> l(fake_lock);
    return fake_sleepers.count(t) != 0;
}

bool fake_wait_sleeping(task_struct *t)
{
    // the waiting test thread counts as off its CPU meanwhile, so that
    // lockers do not spin on it as on a running owner
    int on_cpu = current->on_cpu;
    WRITE_ONCE(current->on_cpu, 0);
    bool slept = false;
    for (int i = 0; i < 5000 && !slept; i++) {
        slept = fake_sleeping(t);
        if (!slept)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    WRITE_ONCE(current->on_cpu, on_cpu);
    return slept;
}

// Sleeps until the state is running again, or until the deadline.
static bool fake_sleep(std::chrono::steady_clock::time_point *deadline)
{
    task_struct *t = current;
    fake_schedule_calls++;
    std::unique_lock<std::mutex> l(fake_lock);
    fake_sleepers.insert(t);
    WRITE_ONCE(t->on_cpu, 0);
    bool timed_out = false;
    while (__atomic_load_n(&t->__state, __ATOMIC_SEQ_CST) != TASK_RUNNING) {
        if (!deadline) {
            fake_cv.wait(l);
        } else if (fake_cv.wait_until(l, *deadline) == std::cv_status::timeout) {
            timed_out = true;
            break;
        }
    }
    fake_sleepers.erase(t);
    WRITE_ONCE(t->on_cpu, 1);
    return timed_out;
}

void schedule(void) { fake_sleep(nullptr); }
void schedule_preempt_disabled(void) { schedule(); }
void io_schedule(void) { schedule(); }
int io_schedule_prepare(void) { return 0; }
void io_schedule_finish(int) {}
int __cond_resched(void) { return 0; }
bool task_curr(const task_struct *p) { return !fake_sleeping(const_cast<task_struct *>(p)); }

int wake_up_state(task_struct *p, unsigned int state)
{
    std::lock_guard<std::mutex> l(fake_lock);
    if (!(__atomic_load_n(&p->__state, __ATOMIC_SEQ_CST) & state))
        return 0;
    __atomic_store_n(&p->__state, TASK_RUNNING, __ATOMIC_SEQ_CST);
    fake_wakeups++;
    fake_cv.notify_all();
    return 1;
}
int wake_up_process(task_struct *p) { return wake_up_state(p, ~0U); }
int default_wake_function(wait_queue_entry *curr, unsigned mode, int wake_flags, void *key)
{
    return wake_up_state((task_struct *)curr->private_, mode);
}

// A tick is a millisecond; a timed sleep that runs out sets the task
// running as the timer would.
long schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::milliseconds(timeout);
    if (fake_sleep(&deadline)) {
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    long used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return used >= timeout ? 0 : timeout - used;
}
long io_schedule_timeout(long timeout) { return schedule_timeout(timeout); }
long schedule_timeout_uninterruptible(long timeout)
{
    __set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}

// Wake queues with nodes of their own (the fake's tasks carry none).
struct fake_wake_node {
    wake_q_node node;
    task_struct *task;
};
void wake_q_add(wake_q_head *head, task_struct *task)
{
    auto *n = new fake_wake_node{{WAKE_Q_TAIL}, task};
    *head->lastp = &n->node;
    head->lastp = &n->node.next;
}
void wake_q_add_safe(wake_q_head *head, task_struct *task) { wake_q_add(head, task); }
void wake_up_q(wake_q_head *head)
{
    wake_q_node *node = head->first;
    while (node != WAKE_Q_TAIL) {
        auto *n = container_of(node, fake_wake_node, node);
        node = node->next;
        wake_up_process(n->task);
        delete n;
    }
    head->first = WAKE_Q_TAIL;
    head->lastp = &head->first;
}

void rt_mutex_setprio(task_struct *p, task_struct *pi_task)
{
    fake_setprio_calls++;
    p->prio = pi_task && pi_task->prio < p->normal_prio ? pi_task->prio : p->normal_prio;
}

// The reader-spin deadline of writers reads nanoseconds of real time.
u64 sched_clock(void)
{
    return (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Fake tasks live as long as their test objects.
void __put_task_struct(task_struct *t) {}

// No fake task is ever asked to stop (weak: programs with fake kernel
// threads have their own).
__attribute__((weak)) bool kthread_should_stop(void) { return false; }
