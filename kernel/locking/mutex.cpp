// Mutexes and wound-wait mutexes: the owner word with its waiter, hand-over
// and pick-up flags, optimistic spinning on a running owner, the FIFO (or
// stamp-ordered) wait list and the wound-wait rules.
#include <ovrel/mutex.h>
#include <ovrel/ww_mutex.h>
#include <ovrel/sched.h>
#include <ovrel/wait.h>
#include <ovrel/rcupdate.h>
#include <ovrel/errno.h>
#include <ovrel/bug.h>
#include <asm/barrier.h>

// The lock primitives manipulate wait_lock and the owner word directly; the
// analysis checks their callers against the annotations in <ovrel/mutex.h>.
#define MUTEX_PRIMITIVE __no_thread_safety_analysis

static inline unsigned long mutex_owner_word(mutex *lock) { return (unsigned long)atomic_long_read(&lock->owner); }
static inline task_struct *__owner_task(unsigned long owner) { return (task_struct *)(owner & ~(unsigned long)MUTEX_FLAGS); }
static inline unsigned long __owner_flags(unsigned long owner) { return owner & MUTEX_FLAGS; }
static inline task_struct *__mutex_owner(mutex *lock) { return __owner_task(mutex_owner_word(lock)); }

void __mutex_init(mutex *lock, const char *name, void *key)
{
    atomic_long_set(&lock->owner, 0);
    spin_lock_init(&lock->wait_lock);
    osq_lock_init(&lock->osq);
    INIT_LIST_HEAD(&lock->wait_list);
}

bool mutex_is_locked(mutex *lock) { return __mutex_owner(lock) != nullptr; }

static inline bool owner_cmpxchg(mutex *lock, unsigned long *old, unsigned long n, int order)
{
    return __atomic_compare_exchange_n(&lock->owner.counter, (long *)old, (long)n, false, order, __ATOMIC_RELAXED);
}

// One pass of the try algorithm: true when the current task now holds the
// lock. With `handoff`, may set MUTEX_FLAG_HANDOFF instead (not a taking).
static bool __mutex_trylock_common(mutex *lock, bool handoff)
{
    unsigned long curr = (unsigned long)current;
    unsigned long owner = mutex_owner_word(lock);
    for (;;) {
        unsigned long flags = __owner_flags(owner);
        unsigned long task = owner & ~(unsigned long)MUTEX_FLAGS;
        if (task) {
            if (flags & MUTEX_FLAG_PICKUP) {
                if (task != curr)
                    return false; // handed to another task
                flags &= ~(unsigned long)MUTEX_FLAG_PICKUP;
            } else if (handoff && !(flags & MUTEX_FLAG_HANDOFF)) {
                flags |= MUTEX_FLAG_HANDOFF;
            } else {
                return false;
            }
        } else {
            task = curr; // a free lock keeps its waiters flag
        }
        if (owner_cmpxchg(lock, &owner, task | flags, __ATOMIC_ACQUIRE))
            return task == curr;
    }
}

static inline bool __mutex_trylock(mutex *lock) { return __mutex_trylock_common(lock, false); }

static inline bool __mutex_trylock_fast(mutex *lock)
{
    unsigned long zero = 0;
    return owner_cmpxchg(lock, &zero, (unsigned long)current, __ATOMIC_ACQUIRE);
}

static inline bool __mutex_unlock_fast(mutex *lock)
{
    unsigned long curr = (unsigned long)current;
    return owner_cmpxchg(lock, &curr, 0, __ATOMIC_RELEASE);
}

static inline void __mutex_set_flag(mutex *lock, unsigned long flag) { atomic_long_or((long)flag, &lock->owner); }
static inline void __mutex_clear_flag(mutex *lock, unsigned long flag) { atomic_long_and(~(long)flag, &lock->owner); }

static inline bool __mutex_waiter_is_first(mutex *lock, mutex_waiter *waiter)
{
    return list_first_entry(&lock->wait_list, mutex_waiter, list) == waiter;
}

