// Reader-writer semaphores: the count word's fast paths, wake marking that
// grants readers in batches, the read and write slow paths with lock
// stealing, hand-over after a tick, and writer spinning on a running writer.
#include <ovrel/rwsem.h>
#include <ovrel/sched.h>
#include <ovrel/wait.h>
#include <ovrel/jiffies.h>
#include <ovrel/rcupdate.h>
#include <ovrel/errno.h>
#include <ovrel/bug.h>
#include <ovrel/sched/clock.h>
#include <ovrel/time.h>
#include <asm/barrier.h>

// The primitives manipulate the count word and wait_lock directly; callers
// are checked against the annotations in <ovrel/rwsem.h>.
#define RWSEM_PRIMITIVE __no_thread_safety_analysis

enum rwsem_waiter_type { RWSEM_WAITING_FOR_WRITE, RWSEM_WAITING_FOR_READ };
// ANY wakes whatever is first in the queue. READERS leaves a first writer asleep because readers
// hold the lock. READ_OWNED says the caller holds a read lock itself, so rwsem_mark_wake can skip
// its trial increment.
enum rwsem_wake_type { RWSEM_WAKE_ANY, RWSEM_WAKE_READERS, RWSEM_WAKE_READ_OWNED };
enum owner_state { OWNER_NULL = 1, OWNER_WRITER = 2, OWNER_READER = 4, OWNER_NONSPINNABLE = 8 };
#define MAX_READERS_WAKEUP 0x100

// Lives on the waiting task's stack and is linked into wait_list under wait_lock. It must not be
// touched after a reader's task field has been cleared, as that reader may already have returned.
struct rwsem_waiter {
    list_head list;
    task_struct *task; // cleared (release) when a reader is granted the lock
    rwsem_waiter_type type;
    // The jiffies value after which the waiter may demand hand-over instead of being overtaken
    // again.
    unsigned long timeout;
    // Records that the hand-over flag in the count was raised for this waiter; while it is set on
    // the first waiter, no other queued writer may take the lock.
    bool handoff_set;
};

#define rwsem_first_waiter(sem) list_first_entry(&(sem)->wait_list, rwsem_waiter, list)

static inline unsigned long rwsem_count(rw_semaphore *sem) { return (unsigned long)atomic_long_read(&sem->count); }
static inline bool count_cmpxchg(rw_semaphore *sem, unsigned long *old, unsigned long n, int order)
{
    // On failure the current count is written back to *old, so the callers' loops test fresh flags
    // without another read.
    return __atomic_compare_exchange_n(&sem->count.counter, (long *)old, (long)n, false, order, __ATOMIC_RELAXED);
}

void __init_rwsem(rw_semaphore *sem, const char *name, void *key)
{
    atomic_long_set(&sem->count, 0);
    atomic_long_set(&sem->owner, 0);
    osq_lock_init(&sem->osq);
    spin_lock_init(&sem->wait_lock);
    INIT_LIST_HEAD(&sem->wait_list);
}

static inline void rwsem_set_owner(rw_semaphore *sem) { atomic_long_set(&sem->owner, (long)current); }
static inline void rwsem_clear_owner(rw_semaphore *sem) { atomic_long_set(&sem->owner, 0); }

// Marks reader ownership by `owner`, keeping the non-spinnable bit.
static inline void __rwsem_set_reader_owned(rw_semaphore *sem, task_struct *owner)
{
    // For readers the task pointer is just a hint, since several may hold the lock and the latest
    // to record itself wins. What the spinners rely on is the flag bits.
    unsigned long val = (unsigned long)owner | RWSEM_READER_OWNED |
                        ((unsigned long)atomic_long_read(&sem->owner) & RWSEM_NONSPINNABLE);
    atomic_long_set(&sem->owner, (long)val);
}
static inline void rwsem_set_reader_owned(rw_semaphore *sem) { __rwsem_set_reader_owned(sem, current); }

