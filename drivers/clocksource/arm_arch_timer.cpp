// The Arm generic timer: the system counter as clock source
// "arch_sys_counter" and scheduler clock, and the per-CPU comparator as the
// clock-event device "arch_sys_timer" behind each CPU's tick.
#define pr_fmt(fmt) "arch_timer: " fmt
#include <asm/barrier.h>
#include <asm/cpufeature.h>
#include <asm/sysreg.h>
#include <ovrel/bug.h>
#include <ovrel/clockchips.h>
#include <ovrel/clocksource.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/interrupt.h>
#include <ovrel/irq.h>
#include <ovrel/irqdomain.h>
#include <ovrel/kstrtox.h>
#include <ovrel/log2.h>
#include <ovrel/of.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/sched_clock.h>
#include <ovrel/string.h>

// Brings up the timer from a device-tree node: arch_timer_of_init maps the interrupts, fixes the
// rate and picks the virtual or physical timer, and the later steps read those choices from
// file-level variables. Registration then installs hotplug callbacks that set up the comparator,
// interrupt and user access on the CPU they run on. A tick is armed by writing an absolute
// deadline; its interrupt masks the comparator and calls the event handler, and the next arming
// lifts the mask. The counter is registered last, as clock source and scheduler clock, through one
// reader pointer.
#define ARCH_TIMER_CTRL_ENABLE (1U << 0)
#define ARCH_TIMER_CTRL_IT_MASK (1U << 1)
#define ARCH_TIMER_CTRL_IT_STAT (1U << 2)

#define ARCH_TIMER_USR_PCT_ACCESS_EN (1U << 0)
#define ARCH_TIMER_USR_VCT_ACCESS_EN (1U << 1)
#define ARCH_TIMER_VIRT_EVT_EN (1U << 2)
#define ARCH_TIMER_EVT_TRIGGER_SHIFT 4
#define ARCH_TIMER_EVT_TRIGGER_MASK (0xFU << ARCH_TIMER_EVT_TRIGGER_SHIFT)
#define ARCH_TIMER_USR_VT_ACCESS_EN (1U << 8)
#define ARCH_TIMER_USR_PT_ACCESS_EN (1U << 9)
#define ARCH_TIMER_EVT_STREAM_FREQ 10000 // Hz

// The order matters: without "interrupt-names" in the node, these values are used directly as
// indexes into its interrupt list. arch_timer_ppi_names must follow the same order.
enum arch_timer_ppi_nr { PPI_PHYS_SECURE, PPI_PHYS_NONSECURE, PPI_VIRT, PPI_HYP, PPI_HYP_VIRT, ARCH_TIMER_MAX_TIMER_PPI };

static const char *const arch_timer_ppi_names[ARCH_TIMER_MAX_TIMER_PPI] = {"sec-phys", "phys", "virt", "hyp-phys",
                                                                            "hyp-virt"};

// Mapped interrupt numbers; 0 means the node gave none or the mapping failed.
static int timer_ppi[ARCH_TIMER_MAX_TIMER_PPI];
static enum arch_timer_ppi_nr uses_ppi = PPI_VIRT;
// Counter frequency in Hz; 0 means not known yet, which is what lets arch_timer_of_configure_rate
// fill it once.
static u32 timer_rate;
// Set unless the node says "always-on"; passed on as FEAT_STOPS_IN_IDLE when a CPU starts.
static bool stops_in_idle;
static bool counter_stops_in_suspend;
static bool evtstrm_enabled = true;
#define ARCH_TIMER_TYPE_CP15 (1U << 0)
// Bit mask of the timer types already claimed by a node; a second node of the same type is
// skipped.
static unsigned int timers_present;
static cpumask evtstrm_cpus;
static enum vdso_clock_mode vdso_mode_default = VDSO_CLOCKMODE_ARCHTIMER;

// One device per CPU. The same per-CPU variable is the cookie of the interrupt request, so a
// handler receives the device of the CPU it runs on.
static DEFINE_PER_CPU(clock_event_device, arch_timer_evt);

