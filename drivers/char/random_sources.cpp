// What feeds the input pool: device data, boot-loader seeds, hardware
// generators, interrupts (mixed per CPU and moved to the pool by a timer),
// input-event timing, virtual-machine forks, timing jitter when a reader
// would otherwise wait; and the generator's start-up.
//
// Locking: each CPU's interrupt pool is touched only on its CPU with
// interrupts off; everything else goes through the pool's own lock.
#define pr_fmt(fmt) "random: " fmt
#include "random_internal.h"
#include <ovrel/bug.h>
#include <ovrel/crypto/utils.h>
#include <ovrel/guard.h>
#include <ovrel/init.h>
#include <ovrel/irqflags.h>
#include <ovrel/jiffies.h>
#include <ovrel/kernel.h>
#include <ovrel/kstrtox.h>
#include <ovrel/kthread.h>
#include <ovrel/ktime.h>
#include <ovrel/notifier.h>
#include <ovrel/percpu.h>
#include <ovrel/preempt.h>
#include <ovrel/printk.h>
#include <ovrel/random.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/string.h>
#include <ovrel/timekeeping.h>
#include <ovrel/timer.h>
#include <ovrel/utsname.h>
#include <asm/irq.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>

// Whether start-up credits the processor's and firmware's words, and the
// boot loader's seeds ("random.trust_cpu", "random.trust_bootloader").
static bool trust_cpu = true;
static bool trust_bootloader = true;

static int __init parse_trust_cpu(char *arg)
{
    return kstrtobool(arg, &trust_cpu);
}
early_param("random.trust_cpu", parse_trust_cpu);

static int __init parse_trust_bootloader(char *arg)
{
    return kstrtobool(arg, &trust_bootloader);
}
early_param("random.trust_bootloader", parse_trust_bootloader);

// The virtual counter ticks at the timer frequency on every CPU.
unsigned long random_get_entropy(void)
{
    unsigned long c = read_sysreg(cntvct_el0);
    return c ? c : random_get_entropy_fallback();
}

// Credits apply only until the generator is ready.
static void credit_if_not_ready(size_t bits)
{
    if (!crng_ready())
        credit_init_bits(bits);
}

void add_device_randomness(const void *buf, size_t len)
{
    unsigned long entropy = random_get_entropy();
    guard<spinlock_irqsave> g(&input_pool_lock);
    _mix_pool_bytes(&entropy, sizeof(entropy));
    _mix_pool_bytes(buf, len);
}

void add_bootloader_randomness(const void *buf, size_t len)
{
    mix_pool_bytes(buf, len);
    if (trust_bootloader)
        credit_if_not_ready(len * 8);
}

void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy)
{
    mix_pool_bytes(buf, len);
    credit_if_not_ready(entropy);
    // once ready (or when the source credits nothing) one round per reseed
    // interval is plenty
    if (!kthread_should_stop() && (crng_ready() || !entropy))
        (void)schedule_timeout_interruptible((long)crng_reseed_interval()); // an early wake-up is harmless
}

// --- interrupts ---

// Bit 31 of count: a transfer to the pool is in flight.
#define MIX_INFLIGHT (1U << 31)

struct irq_mix_pool {
    unsigned long pool[4];
    unsigned long last;
    unsigned int count;
    timer_list mix;
};

static void mix_interrupt_randomness(timer_list *work);

static DEFINE_PER_CPU(irq_mix_pool, irq_randomness) = {
    .pool = FAST_POOL_INIT,
    .mix = { .bucket_link = { nullptr, nullptr }, .expires = 0, .function = mix_interrupt_randomness, .flags = 0 },
};

static void mix_interrupt_randomness(timer_list *work)
{
    irq_mix_pool *fast_pool = container_of(work, irq_mix_pool, mix);
    unsigned long pool[2];
    unsigned int count;

    local_irq_disable();
    // the CPU may have gone away and its timer run elsewhere
    if (fast_pool != this_cpu_ptr(&irq_randomness)) {
        local_irq_enable();
        return;
    }
    // the other two words stay behind as a running key
    memcpy(pool, fast_pool->pool, sizeof(pool));
    count = fast_pool->count;
    fast_pool->count = 0;
    fast_pool->last = jiffies;
    local_irq_enable();

    mix_pool_bytes(pool, sizeof(pool));
    unsigned int bits = (count & 0xffff) / 64;
    credit_if_not_ready(bits < 1 ? 1 : bits > 128 ? 128 : bits);
    memzero_explicit(pool, sizeof(pool));
}