static inline bool is_rwsem_reader_owned(rw_semaphore *sem)
{
    return atomic_long_read(&sem->owner) & RWSEM_READER_OWNED;
}

static inline void rwsem_set_nonspinnable(rw_semaphore *sem)
{
    long owner = atomic_long_read(&sem->owner);
    do {
        // Applies to reader-owned locks alone. Each failed exchange reloads owner, so a writer
        // that took over meanwhile ends the loop instead of being marked.
        if (!(owner & RWSEM_READER_OWNED) || (owner & RWSEM_NONSPINNABLE))
            return;
    } while (!atomic_long_try_cmpxchg(&sem->owner, &owner, owner | RWSEM_NONSPINNABLE));
}

static inline void clear_nonspinnable(rw_semaphore *sem)
{
    // The read first avoids an atomic write to a shared cache line when the bit is already clear.
    if (atomic_long_read(&sem->owner) & RWSEM_NONSPINNABLE)
        atomic_long_and(~(long)RWSEM_NONSPINNABLE, &sem->owner);
}

static inline bool rwsem_test_oflags(rw_semaphore *sem, long flags) { return atomic_long_read(&sem->owner) & flags; }

static inline void rwsem_del_waiter(rw_semaphore *sem, rwsem_waiter *waiter) __requires(&sem->wait_lock)
{
    list_del(&waiter->list);
    if (likely(!list_empty(&sem->wait_list)))
        return;
    // Both flags describe the queue and go with its last waiter. A hand-over flag left behind
    // without a waiter would keep blocking the unqueued write path.
    atomic_long_and(~(long)(RWSEM_FLAG_HANDOFF | RWSEM_FLAG_WAITERS), &sem->count);
}

// Wake marking: picks the tasks to wake (with wait_lock held); they are
// woken by the caller after the lock is dropped.
static void rwsem_mark_wake(rw_semaphore *sem, rwsem_wake_type wake_type, wake_q_head *wake_q)
    __requires(&sem->wait_lock)
{
    rwsem_waiter *waiter = rwsem_first_waiter(sem), *tmp;
    long oldcount, woken = 0, adjustment = 0;
    LIST_HEAD(wlist);

    // A writer at the head is woken but not granted the lock; it competes in rwsem_try_write_lock.
    // Readers behind it are not woken on this path.
    if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
        if (wake_type == RWSEM_WAKE_ANY)
            wake_q_add(wake_q, waiter->task); // it takes the lock itself
        return;
    }
    // A negative count means the reader part has overflowed into the sign bit, so no further
    // readers are added.
    if (unlikely(atomic_long_read(&sem->count) < 0))
        return;

    if (wake_type != RWSEM_WAKE_READ_OWNED) {
        task_struct *owner;
        // A trial reader increment goes in before the writer bit is examined. If the old count
        // shows no writer, none can acquire from here on, because its exchange would now see a
        // reader.
        adjustment = RWSEM_READER_BIAS;
        oldcount = atomic_long_fetch_add(adjustment, &sem->count);
        if (unlikely(oldcount & RWSEM_WRITER_MASK)) {
            // a writer stole the lock: undo, and ask for hand-over when due
            if (time_after(jiffies, waiter->timeout)) {
                if (!(oldcount & RWSEM_FLAG_HANDOFF)) {
                    // The value applied below is the negated sum, -(RWSEM_READER_BIAS -
                    // RWSEM_FLAG_HANDOFF), so one atomic step takes the trial reader back and
                    // raises the flag.
                    adjustment -= RWSEM_FLAG_HANDOFF;
                    waiter->handoff_set = true;
                }
            }
            atomic_long_add(-adjustment, &sem->count);
            return;
        }
        owner = waiter->task;
        __rwsem_set_reader_owned(sem, owner);
    }

    // Collects readers from the whole queue, including those behind writers, while the writers
    // keep their places. At most 256 readers move in one pass, which bounds the time spent under
    // wait_lock.
    list_for_each_entry_safe(waiter, tmp, &sem->wait_list, list) {
        if (waiter->type == RWSEM_WAITING_FOR_WRITE)
            continue;
        woken++;
        list_move_tail(&waiter->list, &wlist);
        if (unlikely(woken >= MAX_READERS_WAKEUP))
            break;
    }

    // The trial reader is already counted and must not be added twice. Example: three readers
    // collected after a trial increment give 3 - 1 = 2 further biases; under RWSEM_WAKE_READ_OWNED
    // there was no trial, and all three are added.
    adjustment = woken * RWSEM_READER_BIAS - adjustment;
    oldcount = atomic_long_read(&sem->count);
    // With the queue empty the waiters flag goes in the same atomic step as the reader count, and
    // a pending hand-over goes with it.
    if (list_empty(&sem->wait_list)) {
        adjustment -= RWSEM_FLAG_WAITERS;
        if (oldcount & RWSEM_FLAG_HANDOFF)
            adjustment -= RWSEM_FLAG_HANDOFF;
    } else if (woken) {
        // The first waiter was a reader and has now been granted the lock, which fulfils any
        // hand-over that was requested.
        if (oldcount & RWSEM_FLAG_HANDOFF)
            adjustment -= RWSEM_FLAG_HANDOFF;
    }
    // Zero occurs when the trial increment covered the one reader granted, other waiters remain
    // and no hand-over was pending.
    if (adjustment)
        atomic_long_add(adjustment, &sem->count);

    // the reader count was raised before any reader is released
    list_for_each_entry_safe(waiter, tmp, &wlist, list) {
        task_struct *t = waiter->task;
        // Once its task field is cleared the reader may return and even exit, so the reference
        // must be taken before that store. wake_q_add_safe takes the reference over.
        get_task_struct(t);
        // after this store the waiter may return and its record vanish
        smp_store_release(&waiter->task, (task_struct *)nullptr);
        wake_q_add_safe(wake_q, t);
    }
}