// Queues the waiter before `list` (the tail when list is the head).
static void __mutex_add_waiter(mutex *lock, mutex_waiter *waiter, list_head *list)
{
    list_add_tail(&waiter->list, list);
    if (__mutex_waiter_is_first(lock, waiter))
        __mutex_set_flag(lock, MUTEX_FLAG_WAITERS);
}

static void __mutex_remove_waiter(mutex *lock, mutex_waiter *waiter)
{
    list_del(&waiter->list);
    if (list_empty(&lock->wait_list))
        __mutex_clear_flag(lock, MUTEX_FLAGS);
}

static inline bool owner_on_cpu(task_struct *owner) { return READ_ONCE(owner->on_cpu) != 0; }

// --- wound-wait rules ---------------------------------------------------------

// Whether a is younger than b (stamps compared by difference across wrap).
static inline bool __ww_ctx_less(ww_acquire_ctx *a, ww_acquire_ctx *b) { return (long)(a->stamp - b->stamp) > 0; }

static inline ww_mutex *ww_of(mutex *lock) { return container_of(lock, ww_mutex, base); }

// Wait-die: wake a younger waiter holding locks so that it dies.
static bool __ww_mutex_die(mutex *lock, mutex_waiter *waiter, ww_acquire_ctx *ww_ctx, wake_q_head *wake_q)
{
    if (!ww_ctx->is_wait_die)
        return false;
    if (waiter->ww_ctx->acquired > 0 && __ww_ctx_less(waiter->ww_ctx, ww_ctx))
        wake_q_add(wake_q, waiter->task);
    return true;
}

// Wound-wait: an older context wounds the younger holder.
static bool __ww_mutex_wound(mutex *lock, ww_acquire_ctx *ww_ctx, ww_acquire_ctx *hold_ctx, wake_q_head *wake_q)
{
    task_struct *owner = __mutex_owner(lock);
    if (!hold_ctx || !owner)
        return false;
    if (ww_ctx->acquired > 0 && __ww_ctx_less(hold_ctx, ww_ctx)) {
        hold_ctx->wounded = 1;
        if (owner != current)
            wake_q_add(wake_q, owner);
        return true;
    }
    return false;
}

// The waiter check, with wait_lock held, for the new holder's context.
static void __ww_mutex_check_waiters(mutex *lock, ww_acquire_ctx *ww_ctx, wake_q_head *wake_q)
{
    mutex_waiter *cur;
    list_for_each_entry(cur, &lock->wait_list, list) {
        if (!cur->ww_ctx)
            continue;
        if (__ww_mutex_die(lock, cur, ww_ctx, wake_q) || __ww_mutex_wound(lock, cur->ww_ctx, ww_ctx, wake_q))
            break;
    }
}

static inline void ww_mutex_lock_acquired(ww_mutex *ww, ww_acquire_ctx *ww_ctx)
{
    ww_ctx->acquired++;
    ww->ctx = ww_ctx;
}

// Recording an acquisition made without wait_lock (fast path, trylock,
// spinning): waiters that queued meanwhile are checked against it.
static void ww_mutex_set_context_fastpath(ww_mutex *lock, ww_acquire_ctx *ctx) MUTEX_PRIMITIVE
{
    ww_mutex_lock_acquired(lock, ctx);
    smp_mb();
    if (likely(!(mutex_owner_word(&lock->base) & MUTEX_FLAG_WAITERS)))
        return;
    DEFINE_WAKE_Q(wake_q);
    spin_lock(&lock->base.wait_lock);
    __ww_mutex_check_waiters(&lock->base, ctx, &wake_q);
    spin_unlock(&lock->base.wait_lock);
    wake_up_q(&wake_q);
}

// The kill check of each pass of the wait loop.
static int __ww_mutex_check_kill(mutex *lock, mutex_waiter *waiter, ww_acquire_ctx *ctx)
{
    ww_mutex *ww = ww_of(lock);
    ww_acquire_ctx *hold_ctx = READ_ONCE(ww->ctx);
    if (ctx->acquired == 0)
        return 0;
    if (!ctx->is_wait_die)
        return ctx->wounded ? -EDEADLK : 0;
    if (hold_ctx && __ww_ctx_less(ctx, hold_ctx))
        return -EDEADLK;
    // any waiter with a context ahead of us: die
    for (mutex_waiter *cur = list_entry(waiter->list.prev, mutex_waiter, list); &cur->list != &lock->wait_list;
         cur = list_entry(cur->list.prev, mutex_waiter, list)) {
        if (cur->ww_ctx)
            return -EDEADLK;
    }
    return 0;
}

