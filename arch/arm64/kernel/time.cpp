// The architecture's clock set-up: probe the timers, then derive the delay
// calibration from the counter rate.
#include <ovrel/clocksource_probe.h>
#include <ovrel/delay.h>
#include <ovrel/init.h>
#include <ovrel/jiffies.h>
#include <ovrel/panic.h>
#include <ovrel/time.h>
#include <ovrel/tick.h>

void __init time_init(void)
{
    // FIXME: the clock framework (of_clk_init) and paravirtual stolen time
    // come with their subsystems.
    timer_probe();
    // CPUs whose timer stops in deep idle are woken through the hrtimer
    // broadcast device when no real one exists
    tick_setup_hrtimer_broadcast();
    u32 rate = arch_timer_get_rate();
    if (!rate)
        panic("Unable to initialise architected timer.\n");
    lpj_fine = rate / HZ;
}
