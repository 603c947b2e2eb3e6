// Panic, oops serialisation, taint and warnings.
//
// Exactly one CPU runs panic(): it claims panic_cpu with a compare-and-
// exchange; others entering it park themselves. The taint mask only grows
// (atomic OR). The pause-on-oops state is protected by its spin lock with
// interrupts disabled.
#include <ovrel/panic.h>
#include <ovrel/bug.h>
#include <ovrel/console.h>
#include <ovrel/debug_locks.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/irqflags.h>
#include <ovrel/kernel.h>
#include <ovrel/kmsg_dump.h>
#include <ovrel/kstrtox.h>
#include <ovrel/mm.h>
#include <ovrel/notifier.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/reboot.h>
#include <ovrel/sched.h>
#include <ovrel/spinlock.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <asm/barrier.h>
#include <ovrel/sysctl.h>

// Services of other subsystems. FIXME: they move to the headers of their
// subsystems when those land.
void smp_send_stop(void);                   // arch: stop the other CPUs
__noreturn void panic_smp_self_stop(void);  // arch: park this CPU for good
__noreturn void nmi_panic_self_stop(struct pt_regs *regs);
void mdelay(unsigned long msecs);           // busy wait
void show_regs(struct pt_regs *regs);       // arch

#define PANIC_TIMER_STEP 100
#define PANIC_BLINK_SPD 18

int panic_timeout; // "panic=": seconds; < 0 restarts at once; 0 waits forever
int panic_on_oops;
int panic_on_warn;
int panic_print;
bool crash_kexec_post_notifiers;
unsigned long panic_on_taint;
bool panic_on_taint_nousertaint;
int pause_on_oops;
unsigned int warn_limit;
static atomic_t warn_count;
static int oops_all_cpu_backtrace; // kernel.oops_all_cpu_backtrace: stored only

ATOMIC_NOTIFIER_HEAD(panic_notifier_list);

static long no_blink(int state) { return 0; }
long (*panic_blink)(int state);

// ---- taint ------------------------------------------------------------------

static unsigned long tainted_mask;

const struct taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
    [TAINT_PROPRIETARY_MODULE] = {'P', 'G', true},
    [TAINT_FORCED_MODULE] = {'F', ' ', true},
    [TAINT_CPU_OUT_OF_SPEC] = {'S', ' ', false},
    [TAINT_FORCED_RMMOD] = {'R', ' ', false},
    [TAINT_MACHINE_CHECK] = {'M', ' ', false},
    [TAINT_BAD_PAGE] = {'B', ' ', false},
    [TAINT_USER] = {'U', ' ', false},
    [TAINT_DIE] = {'D', ' ', false},
    [TAINT_OVERRIDDEN_ACPI_TABLE] = {'A', ' ', false},
    [TAINT_WARN] = {'W', ' ', false},
    [TAINT_CRAP] = {'C', ' ', true},
    [TAINT_FIRMWARE_WORKAROUND] = {'I', ' ', false},
    [TAINT_OOT_MODULE] = {'O', ' ', true},
    [TAINT_UNSIGNED_MODULE] = {'E', ' ', true},
    [TAINT_SOFTLOCKUP] = {'L', ' ', false},
    [TAINT_LIVEPATCH] = {'K', ' ', true},
    [TAINT_AUX] = {'X', ' ', true},
    [TAINT_RANDSTRUCT] = {'T', ' ', true},
    [TAINT_TEST] = {'N', ' ', true},
};

#define TAINT_MASK_ALL ((1UL << TAINT_FLAGS_COUNT) - 1)

const char *print_tainted(void)
{
    static char buf[TAINT_FLAGS_COUNT + sizeof("Tainted: ")];

    if (!tainted_mask)
        return "Not tainted";
    char *s = buf + sprintf(buf, "Tainted: ");
    for (int i = 0; i < TAINT_FLAGS_COUNT; i++)
        *s++ = test_taint(i) ? taint_flags[i].c_true : taint_flags[i].c_false;
    *s = 0;
    return buf;
}

