// In-kernel tests of SMP: cross-CPU calls reach their CPUs (single, many,
// all, asynchronous records, conditions), stop-machine holds the other CPUs
// while the function runs, and a CPU taken down through the hot-plug state
// machine (PSCI CPU_OFF) and brought back (CPU_ON) runs work again. Bad
// requests are refused.
#include <ovrel/ktest.h>
#include <ovrel/smp.h>
#include <ovrel/cpu.h>
#include <ovrel/stop_machine.h>
#include <ovrel/irqflags.h>
#include <ovrel/errno.h>
#include <ovrel/atomic.h>
#include <ovrel/string.h>
#include <ovrel/hrtimer.h>
#include <ovrel/timekeeping.h>
#include <asm/barrier.h>

static atomic_long_t seen_cpus; // one bit per CPU that ran the function
static atomic_t seen_irqs_on;   // runs that found interrupts unmasked

static void note_cpu(void *arg)
{
    atomic_long_or(1L << smp_processor_id(), &seen_cpus);
    if (!irqs_disabled())
        atomic_inc(&seen_irqs_on);
    if (arg)
        atomic_inc((atomic_t *)arg);
}

static void reset_seen(void)
{
    atomic_long_set(&seen_cpus, 0);
    atomic_set(&seen_irqs_on, 0);
}

static long online_bits(void)
{
    long bits = 0;
    int cpu;
    for_each_online_cpu(cpu)
        bits |= 1L << cpu;
    return bits;
}