// Turning the stream off skips only its configuration; arch_counter_set_user_access still clears
// the enable bit on a starting CPU, so a setting left by firmware does not survive.
static int __init early_evtstrm_cfg(char *buf)
{
    return kstrtobool(buf, &evtstrm_enabled);
}
early_param("clocksource.arm_arch_timer.evtstrm", early_evtstrm_cfg);

u64 arch_counter_get_cntpct(void)
{
    // Without the barrier the CPU could read the counter early, ahead of preceding instructions,
    // and time could seem to run backwards between two reads.
    isb();
    return read_sysreg(cntpct_el0);
}
u64 arch_counter_get_cntvct(void)
{
    isb();
    return read_sysreg(cntvct_el0);
}
// No counter erratum is handled on this system: the stable readers are the
// plain ones.
u64 arch_counter_get_cntpct_stable(void) { return arch_counter_get_cntpct(); }
u64 arch_counter_get_cntvct_stable(void) { return arch_counter_get_cntvct(); }

// The reader chosen at registration; the virtual counter until then.
static u64 (*arch_timer_counter_reader)(void) = arch_counter_get_cntvct;
// Goes through the pointer, so callers follow the choice made in arch_timer_common_init without
// knowing which counter it is.
u64 arch_timer_read_counter(void) { return arch_timer_counter_reader(); }
u32 arch_timer_get_rate(void) { return timer_rate; }

static u64 arch_counter_read(clocksource *) { return arch_timer_read_counter(); }

static clocksource clocksource_counter = {
    .read = arch_counter_read,
    .name = "arch_sys_counter",
    .rating = 400,
    .id = CSID_ARM_ARCH_COUNTER,
    .flags = CS_CONTINUOUS,
};

// The comparator registers of the virtual or the physical timer.
enum arch_timer_kind { TIMER_VIRT, TIMER_PHYS };

// The kind is a constant at the call sites and the helpers are always inlined, so the choice of
// register costs no branch at run time.
static __always_inline u32 timer_ctrl_read(enum arch_timer_kind k)
{
    return (u32)(k == TIMER_VIRT ? read_sysreg(cntv_ctl_el0) : read_sysreg(cntp_ctl_el0));
}
static __always_inline void timer_ctrl_write(enum arch_timer_kind k, u32 ctrl)
{
    if (k == TIMER_VIRT)
        write_sysreg(ctrl, cntv_ctl_el0);
    else
        write_sysreg(ctrl, cntp_ctl_el0);
    // Makes the new control value take effect before the code goes on; for example, a masked
    // interrupt must be seen as masked before the handler continues.
    isb();
}
// Has no barrier of its own: timer_set_next_event follows it with timer_ctrl_write, whose barrier
// covers both writes.
static __always_inline void timer_cval_write(enum arch_timer_kind k, u64 cval)
{
    if (k == TIMER_VIRT)
        write_sysreg(cval, cntv_cval_el0);
    else
        write_sysreg(cval, cntp_cval_el0);
}

static __always_inline irqreturn_t timer_handler(enum arch_timer_kind k, clock_event_device *evt)
{
    u32 ctrl = timer_ctrl_read(k);
    // The status bit is set only once the deadline is reached, so an interrupt without it did not
    // come from this timer and is left unclaimed.
    if (!(ctrl & ARCH_TIMER_CTRL_IT_STAT))
        return IRQ_NONE;
    // mask it: the interrupt is level-triggered and would stay asserted
    timer_ctrl_write(k, ctrl | ARCH_TIMER_CTRL_IT_MASK);
    // Called after masking, because the handler may arm the next event, which clears the mask
    // again; masking afterwards would silence that new event.
    evt->event_handler(evt);
    return IRQ_HANDLED;
}

static irqreturn_t arch_timer_handler_virt(int irq, void *dev_id)
{
    return timer_handler(TIMER_VIRT, (clock_event_device *)dev_id);
}
static irqreturn_t arch_timer_handler_phys(int irq, void *dev_id)
{
    return timer_handler(TIMER_PHYS, (clock_event_device *)dev_id);
}