void add_interrupt_randomness(int irq)
{
    irq_mix_pool *fast_pool = this_cpu_ptr(&irq_randomness);
    pt_regs *regs = get_irq_regs();
    unsigned long ip = regs ? instruction_pointer(regs) : (unsigned long)__builtin_return_address(0);
    unsigned long entropy = random_get_entropy();

    fast_mix(fast_pool->pool, entropy, ip ^ __builtin_bswap64((unsigned long)(long)irq));
    unsigned int new_count = ++fast_pool->count;
    if (new_count & MIX_INFLIGHT)
        return;
    if (new_count < 1024 && !time_is_before_jiffies(fast_pool->last + HZ))
        return;
    fast_pool->count |= MIX_INFLIGHT;
    if (!timer_pending(&fast_pool->mix)) {
        fast_pool->mix.expires = jiffies;
        add_timer_on(&fast_pool->mix, raw_smp_processor_id());
    }
}

int random_online_cpu(unsigned int cpu)
{
    // a transfer that was in flight may have run elsewhere and left the flag
    per_cpu_ptr(&irq_randomness, cpu)->count = 0;
    return 0;
}

// --- event timing ---

static void add_timer_randomness(timing_history *state, unsigned int num)
{
    unsigned long entropy = random_get_entropy(), now = jiffies;
    if (in_hardirq()) {
        fast_mix(this_cpu_ptr(&irq_randomness)->pool, entropy, num);
    } else {
        guard<spinlock_irqsave> g(&input_pool_lock);
        _mix_pool_bytes(&entropy, sizeof(entropy));
        _mix_pool_bytes(&num, sizeof(num));
    }
    if (crng_ready())
        return;
    unsigned int bits = timing_history_bits(state, now);
    if (in_hardirq()) {
        // the interrupt path adds the last one
        unsigned int add = bits * 64 > 1 ? bits * 64 : 1;
        this_cpu_ptr(&irq_randomness)->count += add - 1;
    } else {
        credit_init_bits(bits);
    }
}

static timing_history input_timing = { (long)INITIAL_JIFFIES, 0, 0 };
static u8 last_input_value;

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
    // auto-repeat and the like repeat the value and tell nothing new
    if (value == last_input_value)
        return;
    last_input_value = (u8)value;
    add_timer_randomness(&input_timing, (type << 4) ^ code ^ (code >> 4) ^ value);
}

// --- virtual-machine forks ---

static BLOCKING_NOTIFIER_HEAD(vmfork_chain);

void add_vmfork_randomness(const void *unique_vm_id, size_t len)
{
    add_device_randomness(unique_vm_id, len);
    if (crng_ready()) {
        crng_reseed();
        pr_notice("crng reseeded due to virtual machine fork\n");
    }
    (void)blocking_notifier_call_chain(&vmfork_chain, 0, nullptr); // listeners only react
}

int register_random_vmfork_notifier(notifier_block *nb)
{
    return blocking_notifier_chain_register(&vmfork_chain, nb);
}

int unregister_random_vmfork_notifier(notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&vmfork_chain, nb);
}

// --- jitter ---

struct entropy_timer_state {
    unsigned long entropy;
    timer_list timer;
    unsigned int samples, samples_per_bit;
};

static void entropy_timer(timer_list *t)
{
    entropy_timer_state *state = container_of(t, entropy_timer_state, timer);
    if (++state->samples == state->samples_per_bit) {
        credit_if_not_ready(1);
        state->samples = 0;
    }
}