// The conditional wake after a waiter queued itself.
static void rwsem_cond_wake_waiter(rw_semaphore *sem, long count, wake_q_head *wake_q) __requires(&sem->wait_lock)
{
    rwsem_wake_type wake_type;
    // A writer holds the lock and will wake the queue itself on release.
    if (count & RWSEM_WRITER_MASK)
        return;
    // Readers hold the lock, so just further readers could join them; waking a writer would be
    // pointless.
    if (count & RWSEM_READER_MASK) {
        wake_type = RWSEM_WAKE_READERS;
    } else {
        wake_type = RWSEM_WAKE_ANY;
        // The lock is free, so the ban on spinning left by a long reader phase no longer applies.
        clear_nonspinnable(sem);
    }
    rwsem_mark_wake(sem, wake_type, wake_q);
}

// Removes a failing waiter; the next one is woken if it was first.
static void rwsem_del_wake_waiter(rw_semaphore *sem, rwsem_waiter *waiter, wake_q_head *wake_q) RWSEM_PRIMITIVE
{
    // Called with wait_lock held and returns with it released. Whether the waiter was first has to
    // be read before it is unlinked.
    bool first = rwsem_first_waiter(sem) == waiter;
    wake_q_init(wake_q);
    rwsem_del_waiter(sem, waiter);
    // A wake-up meant for the departing first waiter would otherwise be lost, so its successor
    // gets the chance in its place.
    if (!list_empty(&sem->wait_list) && first)
        rwsem_mark_wake(sem, RWSEM_WAKE_ANY, wake_q);
    spin_unlock_irq(&sem->wait_lock);
    if (!wake_q_empty(wake_q))
        wake_up_q(wake_q);
}

