// Per-CPU reference counts: initialisation, mode switches, kill, teardown.
//
// Locking: one spinlock (percpu_ref_switch_lock, interrupts disabled)
// serialises mode switches, kills, resurrection and teardown of every
// reference; switchers that find a switch to atomic in flight sleep on
// percpu_ref_switch_waitq with the lock dropped.
#define pr_fmt(fmt) "percpu_refcount: " fmt
#include <ovrel/percpu-refcount.h>
#include <ovrel/bug.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/wait.h>

// Counts references in per-CPU counters during normal use and in one shared atomic count when an
// exact total is needed. counter_word holds the counters' address with the ATOMIC and DEAD flags
// in its low bits; data holds the shared count and the state of a switch. Going atomic sets the
// flag, waits for an RCU grace period, adds the per-CPU sum to the shared count, then confirms and
// wakes waiters. Kill marks the reference dead and drops the initial reference, resurrection takes
// it back, and percpu_ref_exit ends its use.
static DEFINE_SPINLOCK(percpu_ref_switch_lock);
// Woken when a switch to atomic has completed and switch_done_fn is null again.
static DECLARE_WAIT_QUEUE_HEAD(percpu_ref_switch_waitq);

static unsigned long *percpu_count_ptr(percpu_ref *ref)
{
    // Masks off the mode flags to recover the address; the result is null once the counters have
    // been freed.
    return (unsigned long *)(ref->counter_word & ~__PERCPU_REF_ATOMIC_DEAD);
}

int percpu_ref_init(percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp)
{
    // The alignment keeps the low address bits zero, which leaves room for the flags in
    // counter_word.
    size_t align = max(sizeof(unsigned long), (size_t)1 << __PERCPU_REF_FLAG_BITS);
    unsigned long start_count = 0;
    percpu_ref_state *data;

    ref->counter_word = (unsigned long)__alloc_percpu_gfp(sizeof(unsigned long), align, gfp);
    if (!ref->counter_word)
        return -ENOMEM;

    data = (percpu_ref_state *)kzalloc(sizeof(*ref->data), gfp);
    if (!data) {
        free_percpu((void *)ref->counter_word);
        ref->counter_word = 0;
        return -ENOMEM;
    }

    data->stay_atomic = flags & PERCPU_REF_INIT_ATOMIC;
    data->can_reinit = flags & PERCPU_REF_ALLOW_REINIT;

    // A dead reference also starts atomic. can_reinit is forced on because
    // __percpu_ref_switch_to_percpu refuses to work without it, and the reference could then never
    // leave atomic mode.
    if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
        ref->counter_word |= __PERCPU_REF_ATOMIC;
        data->can_reinit = true;
    } else {
        start_count += PERCPU_COUNT_BIAS;
    }

    // A dead reference starts without the initial reference, as if already killed. The shared
    // count therefore starts at the bias + 1 with no flags, at 1 for atomic, and at 0 for dead.
    if (flags & PERCPU_REF_INIT_DEAD)
        ref->counter_word |= __PERCPU_REF_DEAD;
    else
        start_count++;

    atomic_long_set(&data->count, (long)start_count);
    data->release = release;
    data->switch_done_fn = nullptr;
    data->ref = ref;
    ref->data = data;
    return 0;
}

static void __percpu_ref_exit(percpu_ref *ref)
{
    unsigned long *percpu_count = percpu_count_ptr(ref);
    if (percpu_count) {
        // a switch in flight would still use the counter
        WARN_ON_ONCE(ref->data && ref->data->switch_done_fn);
        free_percpu(percpu_count);
        // Clears the address part, so that a repeated call finds no counters to free.
        ref->counter_word = __PERCPU_REF_ATOMIC_DEAD;
    }
}

void percpu_ref_exit(percpu_ref *ref)
{
    percpu_ref_state *data = ref->data;
    unsigned long flags;

    // Resets counter_word, so it must come before the final count is stored in the bits above the
    // flags.
    __percpu_ref_exit(ref);
    if (!data)
        return;

    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    // keep the final count for percpu_ref_is_zero
    ref->counter_word |= (unsigned long)atomic_long_read(&ref->data->count) << __PERCPU_REF_FLAG_BITS;
    ref->data = nullptr;
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
    kfree(data);
}

