// The architecture's clock set-up: probe the timers, then derive the delay
// calibration from the counter rate.
#include <ovrel/clk-provider.h>
#include <ovrel/clocksource_probe.h>
#include <ovrel/delay.h>
#include <ovrel/init.h>
#include <ovrel/jiffies.h>
#include <ovrel/panic.h>
#include <ovrel/time.h>
#include <ovrel/tick.h>

void __init time_init(void)
{
    // the clock providers declared for early start-up exist before the
    // timers that may need their clocks are probed
    of_clk_init(nullptr);
    // FIXME: paravirtual stolen time comes with its subsystem.
    timer_probe();
    // CPUs whose timer stops in deep idle are woken through the hrtimer
    // broadcast device when no real one exists
    tick_setup_hrtimer_broadcast();
    u32 rate = arch_timer_get_rate();
    if (!rate)
        panic("Unable to initialise architected timer.\n");
    lpj_fine = rate / HZ;
}