// Stamp-ordered insertion; may fail with -EDEADLK in wait-die mode.
static int __ww_mutex_add_waiter(mutex_waiter *waiter, mutex *lock, ww_acquire_ctx *ww_ctx, wake_q_head *wake_q)
{
    list_head *pos = &lock->wait_list;
    if (!ww_ctx) {
        __mutex_add_waiter(lock, waiter, &lock->wait_list);
        return 0;
    }
    bool is_wait_die = ww_ctx->is_wait_die;
    for (mutex_waiter *cur = list_last_entry(&lock->wait_list, mutex_waiter, list); &cur->list != &lock->wait_list;
         cur = list_entry(cur->list.prev, mutex_waiter, list)) {
        if (!cur->ww_ctx)
            continue;
        if (__ww_ctx_less(ww_ctx, cur->ww_ctx)) {
            // we are younger than this waiter: stop; in wait-die, die
            if (is_wait_die && ww_ctx->acquired > 0)
                return -EDEADLK;
            break;
        }
        pos = &cur->list;
        if (is_wait_die)
            __ww_mutex_die(lock, cur, ww_ctx, wake_q);
    }
    __mutex_add_waiter(lock, waiter, pos);
    if (!is_wait_die) {
        smp_mb();
        __ww_mutex_wound(lock, ww_ctx, ww_of(lock)->ctx, wake_q);
    }
    return 0;
}

// --- optimistic spinning ---------------------------------------------------------

// Spins while `owner` holds the lock and runs; true when the owner changed.
static bool mutex_spin_on_owner(mutex *lock, task_struct *owner, ww_acquire_ctx *ww_ctx, mutex_waiter *waiter)
{
    bool ret = true;
    rcu_read_lock();
    while (__mutex_owner(lock) == owner) {
        barrier();
        if (!owner_on_cpu(owner) || need_resched()) {
            ret = false;
            break;
        }
        if (ww_ctx) {
            ww_mutex *ww = ww_of(lock);
            if (ww_ctx->acquired > 0 && READ_ONCE(ww->ctx)) {
                ret = false;
                break;
            }
            if (!waiter && (mutex_owner_word(lock) & MUTEX_FLAG_WAITERS)) {
                ret = false;
                break;
            }
            if (waiter && !__mutex_waiter_is_first(lock, waiter)) {
                ret = false;
                break;
            }
        }
        cpu_relax();
    }
    rcu_read_unlock();
    return ret;
}

// Whether spinning is worth starting: the owner runs (or there is none).
static inline bool mutex_can_spin_on_owner(mutex *lock)
{
    if (need_resched())
        return false;
    rcu_read_lock();
    task_struct *owner = __mutex_owner(lock);
    bool ret = !owner || owner_on_cpu(owner);
    rcu_read_unlock();
    return ret;
}

static bool mutex_optimistic_spin(mutex *lock, ww_acquire_ctx *ww_ctx, mutex_waiter *waiter)
{
    if (!waiter) {
        if (!mutex_can_spin_on_owner(lock))
            goto fail;
        if (!osq_lock(&lock->osq))
            goto fail;
    }
    for (;;) {
        if (__mutex_trylock(lock)) {
            if (!waiter)
                osq_unlock(&lock->osq);
            return true;
        }
        task_struct *owner = __mutex_owner(lock);
        if (owner && !mutex_spin_on_owner(lock, owner, ww_ctx, waiter))
            break;
        cpu_relax();
    }
    if (!waiter)
        osq_unlock(&lock->osq);
fail:
    if (need_resched()) {
        __set_current_state(TASK_RUNNING);
        schedule_preempt_disabled();
    }
    return false;
}

// --- slow paths ---------------------------------------------------------------------

