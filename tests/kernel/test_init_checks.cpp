// In-kernel cases of the start-up checks: a disk placed below the usable
// memory and init calls that leave preemption disabled.
#include "ktest_log.h"
#include <ovrel/ktest.h>
#include <ovrel/init.h>
#include <ovrel/initrd.h>
#include <ovrel/mm.h>
#include <asm/memory.h>
#include <ovrel/preempt.h>

extern unsigned long boot_min_frame;

KTEST(initrd_overwritten_check)
{
    unsigned long saved_start = initrd_start, saved_end = initrd_end, saved_min = boot_min_frame;
    bool saved_ok = initrd_below_start_ok;
    // a disk at the lowest usable frame, and the same disk when the usable
    // memory is made to start one frame later
    unsigned long disk = (unsigned long)__va(PFN_PHYS(boot_min_frame));
    struct {
        unsigned long min_frame;
        bool below_ok;
        bool kept;
    } cases[] = {
        {saved_min, false, true},
        {saved_min + 1, false, false},
        {saved_min + 1, true, true}, // the loader declared the place safe
    };
    for (auto &c : cases) {
        u64 mark = ktest_log_mark();
        initrd_start = disk;
        initrd_end = disk + PAGE_SIZE;
        initrd_below_start_ok = c.below_ok;
        boot_min_frame = c.min_frame;
        initrd_check_overwritten();
        boot_min_frame = saved_min;
        KEXPECT((initrd_start == disk) == c.kept);
        KEXPECT(ktest_log_has(mark, "initrd overwritten (0x") == !c.kept);
        KEXPECT(ktest_log_has(mark, ") - disabling it.") == !c.kept);
    }
    initrd_start = saved_start;
    initrd_end = saved_end;
    initrd_below_start_ok = saved_ok;
}

static int ktest_leaky_initcall(void)
{
    __preempt_count_add(1); // never given back
    return 7;
}
static int ktest_tidy_initcall(void) { return 0; }

KTEST(initcall_preemption_imbalance)
{
    int count = preempt_count();
    u64 mark = ktest_log_mark();
    KEXPECT(do_one_initcall(ktest_leaky_initcall) == 7);
    KEXPECT(preempt_count() == count); // repaired
    KEXPECT(ktest_log_has(mark, "returned with preemption imbalance"));
    mark = ktest_log_mark();
    KEXPECT(do_one_initcall(ktest_tidy_initcall) == 0);
    KEXPECT(!ktest_log_has(mark, "returned with"));
}