// The queued write attempt (wait_lock held).
static bool rwsem_try_write_lock(rw_semaphore *sem, rwsem_waiter *waiter) __requires(&sem->wait_lock)
{
    rwsem_waiter *first = rwsem_first_waiter(sem);
    unsigned long count = rwsem_count(sem), n;
    do {
        bool has_handoff = count & RWSEM_FLAG_HANDOFF;
        if (has_handoff) {
            // A hand-over raised for the first waiter reserves the lock for it; without one, any
            // queued writer that finds the lock free may take it.
            if (first->handoff_set && first != waiter)
                return false;
        }
        n = count;
        if (count & RWSEM_LOCK_MASK) {
            // The lock is held. An ordinary task waits until its timeout has passed before asking
            // for hand-over, a real-time task asks at once, and a flag that is already up need not
            // be set again.
            if (has_handoff || (current->prio >= MAX_RT_PRIO && !time_after(jiffies, waiter->timeout)))
                return false;
            n |= RWSEM_FLAG_HANDOFF;
        } else {
            n |= RWSEM_WRITER_LOCKED;
            n &= ~RWSEM_FLAG_HANDOFF;
            // next equal to prev means a single entry, which is this waiter. It is about to leave,
            // so the waiters flag goes in the same exchange that takes the lock.
            if ((sem->wait_list.next == sem->wait_list.prev))
                n &= ~RWSEM_FLAG_WAITERS;
        }
    } while (!count_cmpxchg(sem, &count, n, __ATOMIC_ACQUIRE));

    // The exchange succeeded but just raised the hand-over flag; the lock is still held by someone
    // else.
    if (n & RWSEM_FLAG_HANDOFF) {
        first->handoff_set = true;
        return false;
    }
    // A plain list_del, because the exchange has already brought the flags in line with the
    // shorter queue; rwsem_del_waiter would change them a second time.
    list_del(&waiter->list);
    rwsem_set_owner(sem);
    return true;
}

// --- writer spinning ------------------------------------------------------------------

static inline owner_state rwsem_owner_state(task_struct *owner, unsigned long flags)
{
    // The order of the tests matters: the non-spinnable bit can accompany reader ownership and has
    // to win over it.
    if (flags & RWSEM_NONSPINNABLE)
        return OWNER_NONSPINNABLE;
    if (flags & RWSEM_READER_OWNED)
        return OWNER_READER;
    return owner ? OWNER_WRITER : OWNER_NULL;
}

static inline task_struct *rwsem_owner_flags(rw_semaphore *sem, unsigned long *flags)
{
    // Pointer and flags come from one read, so they belong to the same moment.
    unsigned long owner = (unsigned long)atomic_long_read(&sem->owner);
    *flags = owner & RWSEM_OWNER_FLAGS_MASK;
    return (task_struct *)(owner & ~RWSEM_OWNER_FLAGS_MASK);
}

// Returns at once unless a writer owns the lock. Otherwise it spins until the owner word changes
// and reports the new state, or gives up with OWNER_NONSPINNABLE when the owner stops running or
// this CPU is needed for something else.
static owner_state rwsem_spin_on_owner(rw_semaphore *sem)
{
    unsigned long flags, new_flags;
    task_struct *new_owner, *owner = rwsem_owner_flags(sem, &flags);
    owner_state state = rwsem_owner_state(owner, flags);
    if (state != OWNER_WRITER)
        return state;
    // Keeps the owner's task_struct readable for the on_cpu test even if that writer releases the
    // lock and exits.
    rcu_read_lock();
    for (;;) {
        new_owner = rwsem_owner_flags(sem, &new_flags);
        if (new_owner != owner || new_flags != flags) {
            state = rwsem_owner_state(new_owner, new_flags);
            break;
        }
        barrier();
        if (need_resched() || !READ_ONCE(owner->on_cpu)) {
            state = OWNER_NONSPINNABLE;
            break;
        }
        cpu_relax();
    }
    rcu_read_unlock();
    return state;
}