bool test_taint(unsigned flag) { return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED) & (1UL << flag); }

unsigned long get_taint(void) { return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED); }

void add_taint(unsigned flag, enum lockdep_ok lockdep_ok)
{
    if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
        pr_warn("Disabling lock debugging due to kernel taint\n");
    __atomic_fetch_or(&tainted_mask, 1UL << flag, __ATOMIC_SEQ_CST);
    if (tainted_mask & panic_on_taint) {
        panic_on_taint = 0; // once
        panic("panic_on_taint set ...");
    }
}

// "panic_on_taint=<hex mask>[,nousertaint]"
static int __maybe_unused panic_on_taint_setup(char *s)
{
    char *taint_str;
    if (!s)
        return -EINVAL;
    taint_str = strsep(&s, ",");
    if (kstrtoul(taint_str, 16, &panic_on_taint))
        return -EINVAL;
    panic_on_taint &= TAINT_MASK_ALL;
    if (!panic_on_taint)
        return -EINVAL;
    if (s && !strcmp(s, "nousertaint"))
        panic_on_taint_nousertaint = true;
    pr_info("panic_on_taint: bitmask=0x%lx nousertaint_mode=%sabled\n", panic_on_taint,
            panic_on_taint_nousertaint ? "en" : "dis");
    return 0;
}
early_param("panic_on_taint", panic_on_taint_setup);

static int __maybe_unused oops_setup(char *s)
{
    if (!s)
        return -EINVAL;
    if (!strcmp(s, "panic"))
        panic_on_oops = 1;
    return 0;
}
early_param("oops", oops_setup);

// FIXME: "panic", "panic_print", "pause_on_oops", "panic_on_warn" and
// "crash_kexec_post_notifiers" are kernel parameters (core_param); until
// the parameter machinery exists they are parsed as setup options.
static int __maybe_unused int_option(char *s, int *v)
{
    long val;
    if (!s || kstrtol(s, 0, &val))
        return -EINVAL;
    *v = (int)val;
    return 0;
}
static int __maybe_unused panic_setup(char *s) { return int_option(s, &panic_timeout); }
early_param("panic", panic_setup);
static int __maybe_unused panic_print_setup(char *s) { return int_option(s, &panic_print); }
early_param("panic_print", panic_print_setup);
static int __maybe_unused pause_on_oops_setup(char *s) { return int_option(s, &pause_on_oops); }
early_param("pause_on_oops", pause_on_oops_setup);
static int __maybe_unused panic_on_warn_setup(char *s) { return int_option(s, &panic_on_warn); }
early_param("panic_on_warn", panic_on_warn_setup);
static int __maybe_unused crash_kexec_post_notifiers_setup(char *s)
{
    crash_kexec_post_notifiers = true;
    return 0;
}
early_param("crash_kexec_post_notifiers", crash_kexec_post_notifiers_setup);

// ---- panic --------------------------------------------------------------------

// FIXME: the printers of the workqueue state dump (show_pwq,
// pr_cont_pool_info, pr_cont_work) come with the worker pools and pool
// workqueues of the workqueue subsystem, whose records they print.

static char panic_buf[1024];

// The extra reports asked for with "panic_print".
static void panic_print_sys_info(void)
{
    // FIXME: the task states (0x1), the timer list (0x4) and the trace
    // buffers (0x10) are shown here once the scheduler, the timers and
    // tracing exist.
    if (panic_print & PANIC_PRINT_MEM_INFO)
        show_mem();
}

