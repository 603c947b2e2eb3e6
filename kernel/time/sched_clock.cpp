// sched_clock: a fast, monotonic nanosecond count from a free-running
// counter, readable from any context without locks. Its epoch moves forward
// from an hrtimer before the counter (or the product) can wrap.
#include <ovrel/clocksource.h>
#include <ovrel/hrtimer.h>
#include <ovrel/irqflags.h>
#include <ovrel/jiffies.h>
#include <ovrel/printk.h>
#include <ovrel/sched/clock.h>
#include <ovrel/sched_clock.h>

// The jiffies reader counts from zero at boot.
static u64 jiffy_sched_clock_read(void) { return (u64)(jiffies - INITIAL_JIFFIES); }

// The low bit of seq picks the copy of read_data that readers use. hw_read keeps the real counter
// even while suspend puts a stand-still reader in read_data, and wrap_period is the longest the
// epoch may go without being moved.
struct sched_clock_data {
    unsigned int seq;
    clock_read_data read_data[2];
    ktime_t wrap_period;
    unsigned long rate;
    u64 (*hw_read)(void);
} __attribute__((aligned(64)));

static sched_clock_data cd = {
    .read_data = {{.read_sched_clock = jiffy_sched_clock_read, .mult = (u32)TICK_NSEC}},
    .hw_read = jiffy_sched_clock_read,
};

static hrtimer sched_clock_timer;
static bool sched_clock_timer_ready;

// The product is taken in 64 bits before the shift, so cyc must stay small enough not to overflow
// it. With mult 5 and shift 1, 10 cycles give 50 >> 1 = 25 ns.
static u64 cyc_to_ns(u64 cyc, u32 mult, u32 shift) { return (cyc * mult) >> shift; }

clock_read_data *sched_clock_read_begin(unsigned int *seq)
{
    *seq = __atomic_load_n(&cd.seq, __ATOMIC_ACQUIRE);
    return cd.read_data + (*seq & 1);
}

bool sched_clock_read_retry(unsigned int seq)
{
    // Keeps the caller's reads of the copy ahead of the second look at seq; without it a change
    // during those reads could be missed.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return __atomic_load_n(&cd.seq, __ATOMIC_RELAXED) != seq;
}

u64 sched_clock(void)
{
    unsigned int seq;
    u64 cyc, res;
    do {
        clock_read_data *rd = sched_clock_read_begin(&seq);
        // The mask makes the difference right across one wrap: for 32 bits, epoch 0xFFFFFFF0 and a
        // count of 0x10 give 0x20 cycles.
        cyc = (rd->read_sched_clock() - rd->epoch_cyc) & rd->sched_clock_mask;
        res = rd->epoch_ns + cyc_to_ns(cyc, rd->mult, rd->shift);
    } while (sched_clock_read_retry(seq));
    return res;
}

// Publishes through the latch: readers see copy 1 while copy 0 is written.
static void update_clock_read_data(const clock_read_data *rd)
{
    cd.read_data[1] = *rd;
    // An odd seq sends readers to the finished copy 1, so one that interrupts the writer needn't
    // wait for it. The increment isn't an atomic read-modify-write, so updates must not overlap.
    __atomic_store_n(&cd.seq, cd.seq + 1, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    cd.read_data[0] = *rd;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&cd.seq, cd.seq + 1, __ATOMIC_RELEASE);
}

void update_sched_clock(void)
{
    clock_read_data rd = cd.read_data[0];
    u64 cyc = cd.hw_read();
    // Folds the elapsed time into epoch_ns, leaving later readers a small cycle difference to
    // multiply.
    rd.epoch_ns += cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
    rd.epoch_cyc = cyc;
    update_clock_read_data(&rd);
}

static enum hrtimer_restart sched_clock_poll(hrtimer *t)
{
    update_sched_clock();
    hrtimer_forward(t, ktime_get(), cd.wrap_period);
    return HRTIMER_RESTART;
}