static inline bool rwsem_try_write_lock_unqueued(rw_semaphore *sem)
{
    unsigned long count = rwsem_count(sem);
    // Takes a free lock past the queue unless a hand-over is pending. The waiters flag is carried
    // over in the new count, so the later up_write still wakes the queue.
    while (!(count & (RWSEM_LOCK_MASK | RWSEM_FLAG_HANDOFF))) {
        if (count_cmpxchg(sem, &count, count | RWSEM_WRITER_LOCKED, __ATOMIC_ACQUIRE)) {
            rwsem_set_owner(sem);
            return true;
        }
    }
    return false;
}

static bool rwsem_can_spin_on_owner(rw_semaphore *sem)
{
    unsigned long flags;
    if (need_resched())
        return false;
    rcu_read_lock();
    task_struct *owner = rwsem_owner_flags(sem, &flags);
    // Spinning is worth starting when no owner is recorded, when readers own the lock, or when the
    // owning writer is running, provided the non-spinnable bit is clear.
    bool ret = !(flags & RWSEM_NONSPINNABLE) && (!owner || (flags & RWSEM_READER_OWNED) || READ_ONCE(owner->on_cpu));
    rcu_read_unlock();
    return ret;
}

// The spin time allowed on reader owners: 10 to 25 us, with the readers.
static inline u64 rwsem_rspin_threshold(rw_semaphore *sem)
{
    long count = atomic_long_read(&sem->count);
    int readers = (int)(count >> RWSEM_READER_SHIFT);
    if (readers > 30)
        readers = 30;
    // Returns an absolute time. No readers give 20 / 2 = 10 us, ten give 30 / 2 = 15 us, and
    // thirty or more give 50 / 2 = 25 us from now.
    return sched_clock() + ((20 + readers) * NSEC_PER_USEC) / 2;
}

static bool rwsem_optimistic_spin(rw_semaphore *sem)
{
    bool taken = false;
    owner_state prev_owner_state = OWNER_NULL;
    int loop = 0;
    u64 rspin_threshold = 0;

    // Admits one spinner at a time to the owner word; the others wait in the osq queue. Failure
    // here means this task should stop spinning and queue up to sleep.
    if (!osq_lock(&sem->osq))
        return false;
    for (;;) {
        owner_state owner_state = rwsem_spin_on_owner(sem);
        if (owner_state == OWNER_NONSPINNABLE)
            break;
        taken = rwsem_try_write_lock_unqueued(sem);
        if (taken)
            break;
        if (owner_state == OWNER_READER) {
            // The time limit starts when a reader phase begins and not on each round. A writer
            // phase in between starts it anew.
            if (prev_owner_state != OWNER_READER) {
                if (rwsem_test_oflags(sem, RWSEM_NONSPINNABLE))
                    break;
                rspin_threshold = rwsem_rspin_threshold(sem);
                loop = 0;
            } else if (!(++loop & 0xf) && (sched_clock() > rspin_threshold)) {
                // The clock is read on every sixteenth round, when the low four bits of loop are
                // zero. Once the limit has passed, the bit keeps other writers from spinning on
                // these readers as well.
                rwsem_set_nonspinnable(sem);
                break;
            }
        }
        if (owner_state != OWNER_WRITER) {
            if (need_resched())
                break;
            // A real-time task could keep the lock holder from running on this CPU, so it stops
            // spinning. It gets one more round if the previous state was a writer, since the lock
            // may just have been released.
            if (current->prio < MAX_RT_PRIO && prev_owner_state != OWNER_WRITER)
                break;
        }
        prev_owner_state = owner_state;
        cpu_relax();
    }
    osq_unlock(&sem->osq);
    return taken;
}

// --- slow paths ---------------------------------------------------------------------------

