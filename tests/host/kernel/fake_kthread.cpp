// Fake kernel threads over the fake scheduler (sched/fake_sched.cpp).
#include "fake_kthread.h"
#include "sched/fake_sched.h"
#include <host/support.h>
#include <ovrel/err.h>
#include <ovrel/kthread.h>
#include <ovrel/sched/isolation.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {
// Runs each fake kernel thread as a detached host thread and supplies timers and lock slow paths
// that work in such a process. Creation files the record under its task pointer, and the other
// kthread calls find it again through lookup. A new thread parks in schedule() until it is woken,
// then runs its function unless a stop came first. Timers wait in a pending set until
// fake_timers_run calls the due ones on the caller's own thread.
struct fake_kthread {
    task_struct task{};
    int (*fn)(void *);
    void *data;
    std::atomic<bool> should_stop{false};
    std::atomic<bool> exited{false};
    std::atomic<int> cpu{-1};
    int result = 0;
};
// Never destroyed: detached threads may still use it at exit.
std::mutex &registry_lock = *new std::mutex;
// Entries stay after a thread ends, so kthread_stop can still find the record and read its result.
std::map<task_struct *, fake_kthread *> &registry = *new std::map<task_struct *, fake_kthread *>;
std::atomic<int> alive{0};

// The lock covers only the search. Callers use the record after it is dropped, which works because
// records stay allocated. A task not created here, such as a test's main thread, gives null.
fake_kthread *lookup(task_struct *t)
{
    std::lock_guard<std::mutex> l(registry_lock);
    auto it = registry.find(t);
    return it == registry.end() ? nullptr : it->second;
}
} // namespace

int fake_kthreads_alive(void) { return alive.load(); }

// _exit runs no destructors or exit handlers and flushes no stdio buffers, so both streams are
// flushed by hand first.
void fake_kthread_exit_program(int code)
{
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}

task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[], ...)
{
    auto *k = new fake_kthread;
    k->fn = threadfn;
    k->data = data;
    va_list args;
    va_start(args, namefmt);
    vsnprintf(k->task.comm, sizeof(k->task.comm), namefmt, args);
    va_end(args);
    k->task.flags = PF_KTHREAD;
    // Set before the host thread exists, so that its first schedule() finds a sleeping state
    // instead of a running one.
    k->task.__state = TASK_UNINTERRUPTIBLE;
    {
        std::lock_guard<std::mutex> l(registry_lock);
        registry[&k->task] = k;
    }
    // Raised before the host thread starts, so the thread's own decrement cannot come first and
    // take the count below zero.
    alive++;
    // Lives on the creator's stack and is captured by reference. The wait loop below keeps this
    // frame alive until the thread has stored to it.
    std::atomic<bool> started{false};
    std::thread([k, &started] {
        // Set before started, so by the time the creator gets the task pointer the thread already
        // has its own identity.
        host_current = &k->task;
        started = true;
        schedule(); // until the creator wakes it
        // Read after the first wake-up, so a bind made between creation and waking takes effect.
        // -1 means no CPU was chosen.
        if (k->cpu >= 0)
            host_set_cpu(k->cpu);
        if (!k->should_stop)
            k->result = k->fn(k->data);
        else
            k->result = -EINTR;
        alive--;
        // Must be the last store: kthread_stop spins on it and then reads the plain int result,
        // which this atomic store publishes. The alive count has dropped by then too.
        k->exited = true;
    }).detach();
    while (!started)
        std::this_thread::yield();
    return &k->task;
}

// A mask of several CPUs, or of none, leaves the earlier binding as it was.
void kthread_bind_mask(task_struct *t, const cpumask *mask)
{
    // a one-CPU mask pins the thread to that CPU
    if (cpumask_weight(mask) == 1)
        lookup(t)->cpu = (int)cpumask_first(mask);
}
void kthread_bind(task_struct *t, unsigned int cpu) { lookup(t)->cpu = (int)cpu; }
void kthread_set_per_cpu(task_struct *t, int cpu) {}
void *kthread_data(task_struct *t)
{
    fake_kthread *k = lookup(t);
    return k ? k->data : nullptr;
}
// The calling thread must have been created here, because the lookup result is used unchecked.
bool kthread_should_stop(void) { return lookup(current)->should_stop; }
// The flag is raised before the wake-up so that the woken thread sees it. A thread stopped before
// its first wake-up never runs its function and gives -EINTR; otherwise the function's own value
// comes back.
int kthread_stop(task_struct *t)
{
    fake_kthread *k = lookup(t);
    k->should_stop = true;
    wake_up_process(t);
    while (!k->exited)
        std::this_thread::yield();
    return k->result;
}
void set_user_nice(task_struct *p, long nice) {}
int set_cpus_allowed_ptr(task_struct *p, const cpumask *new_mask) { return 0; }
void __set_task_comm(task_struct *tsk, const char *from, bool exec) { strscpy(tsk->comm, from, sizeof(tsk->comm)); }
long schedule_timeout_interruptible(long timeout)
{
    __set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}
const cpumask *housekeeping_cpumask(enum hk_type type) { return cpu_possible_mask; }

