// Rate limiting of events, mostly repeated log messages.
#include <ovrel/ratelimit.h>
#include <ovrel/printk.h>

int ___ratelimit(rate_limit_state *rs, const char *func)
{
    // the owner may change these at any time (through sysctl): read once
    int interval = READ_ONCE(rs->interval);
    int burst = READ_ONCE(rs->burst);
    unsigned long flags;
    int ret;

    if (!interval)
        return 1;

    // A busy lock means another CPU is inside a burst right now: refuse the
    // event without counting it rather than wait in what may be an
    // interrupt handler.
    if (!spin_trylock_irqsave(&rs->lock, flags))
        return 0;

    if (!rs->begin)
        rs->begin = jiffies;

    if (time_is_before_jiffies(rs->begin + interval)) {
        if (rs->missed && !(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
            printk_deferred(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
            rs->missed = 0;
        }
        rs->begin = jiffies;
        rs->printed = 0;
    }
    if (burst && burst > rs->printed) {
        rs->printed++;
        ret = 1;
    } else {
        rs->missed++;
        ret = 0;
    }
    spin_unlock_irqrestore(&rs->lock, flags);
    return ret;
}