void panic(const char *fmt, ...)
{
    long i, i_next = 0, len;
    int state = 0;
    int old_cpu, this_cpu;
    va_list args;

    // A warning on the way down must not panic again.
    if (panic_on_warn)
        panic_on_warn = 0;

    // Interrupts stay off until the final loop.
    local_irq_disable();

    // Only one CPU runs the panic; others park at once. A nested panic on
    // the panicking CPU goes on.
    this_cpu = raw_smp_processor_id();
    old_cpu = PANIC_CPU_INVALID;
    if (!__atomic_compare_exchange_n(&panic_cpu.counter, &old_cpu, this_cpu, false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_RELAXED) &&
        old_cpu != this_cpu)
        panic_smp_self_stop();

    console_verbose();
    oops_in_progress++; // let console output break locks (bust_spinlocks)

    va_start(args, fmt);
    len = vscnprintf(panic_buf, sizeof(panic_buf), fmt, args);
    va_end(args);
    if (len && panic_buf[len - 1] == '\n')
        panic_buf[len - 1] = '\0';

    pr_emerg("Kernel panic - not syncing: %s\n", panic_buf);
    // The oops report already showed the stack.
    if (!test_taint(TAINT_DIE) && oops_in_progress <= 2)
        dump_stack();

    // FIXME: no crash kernel can be loaded yet (__crash_kexec runs here, or
    // after the dumpers with crash_kexec_post_notifiers); the crash path's
    // CPU stop (crash_smp_send_stop) comes with it.
    smp_send_stop();

    atomic_notifier_call_chain(&panic_notifier_list, 0, panic_buf);

    panic_print_sys_info();

    kmsg_dump(KMSG_DUMP_PANIC);

    console_unblank();
    // Locks may be held by the stopped CPUs: lock debugging reports would
    // be noise from here on.
    debug_locks_off();
    console_flush_on_panic(CONSOLE_FLUSH_PENDING);
    if (panic_print & PANIC_PRINT_ALL_PRINTK_MSG)
        console_flush_on_panic(CONSOLE_REPLAY_ALL);

    if (!panic_blink)
        panic_blink = no_blink;

    if (panic_timeout > 0) {
        // Wait, blinking, before restarting.
        pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
        for (i = 0; i < panic_timeout * 1000; i += PANIC_TIMER_STEP) {
            // FIXME: touch the soft-lockup watchdog here once it exists.
            if (i >= i_next) {
                i += panic_blink(state ^= 1);
                i_next = i + 3600 / PANIC_BLINK_SPD;
            }
            mdelay(PANIC_TIMER_STEP);
        }
    }
    if (panic_timeout != 0) {
        if (panic_reboot_mode != REBOOT_UNDEFINED)
            reboot_mode = panic_reboot_mode;
        emergency_restart();
    }

    pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", panic_buf);
    // Nothing more scrolls the report off the screen.
    suppress_printk = 1;
    console_flush_on_panic(CONSOLE_FLUSH_PENDING);
    local_irq_enable();
    for (i = 0;; i += PANIC_TIMER_STEP) {
        if (i >= i_next) {
            i += panic_blink(state ^= 1);
            i_next = i + 3600 / PANIC_BLINK_SPD;
        }
        mdelay(PANIC_TIMER_STEP);
    }
}