// ---- fake timers: pending until a test runs the due ones -----------------------------------
#include <ovrel/mmzone.h>
#include <ovrel/timer.h>
#include <set>
#include <ovrel/jiffies.h>

nodemask_t node_online_map = {1};

namespace {
// Recursive because mod_timer holds it while calling fake_timer_del, which takes it again.
std::recursive_mutex &timer_lock = *new std::recursive_mutex;
std::set<timer_list *> &pending = *new std::set<timer_list *>;
// Only its address matters: it makes pprev non-null, the mark of a pending timer.
timer_list *pending_marker; // what pprev points at while pending
} // namespace

void init_timer_key(timer_list *timer, void (*func)(timer_list *), unsigned int flags, const char *name, void *key)
{
    timer->bucket_link.next = nullptr;
    timer->bucket_link.pprev = nullptr;
    timer->function = func;
    timer->flags = flags;
}

// erase gives 0 or 1, so the answer tells whether the timer was pending. Deleting an idle timer is
// harmless.
static int fake_timer_del(timer_list *timer)
{
    std::lock_guard<std::recursive_mutex> l(timer_lock);
    bool was = pending.erase(timer);
    timer->bucket_link.pprev = nullptr;
    return was;
}

// Moves a pending timer or arms an idle one, answering 1 or 0 for which it was. The expiry changes
// under the lock because fake_timers_run reads it there.
int mod_timer(timer_list *timer, unsigned long expires)
{
    std::lock_guard<std::recursive_mutex> l(timer_lock);
    int was = fake_timer_del(timer);
    timer->expires = expires;
    pending.insert(timer);
    timer->bucket_link.pprev = &pending_marker;
    return was;
}
void add_timer(timer_list *timer) { (void)mod_timer(timer, timer->expires); }
void add_timer_on(timer_list *timer, int cpu) { add_timer(timer); }
int timer_delete(timer_list *timer) { return fake_timer_del(timer); }
int timer_delete_sync(timer_list *timer) { return fake_timer_del(timer); }

// The search restarts after every callback, since a callback may add or delete timers and so
// invalidate an iterator. Due timers run in set order, not by expiry. One that re-arms itself for
// a time already due runs again in the same call.
int fake_timers_run(void)
{
    int ran = 0;
    for (;;) {
        timer_list *due = nullptr;
        {
            std::lock_guard<std::recursive_mutex> l(timer_lock);
            // The signed difference survives a wrap of jiffies: expiry ULONG_MAX with jiffies 2
            // gives 3 and is due, while expiry 10 with jiffies 7 gives -3 and waits.
            for (timer_list *t : pending)
                if ((long)(jiffies - t->expires) >= 0) {
                    due = t;
                    break;
                }
            if (!due)
                return ran;
            pending.erase(due);
            due->bucket_link.pprev = nullptr;
        }
        // Called with the lock dropped and the timer already marked idle, so the function can
        // re-arm its own timer.
        due->function(due);
        ran++;
    }
}

// ---- spinlocks safe for many threads per CPU -----------------------------------------------
// The queued slow path keeps one queue node per CPU: in the kernel two
// tasks never spin on one CPU at once, but here several threads stand for
// the same CPU. These slow paths spin on the lock word alone.
#include <ovrel/spinlock.h>
#include <sched.h>

void queued_spin_lock_slowpath(spinlock *lock, u32 val)
{
    for (;;) {
        // Reset on each pass, because a failed exchange overwrites it with the value found in the
        // lock.
        u32 expect = 0;
        if (__atomic_compare_exchange_n(&lock->val, &expect, _Q_LOCKED_VAL, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return;
        sched_yield();
    }
}

void queued_read_lock_slowpath(rwlock *lock)
{
    // Without this the waiting reader would keep the count above zero, and a writer, which needs
    // exactly zero, could not get in.
    __atomic_fetch_sub(&lock->cnts, _QR_BIAS, __ATOMIC_RELAXED); // the fast path's bias
    for (;;) {
        u32 c = __atomic_load_n(&lock->cnts, __ATOMIC_RELAXED);
        if (!(c & _QW_WMASK) &&
            __atomic_compare_exchange_n(&lock->cnts, &c, c + _QR_BIAS, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
        sched_yield();
    }
}

void queued_write_lock_slowpath(rwlock *lock)
{
    for (;;) {
        u32 expect = 0;
        if (__atomic_compare_exchange_n(&lock->cnts, &expect, _QW_LOCKED, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return;
        sched_yield();
    }
}

// Makes a single attempt, so it can also fail with no writer present, when another reader changes
// the count between the load and the exchange.
int _raw_read_trylock(rwlock *lock)
{
    u32 c = __atomic_load_n(&lock->cnts, __ATOMIC_RELAXED);
    return !(c & _QW_WMASK) &&
           __atomic_compare_exchange_n(&lock->cnts, &c, c + _QR_BIAS, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

int _raw_write_trylock(rwlock *lock)
{
    u32 expect = 0;
    return __atomic_compare_exchange_n(&lock->cnts, &expect, _QW_LOCKED, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

bool in_lock_functions(unsigned long addr) { return false; }