static int rwsem_down_read_slowpath(rw_semaphore *sem, long count, unsigned int state) RWSEM_PRIMITIVE
{
    long adjustment = -(long)RWSEM_READER_BIAS;
    // count was read after this task's own reader bias was added, so rcnt 1 means no other reader.
    long rcnt = count >> RWSEM_READER_SHIFT;
    rwsem_waiter waiter;
    DEFINE_WAKE_Q(wake_q);

    // Lock stealing: not while several readers hold it with others queued.
    if ((atomic_long_read(&sem->owner) & RWSEM_READER_OWNED) && (rcnt > 1) && !(count & RWSEM_WRITER_LOCKED))
        goto queue;
    // No writer holds the lock and no hand-over is pending, so the bias added on the fast path
    // stands as the acquisition.
    if (!(count & (RWSEM_WRITER_LOCKED | RWSEM_FLAG_HANDOFF))) {
        rwsem_set_reader_owned(sem);
        // the only reader wakes the readers queued behind it
        if ((rcnt == 1) && (count & RWSEM_FLAG_WAITERS)) {
            spin_lock_irq(&sem->wait_lock);
            if (!list_empty(&sem->wait_list))
                rwsem_mark_wake(sem, RWSEM_WAKE_READ_OWNED, &wake_q);
            spin_unlock_irq(&sem->wait_lock);
            wake_up_q(&wake_q);
        }
        return 0;
    }

queue:
    waiter.task = current;
    waiter.type = RWSEM_WAITING_FOR_READ;
    waiter.timeout = jiffies + 1;
    waiter.handoff_set = false;

    // Until here this task's reader bias is still in the count, even though it may not hold the
    // lock.
    spin_lock_irq(&sem->wait_lock);
    if (list_empty(&sem->wait_list)) {
        if (!(atomic_long_read(&sem->count) & RWSEM_WRITER_MASK)) {
            // the announcement stands: the lock is ours
            spin_unlock_irq(&sem->wait_lock);
            rwsem_set_reader_owned(sem);
            return 0;
        }
        // The first waiter also raises the waiters flag. A single addition then withdraws the bias
        // and announces the queue, so a releasing task sees either the reader or the waiter.
        adjustment += RWSEM_FLAG_WAITERS;
    }
    list_add_tail(&waiter.list, &sem->wait_list);
    count = atomic_long_add_return(adjustment, &sem->count);
    // The holder may have released the lock before the waiter was announced and woken no one, so
    // the new count is checked here.
    rwsem_cond_wake_waiter(sem, count, &wake_q);
    spin_unlock_irq(&sem->wait_lock);
    if (!wake_q_empty(&wake_q))
        wake_up_q(&wake_q);

    // FIXME: the contention trace events come with the trace core.
    for (;;) {
        // The state is set before the grant is tested. A grant that lands in between wakes the
        // task again, so schedule cannot sleep through it. The acquire load pairs with the release
        // store in rwsem_mark_wake.
        set_current_state(state);
        if (!smp_load_acquire(&waiter.task))
            break; // granted
        if (signal_pending_state(state, current)) {
            spin_lock_irq(&sem->wait_lock);
            // Checked again under wait_lock: a reader granted the lock in the meantime is already
            // in the count and has to return success despite the signal.
            if (waiter.task)
                goto out_nolock;
            spin_unlock_irq(&sem->wait_lock);
            break; // granted just now
        }
        schedule_preempt_disabled();
    }
    __set_current_state(TASK_RUNNING);
    return 0;

out_nolock:
    rwsem_del_wake_waiter(sem, &waiter, &wake_q);
    __set_current_state(TASK_RUNNING);
    return -EINTR;
}