void nmi_panic(struct pt_regs *regs, const char *msg)
{
    int old_cpu = PANIC_CPU_INVALID;
    int this_cpu = raw_smp_processor_id();

    if (__atomic_compare_exchange_n(&panic_cpu.counter, &old_cpu, this_cpu, false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
        panic("%s", msg);
    else if (old_cpu != this_cpu)
        nmi_panic_self_stop(regs);
}

// ---- oopses -------------------------------------------------------------------

static DEFINE_SPINLOCK(pause_on_oops_lock);
static bool pause_on_oops_flag; // a CPU holds the printing turn
static int spin_counter;

static void do_oops_enter_exit(void)
{
    unsigned long flags;

    if (!pause_on_oops)
        return;
    spin_lock_irqsave(&pause_on_oops_lock, flags);
    if (!pause_on_oops_flag) {
        // This CPU may print.
        pause_on_oops_flag = true;
    } else if (!spin_counter) {
        // This CPU times the pause for everyone.
        spin_counter = pause_on_oops;
        do {
            spin_unlock(&pause_on_oops_lock);
            mdelay(1000); // FIXME: touch the soft-lockup watchdog each ms
            spin_lock(&pause_on_oops_lock);
        } while (--spin_counter);
        pause_on_oops_flag = false;
    } else {
        // Another CPU times the pause: wait for it.
        while (spin_counter) {
            spin_unlock(&pause_on_oops_lock);
            mdelay(1);
            spin_lock(&pause_on_oops_lock);
        }
    }
    spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

bool oops_may_print(void) { return !READ_ONCE(pause_on_oops_flag); }

void oops_enter(void)
{
    // FIXME: tracing stops here once it exists.
    debug_locks_off();
    do_oops_enter_exit();
}

void oops_exit(void)
{
    do_oops_enter_exit();
    pr_warn("---[ end trace %016llx ]---\n", 0ULL);
    kmsg_dump(KMSG_DUMP_OOPS);
}

// ---- warnings -----------------------------------------------------------------

unsigned int get_warn_count(void) { return (unsigned int)atomic_read(&warn_count); }

// Text of /sys/kernel/warn_count. FIXME: the file appears with sysfs.
int warn_count_show(char *buf) { return sprintf(buf, "%u\n", get_warn_count()); }

extern "C" bool __start_once[], __end_once[];

// Re-arms every once-only warning and message. FIXME: written through the
// debugfs file "clear_warn_once" (mode 0200) once debugfs exists.
int clear_warn_once_set(void *data, u64 val)
{
    generic_bug_clear_once();
    memset(__start_once, 0, __end_once - __start_once);
    return 0;
}

void check_panic_on_warn(const char *origin)
{
    if (panic_on_warn)
        panic("%s: panic_on_warn set ...\n", origin);
    unsigned int count = (unsigned int)atomic_inc_return(&warn_count);
    if (warn_limit && count >= warn_limit)
        panic("%s: system warned too often (kernel.warn_limit is %d)", origin, warn_limit);
}

// The report of a WARN site; the cut line before it comes from the bug-table
// lookup (or from __warn_printk with the site's message).
void __warn(const char *file, int line, void *caller, unsigned taint, pt_regs *regs,
            const char *fmt, ...)
{
    if (file)
        pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", raw_smp_processor_id(), current->pid,
                file, line, caller);
    else
        pr_warn("WARNING: CPU: %d PID: %d at %pS\n", raw_smp_processor_id(), current->pid, caller);
    if (fmt) {
        va_list args;
        va_start(args, fmt);
        vprintk(fmt, args);
        va_end(args);
    }
    // FIXME: the list of loaded modules comes with the module loader.
    if (regs) {
        show_regs(regs);
        check_panic_on_warn("kernel");
    } else {
        check_panic_on_warn("kernel");
        dump_stack();
    }
    pr_warn("---[ end trace %016llx ]---\n", 0ULL);
    add_taint(taint, LOCKDEP_STILL_OK);
}

void __warn_printk(const char *fmt, ...)
{
    va_list args;
    pr_warn("------------[ cut here ]------------\n");
    va_start(args, fmt);
    vprintk(fmt, args);
    va_end(args);
}

void __bug(const char *file, int line)
{
    pr_crit("kernel BUG at %s:%d!\n", file, line);
    add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
    panic("Oops - BUG: Fatal exception");
}

// ---- sysctl: kernel.panic, panic_on_oops, panic_print, panic_on_warn, ... ----
// panic_print is kept as an int here, so it is handled as one.
static ctl_table kern_panic_table[] = {
    {.procname = "panic", .data = &panic_timeout, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "panic_on_oops", .data = &panic_on_oops, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "panic_print", .data = &panic_print, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "panic_on_warn", .data = &panic_on_warn, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {.procname = "oops_all_cpu_backtrace", .data = &oops_all_cpu_backtrace, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {.procname = "warn_limit", .data = &warn_limit, .maxlen = sizeof(warn_limit), .mode = 0644,
     .proc_handler = proc_douintvec},
    {},
};

static int __init kernel_panic_sysctls_init(void)
{
    register_sysctl_init("kernel", kern_panic_table);
    return 0;
}
late_initcall(kernel_panic_sysctls_init);
// ---- end sysctl ----
