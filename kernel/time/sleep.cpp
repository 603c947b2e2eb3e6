// Millisecond sleeps.
#include <ovrel/delay.h>
#include <ovrel/jiffies.h>
#include <ovrel/timer.h>

// FIXME: sleeping on a timer (schedule_timeout) comes with the scheduler;
// until then the wait is on the counter, for the same whole number of
// ticks (plus one) that the sleep would take.
void msleep(unsigned int msecs)
{
    unsigned long timeout = msecs_to_jiffies(msecs) + 1;
    mdelay(jiffies_to_msecs(timeout));
}

unsigned long msleep_interruptible(unsigned int msecs)
{
    msleep(msecs);
    return 0;
}