// Arms the comparator evt counter ticks from now. At a rate of 62500000, evt = 62500 fires after 1
// ms. A deadline that passes before the enable is not lost, since the condition is "counter has
// reached the value" and not an exact match.
static __always_inline int timer_set_next_event(enum arch_timer_kind k, unsigned long evt)
{
    u32 ctrl = timer_ctrl_read(k);
    // Must be the counter that belongs to the comparator: the virtual and physical counts can
    // differ by an offset.
    u64 cnt = k == TIMER_VIRT ? arch_counter_get_cntvct() : arch_counter_get_cntpct();
    ctrl |= ARCH_TIMER_CTRL_ENABLE;
    ctrl &= ~ARCH_TIMER_CTRL_IT_MASK;
    // The deadline goes in before the timer is enabled and unmasked; in the other order an old
    // deadline could fire at once.
    timer_cval_write(k, cnt + evt);
    timer_ctrl_write(k, ctrl);
    return 0;
}

static int arch_timer_set_next_event_virt(u64 evt, clock_event_device *) { return timer_set_next_event(TIMER_VIRT, evt); }
static int arch_timer_set_next_event_phys(u64 evt, clock_event_device *) { return timer_set_next_event(TIMER_PHYS, evt); }

static int arch_timer_shutdown_virt(clock_event_device *)
{
    // Clears only the enable bit; the deadline and the mask bit stay until the next arming
    // rewrites them.
    timer_ctrl_write(TIMER_VIRT, timer_ctrl_read(TIMER_VIRT) & ~ARCH_TIMER_CTRL_ENABLE);
    return 0;
}
static int arch_timer_shutdown_phys(clock_event_device *)
{
    timer_ctrl_write(TIMER_PHYS, timer_ctrl_read(TIMER_PHYS) & ~ARCH_TIMER_CTRL_ENABLE);
    return 0;
}

// The width that counts 40 years at rate, at least 56 bits.
static int arch_counter_get_width(u32 rate)
{
    // The constant is 40 * 365 * 86400 seconds. The product fits in 64 bits even for the largest
    // 32-bit rate.
    u64 min_cycles = (u64)rate * 1261440000ULL;
    // Bits needed to count that many cycles. A rate of 62500000 gives about 7.9e16 cycles, just
    // above 2^56, so 57 bits; 24000000 needs 55 and is raised to 56.
    int width = fls64(min_cycles - 1);
    return width < 56 ? 56 : width > 64 ? 64 : width;
}

// Event stream near 10 kHz: the divider picks the counter bit that toggles
// at that rate, rounded to the nearest power of two.
static void arch_timer_evtstrm_enable(unsigned int divider)
{
    // Read, change and write back, so the user access bits set just before by
    // arch_counter_set_user_access are kept.
    u64 cntkctl = read_sysreg(cntkctl_el1);
    cntkctl &= ~(u64)ARCH_TIMER_EVT_TRIGGER_MASK;
    cntkctl |= ((u64)divider << ARCH_TIMER_EVT_TRIGGER_SHIFT) | ARCH_TIMER_VIRT_EVT_EN;
    write_sysreg(cntkctl, cntkctl_el1);
    // FIXME: the "evtstrm" hardware capability is advertised once the
    // capability words of user space come with program execution.
    cpumask_set_cpu(smp_processor_id(), &evtstrm_cpus);
}

static void arch_timer_configure_evtstream(void)
{
    // Halved because a counter bit goes through a full cycle in twice its own weight: bit n rises
    // once per 2^(n+1) ticks.
    int evt_stream_div = (int)(timer_rate / ARCH_TIMER_EVT_STREAM_FREQ / 2);
    // Rounds to the nearer power of two by looking at the bit below the top one. 62500000 Hz gives
    // 3125: top bit 11, bit 10 also set, so 12. 24000000 Hz gives 1200: top bit 10, bit 9 clear,
    // so it stays 10, about 11.7 kHz.
    int lsb = evt_stream_div ? (int)__fls((unsigned long)evt_stream_div) : -1;
    if (lsb > 0 && (evt_stream_div & (1 << (lsb - 1))))
        lsb++;
    // A rate too low for the division leaves 0, which has no top bit; the lowest counter bit is
    // used then.
    if (lsb < 0)
        lsb = 0;
    // FIXME: the enhanced counter virtualisation interval scale needs the
    // CPU feature query; without it the divider is clamped.
    if (lsb > 15)
        lsb = 15;
    arch_timer_evtstrm_enable((unsigned int)lsb);
}