#define NEED_CPUS(n)                                                                \
    do {                                                                            \
        if (num_online_cpus() < (n))                                                \
            KSKIP("needs " #n " online CPUs");                                      \
    } while (0)

KTEST(smp_call_single_reaches_each_cpu)
{
    NEED_CPUS(2);
    int cpu;
    for_each_online_cpu(cpu) {
        reset_seen();
        KEXPECT(smp_call_function_single(cpu, note_cpu, nullptr, 1) == 0);
        KEXPECT(atomic_long_read(&seen_cpus) == 1L << cpu);
    }
    KEXPECT(atomic_read(&seen_irqs_on) == 0);
    // nobody there: refused, and the per-CPU record stays usable
    KEXPECT(smp_call_function_single(nr_cpu_ids, note_cpu, nullptr, 1) == -ENXIO);
    KEXPECT(smp_call_function_single(NR_CPUS - 1, note_cpu, nullptr, 0) == -ENXIO);
    reset_seen();
    KEXPECT(smp_call_function_single(1, note_cpu, nullptr, 0) == 0);
    while (!atomic_long_read(&seen_cpus))
        cpu_relax();
    KEXPECT(atomic_long_read(&seen_cpus) == 1L << 1);
}

KTEST(smp_call_many_and_all)
{
    NEED_CPUS(3);
    long others = online_bits() & ~(1L << smp_processor_id());
    reset_seen();
    smp_call_function(note_cpu, nullptr, 1);
    KEXPECT(atomic_long_read(&seen_cpus) == others);
    // a mask of two other CPUs
    cpumask two;
    cpumask_clear(&two);
    cpumask_set_cpu(1, &two);
    cpumask_set_cpu(2, &two);
    cpumask_set_cpu(smp_processor_id(), &two); // never run locally here
    reset_seen();
    smp_call_function_many(&two, note_cpu, nullptr, true);
    KEXPECT(atomic_long_read(&seen_cpus) == ((1L << 1) | (1L << 2)));
    // every online CPU, the caller included
    reset_seen();
    on_each_cpu(note_cpu, nullptr, 1);
    KEXPECT(atomic_long_read(&seen_cpus) == online_bits());
    KEXPECT(atomic_read(&seen_irqs_on) == 0);
    // a condition that rejects CPU 1: no record for it, the wait passes over
    reset_seen();
    on_each_cpu_cond_mask([](int cpu, void *) { return cpu != 1; }, note_cpu, nullptr, true, cpu_online_mask);
    KEXPECT(atomic_long_read(&seen_cpus) == (online_bits() & ~(1L << 1)));
    // any CPU of a mask that holds the caller: the caller
    reset_seen();
    KEXPECT(smp_call_function_any(cpu_online_mask, note_cpu, nullptr, 1) == 0);
    KEXPECT(atomic_long_read(&seen_cpus) == 1L << smp_processor_id());
}

static call_single_data_t async_csd[NR_CPUS];

KTEST(smp_call_async_records)
{
    NEED_CPUS(2);
    atomic_t runs = ATOMIC_INIT(0);
    reset_seen();
    int cpu, n = 0;
    for_each_online_cpu(cpu) {
        INIT_CSD(&async_csd[cpu], note_cpu, &runs);
        KEXPECT(smp_call_function_single_async(cpu, &async_csd[cpu]) == 0);
        n++;
    }
    while (atomic_read(&runs) < n)
        cpu_relax();
    KEXPECT(atomic_long_read(&seen_cpus) == online_bits());
    // a record in flight is refused rather than waited for
    for_each_online_cpu(cpu)
        while (__atomic_load_n(&async_csd[cpu].u_flags, __ATOMIC_ACQUIRE) & CSD_FLAG_LOCK)
            cpu_relax();
    async_csd[1].u_flags = CSD_FLAG_LOCK;
    KEXPECT(smp_call_function_single_async(1, &async_csd[1]) == -EBUSY);
    async_csd[1].u_flags = 0;
}

static atomic_t stop_runs;
static atomic_long_t stop_cpus_bits;
static atomic_t stop_irqs_on;

static int stop_fn(void *arg)
{
    atomic_inc(&stop_runs);
    atomic_long_or(1L << smp_processor_id(), &stop_cpus_bits);
    if (!irqs_disabled())
        atomic_inc(&stop_irqs_on);
    // while this runs, a call to any other CPU cannot be served
    if (arg) {
        int cpu = cpumask_any_but(cpu_online_mask, smp_processor_id());
        static call_single_data_t probe;
        static atomic_t probe_runs;
        atomic_set(&probe_runs, 0);
        INIT_CSD(&probe, [](void *a) { atomic_inc((atomic_t *)a); }, &probe_runs);
        if (smp_call_function_single_async(cpu, &probe) == 0) {
            for (int i = 0; i < 100000; i++)
                cpu_relax();
            *(int *)arg = atomic_read(&probe_runs);
        }
    }
    return 7;
}

KTEST(smp_stop_machine_holds_others)
{
    NEED_CPUS(2);
    atomic_set(&stop_runs, 0);
    atomic_long_set(&stop_cpus_bits, 0);
    atomic_set(&stop_irqs_on, 0);
    int probe_runs = -1;
    // no mask: the first online CPU runs it, the others spin with interrupts masked
    KEXPECT(stop_machine(stop_fn, &probe_runs, nullptr) == 7);
    KEXPECT(atomic_read(&stop_runs) == 1);
    KEXPECT(atomic_long_read(&stop_cpus_bits) == 1L << cpumask_first(cpu_online_mask));
    KEXPECT(probe_runs == 0);
    KEXPECT(atomic_read(&stop_irqs_on) == 0);
    // every CPU of the mask runs it
    atomic_set(&stop_runs, 0);
    atomic_long_set(&stop_cpus_bits, 0);
    KEXPECT(stop_machine(stop_fn, nullptr, cpu_online_mask) == 7);
    KEXPECT(atomic_read(&stop_runs) == (int)num_online_cpus());
    KEXPECT(atomic_long_read(&stop_cpus_bits) == online_bits());
    KEXPECT(atomic_read(&stop_irqs_on) == 0);
    // one CPU, and one of two in the order given
    atomic_long_set(&stop_cpus_bits, 0);
    KEXPECT(stop_one_cpu(1, stop_fn, nullptr) == 7);
    KEXPECT(atomic_long_read(&stop_cpus_bits) == 1L << 1);
    atomic_long_set(&stop_cpus_bits, 0);
    KEXPECT(stop_two_cpus(1, 0, stop_fn, nullptr) == 7);
    KEXPECT(atomic_long_read(&stop_cpus_bits) == 1L << 1);
}

// A 2 ms timer started on `cpu` fires there, on that CPU's own tick device.
struct timer_probe {
    hrtimer t;
    volatile int fired_on;
};
static timer_probe tprobe;

static hrtimer_restart tprobe_fn(hrtimer *t)
{
    tprobe.fired_on = smp_processor_id();
    return HRTIMER_NORESTART;
}

static void tprobe_start(void *unused) { hrtimer_start(&tprobe.t, 2000000LL, HRTIMER_MODE_REL_HARD); }

static bool timer_fires_on(unsigned int cpu)
{
    hrtimer_init(&tprobe.t, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    tprobe.t.function = tprobe_fn;
    tprobe.fired_on = -1;
    if (smp_call_function_single(cpu, tprobe_start, nullptr, 1))
        return false;
    ktime_t end = ktime_get() + 200000000LL;
    while (tprobe.fired_on < 0 && ktime_get() < end)
        cpu_relax();
    return tprobe.fired_on == (int)cpu;
}

KTEST(smp_hotplug_down_and_up)
{
    NEED_CPUS(2);
    unsigned int cpu = num_online_cpus() - 1;
    KASSERT(cpu != (unsigned int)smp_processor_id());
    KEXPECT(timer_fires_on(cpu));
    KEXPECT(remove_cpu(cpu) == 0);
    KEXPECT(!cpu_online(cpu));
    KEXPECT(!cpu_active(cpu));
    // the dead CPU's timer is left alone: this CPU's keeps running
    KEXPECT(timer_fires_on(smp_processor_id()));
    char buf[16];
    KEXPECT(cpuhp_state_show(cpu, buf, sizeof(buf)) > 0 && !strcmp(buf, "0\n"));
    KEXPECT(smp_call_function_single(cpu, note_cpu, nullptr, 1) == -ENXIO);
    // a stopper of an offline CPU takes nothing
    KEXPECT(stop_one_cpu(cpu, stop_fn, nullptr) == -ENOENT);
    KEXPECT(add_cpu(cpu) == 0);
    KEXPECT(cpu_online(cpu));
    KEXPECT(cpu_active(cpu));
    KEXPECT(cpuhp_state_show(cpu, buf, sizeof(buf)) > 0 && !strcmp(buf, "236\n"));
    reset_seen();
    KEXPECT(smp_call_function_single(cpu, note_cpu, nullptr, 1) == 0);
    KEXPECT(atomic_long_read(&seen_cpus) == 1L << cpu);
    KEXPECT(timer_fires_on(cpu));
    KEXPECT(timer_fires_on(smp_processor_id()));
    atomic_long_set(&stop_cpus_bits, 0);
    KEXPECT(stop_machine(stop_fn, nullptr, cpu_online_mask) == 7);
    KEXPECT(atomic_long_read(&stop_cpus_bits) == online_bits());
    // the sysfs target file's way down and up
    KEXPECT(cpuhp_target_store(cpu, "0", 1) == 1);
    KEXPECT(!cpu_online(cpu));
    KEXPECT(cpuhp_target_store(cpu, "150", 3) == -EINVAL);
    KEXPECT(cpuhp_target_store(cpu, "236", 3) == 3);
    KEXPECT(cpu_online(cpu));
}

KTEST(smp_hotplug_refuses_bad_requests)
{
    // a CPU that does not exist, and a target outside the table
    KEXPECT(cpu_up(NR_CPUS - 1, CPUHP_ONLINE) == -EINVAL);
    KEXPECT(cpu_up(nr_cpu_ids, CPUHP_ONLINE) == -EINVAL);
    KEXPECT(cpu_up(0, (enum cpuhp_state)(CPUHP_ONLINE + 1)) == -EINVAL);
    // taking down answers "busy" first when one CPU is all there is
    KEXPECT(remove_cpu(NR_CPUS - 1) == (num_online_cpus() > 1 ? -EINVAL : -EBUSY));
    KEXPECT(cpuhp_target_store(0, "237", 3) == -EINVAL);
    // while hot-plug is disabled every movement is refused
    if (num_online_cpus() >= 2) {
        cpu_hotplug_disable();
        KEXPECT(remove_cpu(1) == -EBUSY);
        cpu_hotplug_enable();
        KEXPECT(cpu_online(1));
    }
}

KTEST(smp_cpu_count_options)
{
    struct {
        const char *text;
        int ret;
        unsigned int value;
    } cases[] = {
        {"2", 0, 2}, {"0", 0, 0}, {"0x4", 0, 4}, {"", -EINVAL, 0}, {"two", -EINVAL, 0},
        {"3,4", -EINVAL, 0}, {"-1", -EINVAL, 0},
    };
    for (auto &c : cases) {
        unsigned int v = 0;
        KEXPECT(smp_parse_cpu_count(c.text, &v) == c.ret);
        if (!c.ret)
            KEXPECT(v == c.value);
    }
    KEXPECT(smp_parse_cpu_count(nullptr, nullptr) == -EINVAL);
}