static int rwsem_down_write_slowpath(rw_semaphore *sem, unsigned int state) RWSEM_PRIMITIVE
{
    rwsem_waiter waiter;
    DEFINE_WAKE_Q(wake_q);

    // Spinning comes first, before the task is queued, and can take the lock without touching
    // wait_lock.
    if (rwsem_can_spin_on_owner(sem) && rwsem_optimistic_spin(sem))
        return 0;

    waiter.task = current;
    waiter.type = RWSEM_WAITING_FOR_WRITE;
    waiter.timeout = jiffies + 1;
    waiter.handoff_set = false;

    spin_lock_irq(&sem->wait_lock);
    bool first = list_empty(&sem->wait_list);
    list_add_tail(&waiter.list, &sem->wait_list);
    if (first) {
        // The first waiter just announces itself; its attempt in the loop below covers a lock that
        // was released in the meantime.
        atomic_long_or(RWSEM_FLAG_WAITERS, &sem->count);
    } else {
        rwsem_cond_wake_waiter(sem, atomic_long_read(&sem->count), &wake_q);
        if (!wake_q_empty(&wake_q)) {
            // Waking is done without wait_lock. This waiter stays queued throughout, and the wake
            // queue is emptied so that it can be used again.
            spin_unlock_irq(&sem->wait_lock);
            wake_up_q(&wake_q);
            wake_q_init(&wake_q);
            spin_lock_irq(&sem->wait_lock);
        }
    }

    set_current_state(state);
    for (;;) {
        if (rwsem_try_write_lock(sem, &waiter))
            break;
        spin_unlock_irq(&sem->wait_lock);
        if (signal_pending_state(state, current))
            goto out_nolock;
        // OWNER_NULL means the owner has cleared itself and the lock is about to be free, so
        // sleeping would waste the hand-over. The task state is still set from before, as schedule
        // was not called.
        if (waiter.handoff_set) {
            // the first waiter with hand-over spins while the owner runs
            if (rwsem_spin_on_owner(sem) == OWNER_NULL)
                goto trylock_again;
        }
        schedule_preempt_disabled();
        set_current_state(state);
trylock_again:
        spin_lock_irq(&sem->wait_lock);
    }
    __set_current_state(TASK_RUNNING);
    spin_unlock_irq(&sem->wait_lock);
    return 0;

out_nolock:
    __set_current_state(TASK_RUNNING);
    // rwsem_del_wake_waiter expects wait_lock held and releases it, so there is no unlock here.
    spin_lock_irq(&sem->wait_lock);
    rwsem_del_wake_waiter(sem, &waiter, &wake_q);
    return -EINTR;
}

static void rwsem_wake(rw_semaphore *sem) RWSEM_PRIMITIVE
{
    unsigned long flags;
    DEFINE_WAKE_Q(wake_q);
    spin_lock_irqsave(&sem->wait_lock, flags);
    // The queue may have emptied between the caller's look at the flag and taking wait_lock, and
    // rwsem_mark_wake needs a first waiter.
    if (!list_empty(&sem->wait_list))
        rwsem_mark_wake(sem, RWSEM_WAKE_ANY, &wake_q);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    wake_up_q(&wake_q);
}

// --- entry points ----------------------------------------------------------------------

// The read fast path: false when the slow path must run with *cntp.
static inline bool rwsem_read_trylock(rw_semaphore *sem, long *cntp)
{
    *cntp = (long)__atomic_add_fetch(&sem->count.counter, (long)RWSEM_READER_BIAS, __ATOMIC_ACQUIRE);
    // The reader part has overflowed into the sign bit. The warning appears once, and writers are
    // kept from spinning on such a lock.
    if (WARN_ON_ONCE(*cntp < 0))
        rwsem_set_nonspinnable(sem);
    // On failure the added bias stays in the count, and the slow path either keeps it as the
    // acquisition or takes it back when queueing.
    if (!(*cntp & RWSEM_READ_FAILED_MASK)) {
        rwsem_set_reader_owned(sem);
        return true;
    }
    return false;
}

static inline int __down_read_common(rw_semaphore *sem, unsigned int state)
{
    long count;
    (void)__cond_resched(); // whether it rescheduled does not matter
    if (!rwsem_read_trylock(sem, &count))
        return rwsem_down_read_slowpath(sem, count, state);
    return 0;
}

void down_read(rw_semaphore *sem) { (void)__down_read_common(sem, TASK_UNINTERRUPTIBLE); } // cannot fail

int down_read_interruptible(rw_semaphore *sem) { return __down_read_common(sem, TASK_INTERRUPTIBLE); }