// bits must be 1 to 64, as the mask is made by shifting right by 64 - bits. cd.rate starts at
// zero, so the first registration is accepted.
void sched_clock_register(u64 (*read)(void), int bits, unsigned long rate)
{
    // only an equal or faster counter replaces the current one
    if (cd.rate > rate)
        return;

    unsigned long flags;
    // Keeps the poll timer on this CPU from updating the epoch halfway through the switch.
    local_irq_save(flags);
    u32 new_mult, new_shift;
    clocks_calc_mult_shift(&new_mult, &new_shift, (u32)rate, NSEC_PER_SEC, 3600);
    u64 new_mask = ~0ULL >> (64 - bits);
    cd.rate = rate;
    cd.wrap_period = (ktime_t)clocks_calc_max_nsecs(new_mult, new_shift, 0, new_mask, nullptr);

    // continue from the old source without a jump
    clock_read_data rd = cd.read_data[0];
    // Both counters are read back to back, so that the new epoch_cyc and the ns from the old
    // source stand for nearly the same instant.
    u64 new_epoch = read();
    u64 cyc = cd.hw_read();
    u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
    cd.hw_read = read;
    rd.read_sched_clock = read;
    rd.sched_clock_mask = new_mask;
    rd.mult = new_mult;
    rd.shift = new_shift;
    rd.epoch_cyc = new_epoch;
    rd.epoch_ns = ns;
    update_clock_read_data(&rd);

    // Before generic_sched_clock_init the timer isn't set up; that function starts it with
    // whatever wrap_period is then current.
    if (sched_clock_timer_ready)
        hrtimer_start(&sched_clock_timer, cd.wrap_period, HRTIMER_MODE_REL_HARD);

    unsigned long r = rate;
    char r_unit = ' ';
    // Rounds to the nearest unit: 24000000 prints as 24MHz, 32768 as 33kHz, and 3999 stays in Hz.
    if (r >= 4000000) {
        r = (r + 500000) / 1000000;
        r_unit = 'M';
    } else if (r >= 4000) {
        r = (r + 500) / 1000;
        r_unit = 'k';
    }
    u64 res = cyc_to_ns(1ULL, new_mult, new_shift);
    pr_info("sched_clock: %u bits at %lu%cHz, resolution %lluns, wraps every %lluns\n", bits, r, r_unit,
            (unsigned long long)res, (unsigned long long)cd.wrap_period);
    local_irq_restore(flags);
    pr_debug("Registered %pS as sched_clock source\n", read);
}

void generic_sched_clock_init(void)
{
    // No counter has replaced jiffies, so jiffies get registered themselves, which fills in their
    // mask, rate and wrap_period.
    if (cd.hw_read == jiffy_sched_clock_read)
        sched_clock_register(jiffy_sched_clock_read, 64, HZ);
    update_sched_clock();
    hrtimer_init(&sched_clock_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    sched_clock_timer.function = sched_clock_poll;
    sched_clock_timer_ready = true;
    hrtimer_start(&sched_clock_timer, cd.wrap_period, HRTIMER_MODE_REL_HARD);
}

// While suspended the clock stands at its last epoch.
static u64 suspended_sched_clock_read(void) { return cd.read_data[cd.seq & 1].epoch_cyc; }

int sched_clock_suspend(void)
{
    update_sched_clock();
    // The poll reads hw_read directly and would move the epoch on during suspend.
    hrtimer_cancel(&sched_clock_timer);
    clock_read_data rd = cd.read_data[0];
    rd.read_sched_clock = suspended_sched_clock_read;
    update_clock_read_data(&rd);
    return 0;
}

void sched_clock_resume(void)
{
    clock_read_data rd = cd.read_data[0];
    // Only epoch_cyc is renewed; epoch_ns stays, so time spent suspended isn't counted.
    rd.epoch_cyc = cd.hw_read();
    rd.read_sched_clock = cd.hw_read;
    hrtimer_start(&sched_clock_timer, cd.wrap_period, HRTIMER_MODE_REL_HARD);
    update_clock_read_data(&rd);
}