static void percpu_ref_call_confirm_rcu(rcu_head *rcu)
{
    percpu_ref_state *data = container_of(rcu, percpu_ref_state, rcu);
    percpu_ref *ref = data->ref;

    // The order matters: the callback finishes before the marker is cleared, and the marker is
    // cleared before waiters are woken to test it.
    data->switch_done_fn(ref);
    data->switch_done_fn = nullptr;
    wake_up_all(&percpu_ref_switch_waitq);

    // Without reinitialisation the reference cannot return to per-CPU mode, so the counters can go
    // now; data stays until percpu_ref_exit.
    if (!data->can_reinit)
        __percpu_ref_exit(ref);

    // drop the reference taken for the switch; may release
    percpu_ref_put(ref);
}

static void percpu_ref_switch_to_atomic_rcu(rcu_head *rcu)
{
    percpu_ref_state *data = container_of(rcu, percpu_ref_state, rcu);
    percpu_ref *ref = data->ref;
    unsigned long *percpu_count = percpu_count_ptr(ref);
    static atomic_t underflows;
    unsigned long count = 0;
    int cpu;

    // One CPU's counter may have wrapped below zero because a reference was taken on one CPU and
    // dropped on another; only the unsigned sum means anything. With counters of 3 and -2 and the
    // initial reference, the shared count goes from the bias + 1 to 2.
    for_each_possible_cpu(cpu)
        count += *per_cpu_ptr(percpu_count, cpu);

    pr_debug("global %lu percpu %lu\n", (unsigned long)atomic_long_read(&data->count), count);

    // the sum is complete before it is added, and the bias leaves in the
    // same addition, so the count never passes zero on the way
    atomic_long_add((long)(count - PERCPU_COUNT_BIAS), &data->count);

    // WARN_ONCE returns its condition even when it no longer prints, so the details below appear
    // for the first three underflows.
    if (WARN_ONCE(atomic_long_read(&data->count) <= 0,
                  "percpu ref (%ps) <= 0 (%ld) after switching to atomic", (void *)data->release,
                  atomic_long_read(&data->count)) &&
        atomic_inc_return(&underflows) < 4) {
        pr_err("%s(): percpu_ref underflow", __func__);
        pr_err("percpu_ref_state %p: release %p count %ld\n", (void *)data, (void *)data->release,
               atomic_long_read(&data->count));
    }

    percpu_ref_call_confirm_rcu(rcu);
}

// Stands in for a missing callback, because a null switch_done_fn means that no switch is in
// flight.
void percpu_ref_noop_confirm_switch(percpu_ref *ref) {}

static void __percpu_ref_switch_to_atomic(percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
    // Already atomic, so there is no grace period to wait for, and the callback runs at once with
    // the lock held.
    if (ref->counter_word & __PERCPU_REF_ATOMIC) {
        if (confirm_switch)
            confirm_switch(ref);
        return;
    }

    // New users now go to the shared count. Those that still saw the old mode are waited for by
    // call_rcu, so the per-CPU counters are stable when they are summed.
    ref->counter_word |= __PERCPU_REF_ATOMIC;

    ref->data->switch_done_fn = confirm_switch ?: percpu_ref_noop_confirm_switch;
    percpu_ref_get(ref); // held until the switch is confirmed
    call_rcu(&ref->data->rcu, percpu_ref_switch_to_atomic_rcu);
}

static void __percpu_ref_switch_to_percpu(percpu_ref *ref)
{
    unsigned long *percpu_count = percpu_count_ptr(ref);
    int cpu;

    BUG_ON(!percpu_count);

    if (!(ref->counter_word & __PERCPU_REF_ATOMIC))
        return;

    if (WARN_ON_ONCE(!ref->data->can_reinit))
        return;

    // The bias goes in before per-CPU mode opens, so that drops reaching the shared count cannot
    // bring it to zero while references sit in the counters.
    atomic_long_add((long)PERCPU_COUNT_BIAS, &ref->data->count);

    for_each_possible_cpu(cpu)
        *per_cpu_ptr(percpu_count, cpu) = 0;

    // a CPU that sees the bit clear also sees the zeroed counters
    __atomic_store_n(&ref->counter_word, ref->counter_word & ~__PERCPU_REF_ATOMIC, __ATOMIC_RELEASE);
}

