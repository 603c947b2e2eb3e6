// Per-CPU counters.
//
// Locking: the global list lock, then a counter's lock; both are taken with
// interrupts disabled.
#include <ovrel/percpu_counter.h>
#include <ovrel/bug.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/cpumask.h>
#include <ovrel/kernel.h>
#include <ovrel/init.h>

// Splits a 64-bit count into a shared total and a small signed remainder for each CPU, so that an
// add can usually stay on the local slot. An add folds its slot into the total, under the
// counter's lock, once the slot would reach the batch size; a sum adds the slots back to the
// total. Counters in use sit on one global list, which the CPU-dead callback walks to collect what
// a departed CPU left in its slots.
static DEFINE_SPINLOCK(percpu_counters_lock);
static LIST_HEAD(percpu_counters);

int percpu_counter_batch __read_mostly = 32;

int __percpu_counter_init(percpu_counter *fbc, s64 amount, gfp_t gfp, lock_class_key *key)
{
    unsigned long flags;
    spin_lock_init(&fbc->lock);
    fbc->count = amount;
    fbc->counters = (s32 *)__alloc_percpu_gfp(sizeof(s32), alignof(s32), gfp);
    if (!fbc->counters)
        return -ENOMEM;
    // Listed only once its slots exist, because percpu_counter_cpu_dead dereferences the slots of
    // each listed counter.
    spin_lock_irqsave(&percpu_counters_lock, flags);
    list_add(&fbc->list, &percpu_counters);
    spin_unlock_irqrestore(&percpu_counters_lock, flags);
    return 0;
}

void percpu_counter_destroy(percpu_counter *fbc)
{
    unsigned long flags;
    if (!fbc->counters)
        return;
    // Taken off the list before the slots are freed: the list lock makes this wait for a CPU-dead
    // walk that may be using them.
    spin_lock_irqsave(&percpu_counters_lock, flags);
    list_del(&fbc->list);
    spin_unlock_irqrestore(&percpu_counters_lock, flags);
    free_percpu(fbc->counters);
    fbc->counters = nullptr;
}

void percpu_counter_set(percpu_counter *fbc, s64 amount)
{
    int cpu;
    unsigned long flags;
    spin_lock_irqsave(&fbc->lock, flags);
    // Possible CPUs, not just online ones, or an offline CPU's slot could bring an old remainder
    // back.
    for_each_possible_cpu(cpu)
        *per_cpu_ptr(fbc->counters, cpu) = 0;
    fbc->count = amount;
    spin_unlock_irqrestore(&fbc->lock, flags);
}

void percpu_counter_add_batch(percpu_counter *fbc, s64 amount, s32 batch)
{
    s32 *mine = this_cpu_ptr(fbc->counters);
    s64 count = READ_ONCE(*mine);
    s64 v = count + amount;
    // With batch 32 and 30 in the slot, adding 1 leaves 31 here; adding 2 reaches 32, so the total
    // gains 32 and the slot loses the 30 it held.
    if (v < batch && v > -batch) {
        __atomic_fetch_add(mine, (s32)amount, __ATOMIC_RELAXED);
        return;
    }
    unsigned long flags;
    spin_lock_irqsave(&fbc->lock, flags);
    fbc->count += v;
    // subtract only what was read, keeping changes made meanwhile on this CPU
    __atomic_fetch_sub(mine, (s32)count, __ATOMIC_RELAXED);
    spin_unlock_irqrestore(&fbc->lock, flags);
}

void percpu_counter_sync(percpu_counter *fbc)
{
    unsigned long flags;
    spin_lock_irqsave(&fbc->lock, flags);
    // Interrupts are already off, so the task cannot move to another CPU between finding the slot
    // and emptying it.
    s32 *mine = this_cpu_ptr(fbc->counters);
    s32 count = __atomic_load_n(mine, __ATOMIC_RELAXED);
    fbc->count += count;
    __atomic_fetch_sub(mine, count, __ATOMIC_RELAXED);
    spin_unlock_irqrestore(&fbc->lock, flags);
}

s64 __percpu_counter_sum(percpu_counter *fbc)
{
    unsigned long flags;
    unsigned int cpu;
    spin_lock_irqsave(&fbc->lock, flags);
    s64 ret = fbc->count;
    for_each_online_cpu(cpu)
        ret += __atomic_load_n(per_cpu_ptr(fbc->counters, cpu), __ATOMIC_RELAXED);
    spin_unlock_irqrestore(&fbc->lock, flags);
    return ret;
}

int __percpu_counter_compare(percpu_counter *fbc, s64 rhs, s32 batch)
{
    // With batch 32 and 4 CPUs online the margin is 128: a rough count of 1000 against 800 returns
    // 1 at once, while against 900 it takes the locked sum.
    s64 count = percpu_counter_read(fbc);
    // the cheap value decides when it is further off than any error
    if (count - rhs > (s64)batch * num_online_cpus() || rhs - count > (s64)batch * num_online_cpus())
        return count > rhs ? 1 : -1;
    count = __percpu_counter_sum(fbc);
    if (count > rhs)
        return 1;
    if (count < rhs)
        return -1;
    return 0;
}

int compute_batch_value(unsigned int cpu)
{
    int nr = (int)num_online_cpus();
    // Never below 32; 64 online CPUs give 128.
    percpu_counter_batch = max(32, nr * 2);
    return 0;
}

int percpu_counter_cpu_dead(unsigned int cpu)
{
    percpu_counter *fbc;
    unsigned long flags;

    compute_batch_value(cpu);
    spin_lock_irqsave(&percpu_counters_lock, flags);
    list_for_each_entry(fbc, &percpu_counters, list) {
        unsigned long f2;
        spin_lock_irqsave(&fbc->lock, f2);
        // The dead CPU no longer counts as online, so __percpu_counter_sum would skip this
        // remainder unless it moves into the total.
        s32 *pcount = per_cpu_ptr(fbc->counters, cpu);
        fbc->count += *pcount;
        *pcount = 0;
        spin_unlock_irqrestore(&fbc->lock, f2);
    }
    spin_unlock_irqrestore(&percpu_counters_lock, flags);
    return 0;
}

// Start-up: keep the batch size in step with the CPUs that come and go.
int __init percpu_counter_startup(void)
{
    int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "lib/percpu_cnt:online", compute_batch_value,
                                nullptr);
    WARN_ON(ret < 0);
    ret = cpuhp_setup_state_nocalls(CPUHP_PERCPU_CNT_DEAD, "lib/percpu_cnt:dead", nullptr,
                                    percpu_counter_cpu_dead);
    WARN_ON(ret < 0);
    return 0;
}
device_initcall(percpu_counter_startup);