int down_read_killable(rw_semaphore *sem) { return __down_read_common(sem, TASK_KILLABLE); }

int down_read_trylock(rw_semaphore *sem)
{
    unsigned long tmp = rwsem_count(sem);
    // The bias is added just when no flag forbids it, so a failed trylock leaves the count
    // unchanged, unlike rwsem_read_trylock.
    while (!(tmp & RWSEM_READ_FAILED_MASK)) {
        if (count_cmpxchg(sem, &tmp, tmp + RWSEM_READER_BIAS, __ATOMIC_ACQUIRE)) {
            rwsem_set_reader_owned(sem);
            return 1;
        }
    }
    return 0;
}

static inline int __down_write_common(rw_semaphore *sem, unsigned int state)
{
    unsigned long zero = 0;
    (void)__cond_resched(); // whether it rescheduled does not matter
    // Needs a count of exactly zero: no readers, no writer and no flags. A free lock with waiters
    // therefore goes to the slow path.
    if (likely(count_cmpxchg(sem, &zero, RWSEM_WRITER_LOCKED, __ATOMIC_ACQUIRE))) {
        rwsem_set_owner(sem);
        return 0;
    }
    return rwsem_down_write_slowpath(sem, state);
}

void down_write(rw_semaphore *sem) { (void)__down_write_common(sem, TASK_UNINTERRUPTIBLE); } // cannot fail

int down_write_killable(rw_semaphore *sem) { return __down_write_common(sem, TASK_KILLABLE); }

int down_write_trylock(rw_semaphore *sem)
{
    unsigned long zero = 0;
    if (count_cmpxchg(sem, &zero, RWSEM_WRITER_LOCKED, __ATOMIC_ACQUIRE)) {
        rwsem_set_owner(sem);
        return 1;
    }
    return 0;
}

void up_read(rw_semaphore *sem)
{
    unsigned long tmp = (unsigned long)__atomic_sub_fetch(&sem->count.counter, (long)RWSEM_READER_BIAS, __ATOMIC_RELEASE);
    // Wakes just when the last reader leaves and someone waits. With two readers the first up_read
    // still sees a reader in the mask and returns; the second sees the waiters flag alone.
    if (unlikely((tmp & (RWSEM_LOCK_MASK | RWSEM_FLAG_WAITERS)) == RWSEM_FLAG_WAITERS)) {
        clear_nonspinnable(sem);
        rwsem_wake(sem);
    }
}

void up_write(rw_semaphore *sem)
{
    // The owner is cleared while the lock is still held. After the subtraction another task could
    // have recorded itself, and this store would wipe that out.
    rwsem_clear_owner(sem);
    unsigned long tmp = (unsigned long)__atomic_fetch_sub(&sem->count.counter, (long)RWSEM_WRITER_LOCKED, __ATOMIC_RELEASE);
    if (unlikely(tmp & RWSEM_FLAG_WAITERS))
        rwsem_wake(sem);
}

void downgrade_write(rw_semaphore *sem)
{
    unsigned long flags;
    DEFINE_WAKE_Q(wake_q);
    // One addition swaps the writer bit for a reader bias, so the lock is at no moment free for
    // another writer to take.
    long tmp = __atomic_fetch_add(&sem->count.counter, (long)(-RWSEM_WRITER_LOCKED + RWSEM_READER_BIAS), __ATOMIC_RELEASE);
    rwsem_set_reader_owned(sem);
    if (!(tmp & RWSEM_FLAG_WAITERS))
        return;
    spin_lock_irqsave(&sem->wait_lock, flags);
    // The caller now holds a read lock, so readers can be granted without a trial increment; a
    // writer at the head of the queue stays asleep.
    if (!list_empty(&sem->wait_list))
        rwsem_mark_wake(sem, RWSEM_WAKE_READ_OWNED, &wake_q);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    wake_up_q(&wake_q);
}