// Leaves user space one right, reading the virtual counter; the physical counter and both timers
// are closed to it. This also switches the event stream off, so it must run before
// arch_timer_configure_evtstream.
static void arch_counter_set_user_access(void)
{
    u64 cntkctl = read_sysreg(cntkctl_el1);
    cntkctl &= ~(u64)(ARCH_TIMER_USR_PT_ACCESS_EN | ARCH_TIMER_USR_VT_ACCESS_EN | ARCH_TIMER_USR_VCT_ACCESS_EN |
                      ARCH_TIMER_VIRT_EVT_EN | ARCH_TIMER_USR_PCT_ACCESS_EN);
    cntkctl |= ARCH_TIMER_USR_VCT_ACCESS_EN;
    write_sysreg(cntkctl, cntkctl_el1);
}

// The handler relies on a level-triggered interrupt, so an edge or missing trigger type from the
// firmware is replaced by level low, with a warning.
static u32 check_ppi_trigger(int irq)
{
    u32 flags = irq_get_trigger_type((unsigned int)irq);
    if (flags != IRQ_TYPE_LEVEL_HIGH && flags != IRQ_TYPE_LEVEL_LOW) {
        pr_warn("WARNING: Invalid trigger for IRQ%d, assuming level low\n", irq);
        pr_warn("WARNING: Please fix your firmware\n");
        flags = IRQ_TYPE_LEVEL_LOW;
    }
    return flags;
}

// Hotplug callback that runs on the CPU being started: the per-CPU device, the system registers
// and the per-CPU interrupt it touches are all that CPU's own. It needs timer_rate and uses_ppi to
// be final.
static int arch_timer_starting_cpu(unsigned int cpu)
{
    clock_event_device *clk = this_cpu_ptr(&arch_timer_evt);
    clk->features = FEAT_ONESHOT;
    if (stops_in_idle)
        clk->features |= FEAT_STOPS_IN_IDLE;
    clk->name = "arch_sys_timer";
    clk->rating = 450;
    clk->cpumask = cpumask_of(smp_processor_id());
    clk->irq = timer_ppi[uses_ppi];
    // The callbacks must match the handler arch_timer_register requested: virtual for PPI_VIRT,
    // physical for the others.
    switch (uses_ppi) {
    case PPI_VIRT:
        clk->shutdown = arch_timer_shutdown_virt;
        clk->oneshot_stopped = arch_timer_shutdown_virt;
        clk->set_next_event = arch_timer_set_next_event_virt;
        break;
    case PPI_PHYS_SECURE:
    case PPI_PHYS_NONSECURE:
    case PPI_HYP:
        clk->shutdown = arch_timer_shutdown_phys;
        clk->oneshot_stopped = arch_timer_shutdown_phys;
        clk->set_next_event = arch_timer_set_next_event_phys;
        break;
    default:
        BUG();
    }
    // FIXME: the 31-bit TVAL limit of one CPU part needs the MIDR query.
    u64 max_delta = CLOCKSOURCE_MASK(arch_counter_get_width(timer_rate));
    // Stops a comparator that was left running, before the device is handed over and its interrupt
    // enabled.
    clk->shutdown(clk);
    // Deltas are limited to between 15 ticks and the full counter width, for example 2^56 - 1 at
    // 24 MHz.
    clockevents_config_and_register(clk, timer_rate, 0xf, (unsigned long)max_delta);

    u32 flags = check_ppi_trigger(timer_ppi[uses_ppi]);
    enable_percpu_irq((unsigned int)timer_ppi[uses_ppi], flags);
    if (uses_ppi == PPI_PHYS_SECURE && timer_ppi[PPI_PHYS_NONSECURE])
        enable_percpu_irq((unsigned int)timer_ppi[PPI_PHYS_NONSECURE], flags);

    arch_counter_set_user_access();
    if (evtstrm_enabled)
        arch_timer_configure_evtstream();
    return 0;
}