static bool signal_ends_wait(unsigned int state) { return signal_pending_state(state, current); }

static int __mutex_lock_common(mutex *lock, unsigned int state, ww_acquire_ctx *ww_ctx) MUTEX_PRIMITIVE
{
    mutex_waiter waiter;
    DEFINE_WAKE_Q(wake_q);
    ww_mutex *ww = ww_ctx ? ww_of(lock) : nullptr;
    int ret;
    bool first;

    (void)__cond_resched(); // whether it rescheduled does not matter
    if (ww_ctx) {
        if (unlikely(ww_ctx == READ_ONCE(ww->ctx)))
            return -EALREADY;
        if (ww_ctx->acquired == 0)
            ww_ctx->wounded = 0;
    }

    // FIXME: the contention trace events come with the trace core.
    if (__mutex_trylock(lock) || mutex_optimistic_spin(lock, ww_ctx, nullptr)) {
        if (ww_ctx)
            ww_mutex_set_context_fastpath(ww, ww_ctx);
        return 0;
    }

    spin_lock(&lock->wait_lock);
    if (__mutex_trylock(lock)) {
        if (ww_ctx)
            __ww_mutex_check_waiters(lock, ww_ctx, &wake_q);
        goto skip_wait;
    }

    waiter.task = current;
    waiter.ww_ctx = ww_ctx;
    if (!ww_ctx) {
        __mutex_add_waiter(lock, &waiter, &lock->wait_list);
    } else {
        ret = __ww_mutex_add_waiter(&waiter, lock, ww_ctx, &wake_q);
        if (ret)
            goto err_early_kill;
    }
    set_current_state(state);

    for (;;) {
        if (__mutex_trylock(lock))
            goto acquired;
        if (signal_ends_wait(state)) {
            ret = -EINTR;
            goto err;
        }
        if (ww_ctx) {
            ret = __ww_mutex_check_kill(lock, &waiter, ww_ctx);
            if (ret)
                goto err;
        }
        spin_unlock(&lock->wait_lock);
        // wake whoever the wound-wait checks marked before sleeping
        wake_up_q(&wake_q);
        wake_q_init(&wake_q);
        schedule_preempt_disabled();

        first = __mutex_waiter_is_first(lock, &waiter);
        set_current_state(state);
        if (__mutex_trylock_common(lock, first))
            break;
        if (first && mutex_optimistic_spin(lock, ww_ctx, &waiter))
            break;
        spin_lock(&lock->wait_lock);
    }
    spin_lock(&lock->wait_lock);
acquired:
    __set_current_state(TASK_RUNNING);
    if (ww_ctx && !ww_ctx->is_wait_die && !__mutex_waiter_is_first(lock, &waiter))
        __ww_mutex_check_waiters(lock, ww_ctx, &wake_q);
    __mutex_remove_waiter(lock, &waiter);
skip_wait:
    if (ww_ctx)
        ww_mutex_lock_acquired(ww, ww_ctx);
    spin_unlock(&lock->wait_lock);
    wake_up_q(&wake_q);
    return 0;

err:
    __set_current_state(TASK_RUNNING);
    __mutex_remove_waiter(lock, &waiter);
err_early_kill:
    spin_unlock(&lock->wait_lock);
    wake_up_q(&wake_q);
    return ret;
}

// Out of line: the unlock fast path stays a few instructions.
static noinline void __mutex_unlock_slowpath(mutex *lock) MUTEX_PRIMITIVE
{
    task_struct *next = nullptr;
    DEFINE_WAKE_Q(wake_q);
    unsigned long owner = mutex_owner_word(lock);
    for (;;) {
        if (owner & MUTEX_FLAG_HANDOFF)
            break;
        if (owner_cmpxchg(lock, &owner, __owner_flags(owner), __ATOMIC_RELEASE)) {
            if (owner & MUTEX_FLAG_WAITERS)
                break;
            return;
        }
    }

    spin_lock(&lock->wait_lock);
    if (!list_empty(&lock->wait_list)) {
        mutex_waiter *waiter = list_first_entry(&lock->wait_list, mutex_waiter, list);
        next = waiter->task;
        wake_q_add(&wake_q, next);
    }
    if (owner & MUTEX_FLAG_HANDOFF) {
        // hand over: the first waiter becomes the owner, to be picked up
        unsigned long cur = mutex_owner_word(lock);
        for (;;) {
            unsigned long n = (cur & MUTEX_FLAG_WAITERS) | (unsigned long)next;
            if (next)
                n |= MUTEX_FLAG_PICKUP;
            if (owner_cmpxchg(lock, &cur, n, __ATOMIC_RELEASE))
                break;
        }
    }
    spin_unlock(&lock->wait_lock);
    wake_up_q(&wake_q);
}

