// Delay-loop calibration: loops per jiffy for the busy-wait delays, from a
// preset, from the timer's frequency or by measuring against the tick.
#include <ovrel/init.h>
#include <ovrel/printk.h>
#include <ovrel/percpu.h>
#include <ovrel/jiffies.h>
#include <ovrel/kstrtox.h>
#include <ovrel/delay.h>

unsigned long loops_per_jiffy = (1 << 12);
unsigned long lpj_fine;
static unsigned long preset_lpj;
static DEFINE_PER_CPU(unsigned long, cpu_loops_per_jiffy);
static bool printed;

static int __init lpj_setup(char *str)
{
    unsigned long v;
    // Base 0 accepts decimal, 0x and octal text; on a parse error preset_lpj stays as it was.
    if (!kstrtoul(str, 0, &v))
        preset_lpj = v;
    return 1;
}
__setup("lpj=", lpj_setup);

unsigned long calibrate_delay_is_known(void) { return 0; }
void calibration_delay_done(void) {}

#define LPS_PREC 8

static unsigned long calibrate_delay_converge(void)
{
    unsigned long lpj, lpj_base, ticks, loopadd, loopadd_base, chop_limit;
    int trials = 0, band = 0, trial_in_band = 0;

    lpj = (1 << 12);
    // wait for the start of a clock tick
    ticks = jiffies;
    while (ticks == jiffies)
        ; // nothing
    ticks = jiffies;
    do {
        // Band n is used for 2^n delays, so the steps grow slowly: 1, 1, 2, 2, 2, 2, 3 and so on.
        if (++trial_in_band == (1 << band)) {
            ++band;
            trial_in_band = 0;
        }
        __delay(lpj * band);
        trials += band;
    } while (ticks == jiffies);
    // The last delay crossed the tick, so it is taken back to leave a lower bound. Crossing on the
    // sixth step gives trials 10 - 2 = 8, hence lpj_base 32768 and loopadd_base 8192.
    trials -= band;
    loopadd_base = lpj * band;
    lpj_base = lpj * trials;

recalibrate:
    lpj = lpj_base;
    loopadd = loopadd_base;
    chop_limit = lpj >> LPS_PREC;
    // Binary search, one tick per step: an addition that overruns the tick is undone, then the
    // step halves. From 32768 the limit is 128, so steps run from 8192 down to 256.
    while (loopadd > chop_limit) {
        lpj += loopadd;
        ticks = jiffies;
        while (ticks == jiffies)
            ;
        ticks = jiffies;
        __delay(lpj);
        if (jiffies != ticks)
            lpj -= loopadd;
        loopadd >>= 1;
    }
    // every step kept: the start was far too small
    if (lpj + loopadd * 2 == lpj_base + loopadd_base * 2) {
        lpj_base = lpj;
        loopadd_base <<= 2;
        goto recalibrate;
    }
    return lpj;
}

// Takes the first source that has a value: this CPU's earlier result, the preset, lpj_fine (only
// before the first report), the known-value hook, then measurement.
void calibrate_delay(void)
{
    unsigned long lpj;
    int this_cpu = smp_processor_id();

    if (per_cpu(cpu_loops_per_jiffy, this_cpu)) {
        lpj = per_cpu(cpu_loops_per_jiffy, this_cpu);
        if (!printed)
            pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
    } else if (preset_lpj) {
        lpj = preset_lpj;
        if (!printed)
            pr_info("Calibrating delay loop (skipped) preset value.. ");
    } else if (!printed && lpj_fine) {
        lpj = lpj_fine;
        pr_info("Calibrating delay loop (skipped), value calculated using timer frequency.. ");
    } else if ((lpj = calibrate_delay_is_known())) {
        ;
    } else {
        if (!printed)
            pr_info("Calibrating delay loop... ");
        lpj = calibrate_delay_converge();
    }
    per_cpu(cpu_loops_per_jiffy, this_cpu) = lpj;
    // With HZ 250, an lpj of 32768 prints 16.38: 32768 / 2000 = 16 and 32768 / 20 % 100 = 38.
    if (!printed)
        pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / HZ), (lpj / (5000 / HZ)) % 100,
                lpj);
    loops_per_jiffy = lpj;
    printed = true;
    calibration_delay_done();
}