// Runs on the CPU that goes down. The interrupt is disabled before the comparator is stopped, so
// no tick is delivered during the teardown.
static int arch_timer_dying_cpu(unsigned int cpu)
{
    clock_event_device *clk = this_cpu_ptr(&arch_timer_evt);
    cpumask_clear_cpu(smp_processor_id(), &evtstrm_cpus);
    disable_percpu_irq((unsigned int)timer_ppi[uses_ppi]);
    if (uses_ppi == PPI_PHYS_SECURE && timer_ppi[PPI_PHYS_NONSECURE])
        disable_percpu_irq((unsigned int)timer_ppi[PPI_PHYS_NONSECURE]);
    clk->shutdown(clk);
    return 0;
}

// Requests the interrupt first, because the starting callback enables it, and installing the
// callbacks also runs the starting one on CPUs already online. That is why the rate must be known
// by now.
static int __init arch_timer_register(void)
{
    int ppi = timer_ppi[uses_ppi];
    irq_handler_t handler = uses_ppi == PPI_VIRT ? arch_timer_handler_virt : arch_timer_handler_phys;
    int err = request_percpu_irq((unsigned int)ppi, handler, "arch_timer", &arch_timer_evt);
    if (!err && uses_ppi == PPI_PHYS_SECURE && timer_ppi[PPI_PHYS_NONSECURE]) {
        err = request_percpu_irq((unsigned int)timer_ppi[PPI_PHYS_NONSECURE], handler, "arch_timer", &arch_timer_evt);
        if (err)
            free_percpu_irq((unsigned int)ppi, &arch_timer_evt);
    }
    if (err) {
        pr_err("can't register interrupt %d (%d)\n", ppi, err);
        return err;
    }
    // FIXME: the CPU power-management notifier that saves CNTKCTL_EL1 comes
    // with CPU idle states.
    err = cpuhp_setup_state(CPUHP_AP_ARM_ARCH_TIMER_STARTING, "clockevents/arm/arch_timer:starting",
                            arch_timer_starting_cpu, arch_timer_dying_cpu);
    // Nothing stays requested on failure: the interrupts taken above are given back before the
    // error is returned.
    if (err < 0) {
        free_percpu_irq((unsigned int)ppi, &arch_timer_evt);
        if (uses_ppi == PPI_PHYS_SECURE && timer_ppi[PPI_PHYS_NONSECURE])
            free_percpu_irq((unsigned int)timer_ppi[PPI_PHYS_NONSECURE], &arch_timer_evt);
        return err;
    }
    return 0;
}

static void __init arch_timer_banner(void)
{
    // The fraction is in hundredths of a MHz: 62500000 / 1000000 is 62, and 62500000 / 10000 =
    // 6250, modulo 100, is 50, printed as 62.50MHz.
    pr_info("%s%s%s timer(s) running at %lu.%02luMHz (%s%s%s).\n",
            (timers_present & ARCH_TIMER_TYPE_CP15) ? "cp15" : "", "", "", (unsigned long)timer_rate / 1000000,
            ((unsigned long)timer_rate / 10000) % 100,
            (timers_present & ARCH_TIMER_TYPE_CP15) ? (uses_ppi == PPI_VIRT ? "virt" : "phys") : "", "", "");
}