void mutex_lock(mutex *lock)
{
    (void)__cond_resched(); // whether it rescheduled does not matter
    if (!__mutex_trylock_fast(lock))
        (void)__mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, nullptr); // cannot fail uninterruptibly
}

int mutex_lock_interruptible(mutex *lock)
{
    (void)__cond_resched(); // whether it rescheduled does not matter
    if (__mutex_trylock_fast(lock))
        return 0;
    return __mutex_lock_common(lock, TASK_INTERRUPTIBLE, nullptr);
}

int mutex_lock_killable(mutex *lock)
{
    (void)__cond_resched(); // whether it rescheduled does not matter
    if (__mutex_trylock_fast(lock))
        return 0;
    return __mutex_lock_common(lock, TASK_KILLABLE, nullptr);
}

void mutex_lock_io(mutex *lock)
{
    int token = io_schedule_prepare();
    mutex_lock(lock);
    io_schedule_finish(token);
}

int mutex_trylock(mutex *lock) { return __mutex_trylock(lock); }

void mutex_unlock(mutex *lock)
{
    if (__mutex_unlock_fast(lock))
        return;
    __mutex_unlock_slowpath(lock);
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, mutex *lock)
{
    // decrement unless it would reach 0
    int c = atomic_read(cnt);
    while (c != 1) {
        if (atomic_try_cmpxchg(cnt, &c, c - 1))
            return 0;
    }
    mutex_lock(lock);
    if (!atomic_sub_return(1, cnt))
        return 1;
    mutex_unlock(lock);
    return 0;
}

// --- wound-wait mutexes ---------------------------------------------------------

void ww_acquire_init(ww_acquire_ctx *ctx, ww_class *ww_class)
{
    ctx->task = current;
    ctx->stamp = (unsigned long)atomic_long_add_return(1, &ww_class->stamp);
    ctx->acquired = 0;
    ctx->wounded = 0;
    ctx->is_wait_die = (unsigned short)ww_class->is_wait_die;
}

static int ww_lock(ww_mutex *lock, ww_acquire_ctx *ctx, unsigned int state)
{
    (void)__cond_resched(); // whether it rescheduled does not matter
    if (__mutex_trylock_fast(&lock->base)) {
        if (ctx)
            ww_mutex_set_context_fastpath(lock, ctx);
        return 0;
    }
    return __mutex_lock_common(&lock->base, state, ctx);
}

int ww_mutex_lock(ww_mutex *lock, ww_acquire_ctx *ctx) { return ww_lock(lock, ctx, TASK_UNINTERRUPTIBLE); }

int ww_mutex_lock_interruptible(ww_mutex *lock, ww_acquire_ctx *ctx) { return ww_lock(lock, ctx, TASK_INTERRUPTIBLE); }

int ww_mutex_trylock(ww_mutex *lock, ww_acquire_ctx *ctx) MUTEX_PRIMITIVE
{
    if (!ctx)
        return mutex_trylock(&lock->base);
    if (ctx->acquired == 0)
        ctx->wounded = 0;
    if (__mutex_trylock(&lock->base)) {
        ww_mutex_set_context_fastpath(lock, ctx);
        return 1;
    }
    return 0;
}

void ww_mutex_unlock(ww_mutex *lock) MUTEX_PRIMITIVE
{
    if (lock->ctx) {
        if (lock->ctx->acquired > 0)
            lock->ctx->acquired--;
        lock->ctx = nullptr;
    }
    mutex_unlock(&lock->base);
}
