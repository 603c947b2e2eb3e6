// The tick layer's side as seen by timekeeping and hrtimers, and the fake
// counter used as clock source.
#include "time_env.h"
#include <ovrel/clockchips.h>
#include <ovrel/stop_machine.h>
#include <ovrel/tick.h>
#include <cstring>

int fake_tick_oneshot;
ktime_t fake_tick_programmed = KTIME_MAX;
int fake_tick_program_failures;
int fake_tick_program_calls;

int tick_oneshot_mode_active(void) { return fake_tick_oneshot; }
void tick_clock_notify(void) {}
int tick_program_event(s64 expires, int force)
{
    fake_tick_program_calls++;
    fake_tick_programmed = expires;
    if (!force && fake_tick_program_failures > 0) {
        fake_tick_program_failures--;
        return -62;
    }
    return 0;
}
int tick_check_oneshot_change(int allow_nohz) { return fake_tick_oneshot; }
int tick_init_highres(void) { return 0; }
void tick_setup_sched_timer(void) {}
ktime_t ktime_get_real(void) { return ktime_mono_to_any(ktime_get(), TK_OFFS_REAL); }
ktime_t ktime_get_boottime(void) { return ktime_mono_to_any(ktime_get(), TK_OFFS_BOOT); }
ktime_t ktime_get_clocktai(void) { return ktime_mono_to_any(ktime_get(), TK_OFFS_TAI); }

// Only this thread runs: stopping the machine is calling the function.
int stop_machine_cpuslocked(int (*fn)(void *), void *data, const cpumask *) { return fn(data); }

static u64 fake_counter_read(clocksource *cs) { return container_of(cs, fake_counter, cs)->value; }

void fake_counter_setup(fake_counter *fc, const char *name, int rating, int bits)
{
    memset(fc, 0, sizeof(*fc));
    fc->cs.read = fake_counter_read;
    fc->cs.mask = CLOCKSOURCE_MASK(bits);
    fc->cs.name = name;
    fc->cs.rating = rating;
    fc->cs.flags = CS_CONTINUOUS;
}

void time_test_boot(void)
{
    static bool booted;
    if (booted)
        return;
    booted = true;
    timekeeping_init();
    init_jiffies_clocksource();
    clocksource_done_booting();
}

#include <host/libalgo.h>
#include <ovrel/interrupt.h>
#include <ovrel/timer.h>
#include <ovrel/smp.h>

void timers_test_boot(void)
{
    static bool booted;
    time_test_boot();
    if (booted)
        return;
    booted = true;
    init_timers();
    hrtimers_init();
}

void test_tick(void)
{
    jiffies = jiffies + 1;
    update_process_times(0);
    if (host_softirq_pending(TIMER_SOFTIRQ))
        host_run_softirq(TIMER_SOFTIRQ);
    if (host_softirq_pending(HRTIMER_SOFTIRQ))
        host_run_softirq(HRTIMER_SOFTIRQ);
}

void timers_test_reset(unsigned long j)
{
    timers_test_boot();
    jiffies = j;
    timers_prepare_cpu(0);
    timers_prepare_cpu(1);
}

bool fake_cap_sys_time = true;
bool capable(int cap) { return fake_cap_sys_time; }

// Tickless operation as the timer wheel sees it: no full-tickless CPU, and
// the kicks of sleeping CPUs are counted.
int fake_nohz_kicks;
int fake_nohz_kicked_cpu = -1;
bool tick_nohz_full_cpu(int cpu) { return false; }
void wake_up_nohz_cpu(int cpu)
{
    fake_nohz_kicks++;
    fake_nohz_kicked_cpu = cpu;
}

// No CPU has gone tickless; cross-CPU calls run here, once per CPU asked.
unsigned long nohz_active;
void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
                           const cpumask *mask)
{
    unsigned int cpu;
    for_each_cpu(cpu, mask)
        if (!cond_func || cond_func((int)cpu, info))
            func(info);
}

void tick_suspend(void) {}
void tick_resume(void) {}
void clockevents_suspend(void) {}
void clockevents_resume(void) {}

// POSIX timers' signals: no signal queue on the host; a queued signal is
// only marked, as if it was taken later.
#include <ovrel/errno.h>
#include <ovrel/posix-timers.h>
#include <ovrel/sched.h>
static posix_timers_group posix_timers_host_group = {
    .siglock = __SPIN_LOCK_UNLOCKED(posix_timers_host_group.siglock),
    .timers = LIST_HEAD_INIT(posix_timers_host_group.timers),
    .next_timer_id = 0,
};
posix_timers_group *posix_timers_current = &posix_timers_host_group;
posix_timers_group *posix_timers_current_group(void) { return posix_timers_current; }
int posix_timer_alloc_signal(k_itimer *tmr) { return 0; }
// The host knows one thread: the calling one.
int posix_timer_set_target(k_itimer *tmr, pid_t tid) { return tid == current->pid ? 0 : -EINVAL; }
void posix_timer_free_signal(k_itimer *tmr) {}
bool posix_timer_queue_signal(k_itimer *timr)
{
    timr->sigq->queued = true;
    return false;
}