static int __init arch_timer_common_init(void)
{
    arch_timer_banner();
    // the virtual counter unless the kernel owns the physical timer at EL2
    if (!cpu_entered_at_el2() || uses_ppi == PPI_VIRT)
        arch_timer_counter_reader = arch_counter_get_cntvct;
    else
        arch_timer_counter_reader = arch_counter_get_cntpct;
    clocksource_counter.vdso_mode = vdso_mode_default;
    int width = arch_counter_get_width(timer_rate);
    // Mask, mode and flags have to be final before clocksource_register_hz, since the core may
    // start using the clock source from that call on.
    clocksource_counter.mask = CLOCKSOURCE_MASK(width);
    if (!counter_stops_in_suspend)
        clocksource_counter.flags |= CS_SUSPEND_NONSTOP;
    arch_timer_read_counter();
    clocksource_register_hz(&clocksource_counter, timer_rate);
    // FIXME: the hypervisor's timer data (kvm_info) comes with the hypervisor.
    sched_clock_register(arch_timer_counter_reader, width, timer_rate);
    return 0;
}

static void __init arch_timer_of_configure_rate(u32 rate, device_node *np)
{
    // A rate that is already set wins. Otherwise the node's "clock-frequency" takes precedence
    // over the value of the frequency register, which is used only if the property can't be read.
    if (timer_rate)
        return;
    if (of_property_read_u32(np, "clock-frequency", &timer_rate))
        timer_rate = rate;
    if (!timer_rate)
        pr_warn("frequency not available\n");
    else
        WARN_ON(timer_rate < 1000000);
}

// Index of name in the node's "interrupt-names" list, or -1.
static int of_interrupt_name_index(device_node *np, const char *name)
{
    int len;
    const char *p = (const char *)of_get_property(np, "interrupt-names", &len);
    for (int i = 0; p && len > 0; i++) {
        // The property is a run of NUL-terminated strings. For "phys", "virt" the length is 10:
        // the first step takes 4 + 1 bytes, leaves 5, and "virt" is found at index 1. Bounding by
        // the remaining length keeps a missing terminator from leading past the end.
        size_t l = strnlen(p, (size_t)len);
        if (l == strlen(name) && !memcmp(p, name, l))
            return i;
        len -= (int)l + 1;
        p += l + 1;
    }
    return -1;
}

// The virtual timer is taken when the kernel was not entered at EL2 and the node supplies its
// interrupt. The result may name an interrupt that is absent, so the caller checks it.
static enum arch_timer_ppi_nr __init arch_timer_select_ppi(void)
{
    if (!cpu_entered_at_el2() && timer_ppi[PPI_VIRT])
        return PPI_VIRT;
    // FIXME: a kernel running at EL2 itself would use the hypervisor timer;
    // this one always runs at EL1.
    return PPI_PHYS_NONSECURE;
}

// The order is fixed: interrupts before the choice of timer, rate and choice before registration,
// and clock source last. Returns 0 or a negative error.
int __init arch_timer_of_init(device_node *np)
{
    if (timers_present & ARCH_TIMER_TYPE_CP15) {
        pr_warn("multiple nodes in dt, skipping\n");
        return 0;
    }
    // Claimed before anything can fail, so a later node is skipped even if this one is given up.
    timers_present |= ARCH_TIMER_TYPE_CP15;
    bool has_names = of_get_property(np, "interrupt-names", nullptr) != nullptr;
    for (int i = PPI_PHYS_SECURE; i < ARCH_TIMER_MAX_TIMER_PPI; i++) {
        // With names, the list may be in any order and a missing name gives 0; without them,
        // position alone decides.
        int index = has_names ? of_interrupt_name_index(np, arch_timer_ppi_names[i]) : i;
        int irq = index >= 0 ? (int)irq_of_parse_and_map(np, index) : 0;
        timer_ppi[i] = irq > 0 ? irq : 0;
    }
    arch_timer_of_configure_rate((u32)read_sysreg(cntfrq_el0), np);
    stops_in_idle = !of_property_read_bool(np, "always-on");
    uses_ppi = arch_timer_select_ppi();
    if (!timer_ppi[uses_ppi]) {
        pr_err("No interrupt available, giving up\n");
        return -EINVAL;
    }
    counter_stops_in_suspend = of_property_read_bool(np, "arm,no-tick-in-suspend");
    int ret = arch_timer_register();
    if (ret)
        return ret;
    return arch_timer_common_init();
}
