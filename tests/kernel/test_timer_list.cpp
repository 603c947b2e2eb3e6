// The timer list report on the running system, through its kernel-log
// variant: the header lines and CPU 0's tick device.
#include <ovrel/ktest.h>
#include <ovrel/clockchips.h>
#include <ovrel/sprintf.h>
#include <ovrel/timer_list.h>
#include "ktest_log.h"
#include "../../kernel/time/tick-internal.h"

KTEST(tlist_report)
{
    tick_device *td = tick_get_device(0);
    KASSERT(td && td->device && td->device->name);
    u64 mark = ktest_log_mark();
    sysrq_timer_list_show();
    KEXPECT(ktest_log_has(mark, "Timer List Version: v0.9"));
    KEXPECT(ktest_log_has(mark, "HRTIMER_MAX_CLOCK_BASES: 8"));
    KEXPECT(ktest_log_has(mark, "now at "));
    KEXPECT(ktest_log_has(mark, "cpu: 0"));
    KEXPECT(ktest_log_has(mark, "active timers:"));
    KEXPECT(ktest_log_has(mark, "Per CPU device: 0"));
    char want[96];
    scnprintf(want, sizeof(want), "Clock Event Device: %s", td->device->name);
    KEXPECT(ktest_log_has(mark, want));
    scnprintf(want, sizeof(want), "Tick Device: mode:     %d", (int)td->mode);
    KEXPECT(ktest_log_has(mark, want));
    KEXPECT(ktest_log_has(mark, "tick_broadcast_mask: "));
}