// The cycle counter read around scheduler calls jitters with everything the
// machine does; a timer tick credits one bit per samples_per_bit readings.
void try_to_generate_entropy(void)
{
    enum { NUM_TRIAL_SAMPLES = 8192 };
    entropy_timer_state stack;
    unsigned int changes = 0;
    unsigned long last = random_get_entropy();
    for (int i = 1; i < NUM_TRIAL_SAMPLES; i++) {
        stack.entropy = random_get_entropy();
        if (stack.entropy != last)
            changes++;
        last = stack.entropy;
    }
    stack.samples_per_bit = jitter_samples_per_bit(changes);
    if (stack.samples_per_bit > JITTER_MAX_SAMPLES_PER_BIT)
        return;

    stack.samples = 0;
    timer_setup(&stack.timer, entropy_timer, 0);
    while (!crng_ready() && !signal_pending(current)) {
        if (!timer_pending(&stack.timer))
            (void)mod_timer(&stack.timer, jiffies); // fires at the next tick
        mix_pool_bytes(&stack.entropy, sizeof(stack.entropy));
        schedule();
        stack.entropy = random_get_entropy();
    }
    (void)timer_delete_sync(&stack.timer); // the timer must not outlive the stack
    mix_pool_bytes(&stack.entropy, sizeof(stack.entropy));
    memzero_explicit(&stack.entropy, sizeof(stack.entropy));
}

int wait_for_random_bytes(void)
{
    while (!crng_ready()) {
        try_to_generate_entropy();
        long ret = wait_event_interruptible_timeout(crng_init_wait, crng_ready(), HZ);
        if (ret)
            return ret > 0 ? 0 : (int)ret;
    }
    return 0;
}

// --- start-up ---

int __init random_init_early(const char *command_line)
{
    unsigned long entropy[8];
    size_t arch_bits = sizeof(entropy) * 8;

    for (size_t i = 0; i < ARRAY_SIZE(entropy);) {
        size_t n = random_arch_boot_words(&entropy[i], ARRAY_SIZE(entropy) - i);
        if (!n) {
            arch_bits -= sizeof(entropy[0]) * 8;
            n = 1;
            entropy[i] = 0;
        } else {
            mix_pool_bytes(&entropy[i], n * sizeof(entropy[0]));
        }
        i += n;
    }
    mix_pool_bytes(init_utsname(), sizeof(*init_utsname()));
    if (command_line)
        mix_pool_bytes(command_line, strlen(command_line));
    memzero_explicit(entropy, sizeof(entropy));

    if (crng_ready())
        crng_reseed(); // boot-loader seeds made it ready; add what came since
    else if (trust_cpu)
        credit_init_bits(arch_bits);
    return 0;
}

int __init random_init(void)
{
    unsigned long entropy = random_get_entropy();
    ktime_t now = ktime_get_real();

    mix_pool_bytes(&now, sizeof(now));
    mix_pool_bytes(&entropy, sizeof(entropy));
    add_device_randomness(nullptr, 0);

    if (crng_init_state() >= CRNG_READY) {
        crng_set_ready();
        crng_reseed();
    }
    // FIXME: register random_pm_notification once power management has its
    // notifier chain
    if (!entropy)
        pr_warn("Missing cycle counter and fallback timer; RNG entropy collection will consequently suffer.\n");
    return 0;
}

// Suspend and hibernation: the clocks tell something, and the state that
// comes back may be a copy, so a ready generator reseeds.
int random_pm_notification(notifier_block *nb, unsigned long action, void *data)
{
    unsigned long entropy = random_get_entropy();
    u64 stamps[3] = { ktime_get_ns(), ktime_get_boottime_ns(), ktime_get_real_ns() };
    {
        guard<spinlock_irqsave> g(&input_pool_lock);
        _mix_pool_bytes(&action, sizeof(action));
        _mix_pool_bytes(stamps, sizeof(stamps));
        _mix_pool_bytes(&entropy, sizeof(entropy));
    }
    enum { PM_POST_SUSPEND = 4, PM_HIBERNATION_RESTORE_PREPARE = 5 };
    if (crng_ready() && (action == PM_POST_SUSPEND || action == PM_HIBERNATION_RESTORE_PREPARE)) {
        crng_reseed();
        pr_notice("crng reseeded on system resumption\n");
    }
    return 0;
}