// Called with the lock held (flags are the caller's saved state).
static void __percpu_ref_switch_mode(percpu_ref *ref, percpu_ref_func_t *confirm_switch,
                                     unsigned long *flags) __requires(percpu_ref_switch_lock)
{
    // Tested again after the lock is retaken, because another caller may have started a new switch
    // in between. This wait may sleep, so callers must be able to.
    while (ref->data->switch_done_fn) {
        spin_unlock_irqrestore(&percpu_ref_switch_lock, *flags);
        wait_event(percpu_ref_switch_waitq, !READ_ONCE(ref->data->switch_done_fn));
        spin_lock_irqsave(&percpu_ref_switch_lock, *flags);
    }

    // The mode follows from state, not from the request: a dying reference stays atomic even when
    // stay_atomic is false.
    if (ref->data->stay_atomic || percpu_ref_is_dying(ref))
        __percpu_ref_switch_to_atomic(ref, confirm_switch);
    else
        __percpu_ref_switch_to_percpu(ref);
}

void percpu_ref_switch_to_atomic(percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
    unsigned long flags;
    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    // Sticky: a later resurrection stays atomic until percpu_ref_switch_to_percpu clears it.
    ref->data->stay_atomic = true;
    __percpu_ref_switch_mode(ref, confirm_switch, &flags);
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

// Returns only after the switch has been confirmed, so the shared count is then complete.
void percpu_ref_switch_to_atomic_sync(percpu_ref *ref)
{
    percpu_ref_switch_to_atomic(ref, nullptr);
    wait_event(percpu_ref_switch_waitq, !READ_ONCE(ref->data->switch_done_fn));
}

// On a dying reference this only records the wish; the switch itself happens when the reference is
// resurrected.
void percpu_ref_switch_to_percpu(percpu_ref *ref)
{
    unsigned long flags;
    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    ref->data->stay_atomic = false;
    __percpu_ref_switch_mode(ref, nullptr, &flags);
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
    unsigned long flags;
    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    WARN_ONCE(percpu_ref_is_dying(ref), "%s called more than once on %ps!",
              "percpu_ref_kill_and_confirm", (void *)ref->data->release);
    // Set before the mode is chosen, since the dying state is what makes __percpu_ref_switch_mode
    // go atomic.
    ref->counter_word |= __PERCPU_REF_DEAD;
    __percpu_ref_switch_mode(ref, confirm_kill, &flags);
    // Drops the initial reference from percpu_ref_init, so the count can reach zero once the other
    // users are done.
    percpu_ref_put(ref);
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

bool percpu_ref_is_zero(percpu_ref *ref)
{
    unsigned long flags;
    long count;

    // In per-CPU mode the shared count still carries the bias and says nothing about the total, so
    // the answer is no.
    if (__ref_is_percpu(ref))
        return false;

    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    if (ref->data)
        count = atomic_long_read(&ref->data->count);
    else
        count = (long)(ref->counter_word >> __PERCPU_REF_FLAG_BITS);
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
    return count == 0;
}

// For a reference whose count has drained to zero; any other only triggers a warning and is still
// resurrected.
void percpu_ref_reinit(percpu_ref *ref)
{
    WARN_ON_ONCE(!percpu_ref_is_zero(ref));
    percpu_ref_resurrect(ref);
}

void percpu_ref_resurrect(percpu_ref *ref)
{
    unsigned long flags;
    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    WARN_ON_ONCE(!percpu_ref_is_dying(ref));
    WARN_ON_ONCE(__ref_is_percpu(ref));
    ref->counter_word &= ~__PERCPU_REF_DEAD;
    // Takes back the initial reference that the kill dropped, before the mode switch can open the
    // per-CPU counters.
    percpu_ref_get(ref);
    __percpu_ref_switch_mode(ref, nullptr, &flags);
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}
