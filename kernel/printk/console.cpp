// Consoles: the list of registered consoles, the preferred-console table
// filled from "console=", the console lock and printing of pending records.
//
// Locking: console_sem serialises all console output and changes of the
// console list; console_drivers is walked with it held (registration in
// early boot runs on one CPU). console_owner_lock protects console_owner and
// console_waiter only and is never taken during a panic. Console write
// callbacks run with local interrupts disabled inside a printk-safe section,
// so a printk from a driver is stored and printed later.
#define pr_fmt(fmt) "printk: " fmt
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "printk."

#include "internal.h"
#include <asm/barrier.h>
#include <ovrel/bug.h>
#include <ovrel/console.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/kstrtox.h>
#include <ovrel/moduleparam.h>
#include <ovrel/panic.h>
#include <ovrel/sched.h>
#include <ovrel/semaphore.h>
#include <ovrel/spinlock.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>

struct console *console_drivers;

// Preferred consoles, from "console=" (user-specified) or from platform
// defaults (device tree, firmware tables, drivers).
struct console_cmdline {
    char name[16];
    int index;
    bool user_specified;
    char *options;
    char *brl_options; // non-null: a braille console
};
#define MAX_CMDLINECONSOLES 8
static struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
static int preferred_console = -1;
int console_set_on_cmdline;

static DEFINE_SEMAPHORE(console_sem, 1);
static int console_locked;
static int console_suspended;
static int console_may_schedule;
// Hand-over of the console lock from the printing CPU to a spinning waiter.
static spinlock console_owner_lock;
static task_struct *console_owner __guarded_by(console_owner_lock);
static bool console_waiter;         /* protected by console_owner_lock */

bool console_suspend_enabled = true;
module_param_named(console_suspend, console_suspend_enabled, bool, 0644);
static bool keep_bootcon;
bool console_msg_format_syslog;

// Used only with the console lock held.
static char console_text[PRINTK_MESSAGE_MAX] __guarded_by(console_sem);
static char console_ext_text[CONSOLE_EXT_LOG_MAX] __guarded_by(console_sem);
static char console_dropped_text[DROPPED_TEXT_MAX] __guarded_by(console_sem);

// ---- the preferred-console table ---------------------------------------------------

static void set_user_specified(struct console_cmdline *c, bool user_specified)
{
    if (!user_specified)
        return;
    c->user_specified = true;
    console_set_on_cmdline = 1;
}

static int __add_preferred_console(const char *name, int idx, char *options, char *brl_options,
                                   bool user_specified)
{
    struct console_cmdline *c;
    int i;

    // The same name and index only moves the preferred mark.
    for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
        if (strcmp(c->name, name) == 0 && c->index == idx) {
            if (!brl_options)
                preferred_console = i;
            set_user_specified(c, user_specified);
            return 0;
        }
    }
    if (i == MAX_CMDLINECONSOLES)
        return -E2BIG;
    if (!brl_options)
        preferred_console = i;
    strscpy(c->name, name, sizeof(c->name));
    c->options = options;
    set_user_specified(c, user_specified);
    c->brl_options = brl_options;
    c->index = idx;
    return 0;
}

int add_preferred_console(const char *name, int idx, char *options)
{
    return __add_preferred_console(name, idx, options, nullptr, false);
}

// "brl," and "brl=options," prefixes of "console="; answers 1 when the
// option is to be ignored.
static int braille_console_setup(char **str, char **brl_options)
{
    static char empty[] = "";
    if (strncmp(*str, "brl,", 4) == 0) {
        *brl_options = empty;
        *str += 4;
    } else if (strncmp(*str, "brl=", 4) == 0) {
        *brl_options = *str + 4;
        *str = strchr(*brl_options, ',');
        if (!*str) {
            printk(KERN_ERR "braille: need port name after brl=\n");
            return 1;
        }
        *((*str)++) = 0;
    }
    return 0;
}

// "console=name[index][,options]"; a value starting with a digit names a
// serial port. The option is always consumed.
int console_setup(char *str)
{
    char buf[sizeof(console_cmdline[0].name) + 4]; // 4 for "ttyS"
    char *s, *options, *brl_options = nullptr;
    int idx;

    if (str[0] == 0 || strcmp(str, "null") == 0) {
        __add_preferred_console("ttynull", 0, nullptr, nullptr, true);
        return 1;
    }
    if (braille_console_setup(&str, &brl_options))
        return 1;

    if (str[0] >= '0' && str[0] <= '9') {
        strcpy(buf, "ttyS");
        strncpy(buf + 4, str, sizeof(buf) - 5);
    } else {
        strncpy(buf, str, sizeof(buf) - 1);
    }
    buf[sizeof(buf) - 1] = 0;
    options = strchr(str, ',');
    if (options)
        *(options++) = 0;
    for (s = buf; *s; s++)
        if ((*s >= '0' && *s <= '9') || *s == ',')
            break;
    idx = simple_strtoul(s, nullptr, 10);
    *s = 0;

    __add_preferred_console(buf, idx, options, brl_options, true);
    return 1;
}
__setup("console=", console_setup);

static int __maybe_unused console_msg_format_setup(char *str)
{
    if (!strcmp(str, "syslog"))
        console_msg_format_syslog = true;
    if (!strcmp(str, "default"))
        console_msg_format_syslog = false;
    return 1;
}
__setup("console_msg_format=", console_msg_format_setup);

static int __maybe_unused keep_bootcon_setup(char *str)
{
    keep_bootcon = true;
    pr_info("debug: skip boot console de-registration.\n");
    return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

static int __maybe_unused console_suspend_disable(char *str)
{
    console_suspend_enabled = false;
    return 1;
}
__setup("no_console_suspend", console_suspend_disable);

// ---- the console lock ---------------------------------------------------------

// Answers 0 when it took the console lock, as down_trylock does.
static int __down_trylock_console_sem(void) __try_acquires(0, console_sem)
{
    unsigned long flags;
    printk_safe_enter_irqsave(flags);
    int lock_failed = down_trylock(&console_sem);
    printk_safe_exit_irqrestore(flags);
    return lock_failed;
}

static void __up_console_sem(void) __releases(console_sem)
{
    unsigned long flags;
    printk_safe_enter_irqsave(flags);
    up(&console_sem);
    printk_safe_exit_irqrestore(flags);
}

void console_lock(void) __acquires(console_sem)
{
    // The panicking CPU owns the consoles now.
    while (other_cpu_in_panic())
        msleep(1000);
    down(&console_sem);
    if (console_suspended)
        return;
    console_locked = 1;
    console_may_schedule = 1;
}

int console_trylock(void) __try_acquires(1, console_sem)
{
    if (other_cpu_in_panic())
        return 0;
    if (__down_trylock_console_sem())
        return 0;
    if (console_suspended) {
        __up_console_sem();
        return 0;
    }
    console_locked = 1;
    console_may_schedule = 0;
    return 1;
}

int is_console_locked(void) { return console_locked; }

// The printing CPU announces itself so that a new printk elsewhere can take
// over the rest of the work by spinning as waiter.
static void console_lock_spinning_enable(void)
{
    if (panic_in_progress())
        return;
    spin_lock(&console_owner_lock);
    console_owner = current;
    spin_unlock(&console_owner_lock);
}

// Answers 1 when a waiter took over the console lock.
static int console_lock_spinning_disable_and_check(void)
{
    if (panic_in_progress())
        return 0;
    spin_lock(&console_owner_lock);
    bool waiter = READ_ONCE(console_waiter);
    console_owner = nullptr;
    spin_unlock(&console_owner_lock);
    if (!waiter)
        return 0;
    // The waiter now owns the console lock.
    __atomic_store_n(&console_waiter, false, __ATOMIC_RELEASE);
    return 1;
}

// The console lock is either taken here or handed over by the printing CPU
// (console_unlock), a transfer the lock analysis cannot follow.
int console_trylock_spinning(void) __try_acquires(1, console_sem) __no_thread_safety_analysis
{
    task_struct *owner;
    bool waiter, spin = false;
    unsigned long flags;

    if (console_trylock())
        return 1;
    // A panicking CPU does not wait for anyone.
    if (panic_in_progress())
        return 0;

    printk_safe_enter_irqsave(flags);
    spin_lock(&console_owner_lock);
    owner = READ_ONCE(console_owner);
    waiter = READ_ONCE(console_waiter);
    if (!waiter && owner && owner != current) {
        WRITE_ONCE(console_waiter, true);
        spin = true;
    }
    spin_unlock(&console_owner_lock);
    if (!spin) {
        printk_safe_exit_irqrestore(flags);
        return 0;
    }
    while (__atomic_load_n(&console_waiter, __ATOMIC_ACQUIRE))
        cpu_relax();
    printk_safe_exit_irqrestore(flags);
    // The lock was handed over with console_locked still set.
    console_may_schedule = 0;
    return 1;
}

// ---- printing ---------------------------------------------------------------

static bool suppress_message_printing(int level)
{
    return level >= console_loglevel && !ignore_loglevel;
}

// FIXME: consoles without CON_ANYTIME must not print on a CPU that is not
// yet online; only the boot CPU runs kernel code so far.
static bool console_is_usable(struct console *con)
{
    return (con->flags & CON_ENABLED) && con->write;
}

// Prints the console's next record; false when there is none. Called with
// the console lock, which is gone on return when *handover is set.
static bool console_emit_next_record(struct console *con, char *ext_text, char *dropped_text,
                                     bool *handover) __requires(console_sem)
{
    static int panic_console_dropped;
    printk_info info;
    printk_record r;
    unsigned long flags;
    char *write_text;
    size_t len;

    prb_rec_init_rd(&r, &info, &console_text[0], sizeof(console_text));
    *handover = false;

    if (!prb_read_valid(prb, con->seq, &r))
        return false;

    if (con->seq != r.info->seq) {
        con->dropped += r.info->seq - con->seq;
        con->seq = r.info->seq;
        if (panic_in_progress() && panic_console_dropped++ > 10) {
            suppress_panic_printk = 1;
            pr_warn_once("Too many dropped messages. Suppress messages on non-panic CPUs to prevent livelock.\n");
        }
    }

    if (suppress_message_printing(r.info->level)) {
        con->seq++;
        return true;
    }

    if (ext_text) {
        write_text = ext_text;
        len = info_print_ext_header(ext_text, CONSOLE_EXT_LOG_MAX, r.info);
        len += msg_print_ext_body(ext_text + len, CONSOLE_EXT_LOG_MAX - len, &r.text_buf[0],
                                  r.info->text_len, &r.info->dev_info);
    } else {
        write_text = &console_text[0];
        len = record_print_text(&r, console_msg_format_syslog, printk_time);
    }

    printk_safe_enter_irqsave(flags);
    console_lock_spinning_enable();
    if (dropped_text && con->dropped) {
        size_t dlen = scnprintf(dropped_text, DROPPED_TEXT_MAX, "** %lu printk messages dropped **\n",
                                con->dropped);
        con->dropped = 0;
        con->write(con, dropped_text, dlen);
    }
    con->write(con, write_text, len);
    con->seq++;
    *handover = console_lock_spinning_disable_and_check();
    printk_safe_exit_irqrestore(flags);
    return true;
}

// Prints on every usable console until none makes progress. False when no
// console was usable, when the lock was handed over or when another CPU
// panics (the lock is then abandoned to it).
static bool console_flush_all(bool do_cond_resched, u64 *next_seq, bool *handover)
    __requires(console_sem)
{
    bool any_usable = false, any_progress;
    struct console *con;

    *next_seq = 0;
    *handover = false;
    do {
        any_progress = false;
        for_each_console(con) {
            if (!console_is_usable(con))
                continue;
            any_usable = true;
            bool progress;
            if (con->flags & CON_EXTENDED)
                progress = console_emit_next_record(con, &console_ext_text[0], nullptr, handover);
            else
                progress = console_emit_next_record(con, nullptr, &console_dropped_text[0], handover);
            if (*handover)
                return false;
            if (con->seq > *next_seq)
                *next_seq = con->seq;
            if (!progress)
                continue;
            any_progress = true;
            if (other_cpu_in_panic())
                return false;
            // FIXME: offer to reschedule (do_cond_resched) once there is a
            // scheduler.
            (void)do_cond_resched;
        }
    } while (any_progress);
    return any_usable;
}

static void __console_unlock(void) __releases(console_sem)
{
    console_locked = 0;
    __up_console_sem();
}

// On a hand-over the lock passes to the spinning waiter instead of being
// released, and the loop may take it again: beyond the lock analysis.
void console_unlock(void) __releases(console_sem) __no_thread_safety_analysis
{
    bool do_cond_resched, handover, flushed;
    u64 next_seq;

    if (console_suspended) {
        __up_console_sem();
        return;
    }
    do_cond_resched = console_may_schedule;
    do {
        console_may_schedule = 0;
        flushed = console_flush_all(do_cond_resched, &next_seq, &handover);
        if (!handover)
            __console_unlock();
        if (!flushed)
            break;
        // A record stored after the flush but before the release would
        // otherwise wait for the next printk: look again.
    } while (prb_read_valid(prb, next_seq, nullptr) && console_trylock());
}

// Waits until the consoles (or `con` alone) caught up with the log, at most
// timeout_ms without progress (reset on progress if asked).
static bool __pr_flush(struct console *con, int timeout_ms, bool reset_on_progress)
{
    int remaining = timeout_ms;
    struct console *c;
    u64 last_diff = 0, diff, seq;

    seq = prb_next_seq(prb);
    console_lock();
    console_unlock();
    for (;;) {
        diff = 0;
        console_lock();
        for_each_console(c) {
            if (con && con != c)
                continue;
            if (!console_is_usable(c))
                continue;
            if (c->seq < seq)
                diff += seq - c->seq;
        }
        if (console_suspended)
            remaining = 0;
        else if (diff != last_diff && reset_on_progress)
            remaining = timeout_ms;
        console_unlock();

        if (diff == 0 || remaining == 0)
            break;
        if (remaining < 0) {
            msleep(100);
        } else if (remaining < 100) {
            msleep(remaining);
            remaining = 0;
        } else {
            msleep(100);
            remaining -= 100;
        }
        last_diff = diff;
    }
    return diff == 0;
}

bool pr_flush(int timeout_ms, bool reset_on_progress)
{
    return __pr_flush(nullptr, timeout_ms, reset_on_progress);
}

void console_unblank(void)
{
    struct console *c;

    if (oops_in_progress) {
        if (__down_trylock_console_sem() != 0)
            return;
    } else {
        console_lock();
    }
    console_locked = 1;
    console_may_schedule = 0;
    for_each_console(c)
        if ((c->flags & CON_ENABLED) && c->unblank)
            c->unblank();
    console_unlock();
    if (!oops_in_progress)
        pr_flush(1000, true);
}

// Uses and releases the lock whether or not it could be taken, on purpose.
void console_flush_on_panic(enum con_flush_mode mode) __no_thread_safety_analysis
{
    // The lock is used whether or not it could be taken: nobody else will
    // print any more.
    (void)console_trylock();
    console_may_schedule = 0;
    if (mode == CONSOLE_REPLAY_ALL) {
        struct console *c;
        u64 seq = prb_first_valid_seq(prb);
        for_each_console(c)
            c->seq = seq;
    }
    console_unlock();
}

struct tty_driver *console_device(int *index)
{
    struct console *c;
    struct tty_driver *driver = nullptr;

    console_lock();
    for_each_console(c) {
        if (!c->device)
            continue;
        driver = c->device(c, index);
        if (driver)
            break;
    }
    console_unlock();
    return driver;
}

void console_stop(struct console *con)
{
    __pr_flush(con, 1000, true);
    console_lock();
    con->flags &= ~CON_ENABLED;
    console_unlock();
}

void console_start(struct console *con)
{
    console_lock();
    con->flags |= CON_ENABLED;
    console_unlock();
    __pr_flush(con, 1000, true);
}

void suspend_console(void)
{
    if (!console_suspend_enabled)
        return;
    pr_info("Suspending console(s) (use no_console_suspend to debug)\n");
    pr_flush(1000, true);
    console_lock();
    console_suspended = 1;
    __up_console_sem();
}

void resume_console(void)
{
    if (!console_suspend_enabled)
        return;
    down(&console_sem);
    console_suspended = 0;
    console_unlock();
    pr_flush(1000, true);
}

// A CPU came up or went down: records that consoles without CON_ANYTIME
// could not print on it are printed now.
int console_cpu_notify(unsigned int cpu)
{
    // FIXME: skipped while tasks are frozen for system sleep, once the
    // freezer exists.
    if (console_trylock())
        console_unlock();
    return 0;
}

#ifndef VMOVREL_HOST
extern "C" const initcall_entry_t __con_initcall_start[], __con_initcall_end[];

// Runs the console drivers' early registration functions (console_initcall)
// in link order, so that messages reach a real console before the driver
// core is up.
void __init console_init(void)
{
    // FIXME: the default line discipline is set up here once the TTY layer
    // exists.
    for (const initcall_entry_t *ce = __con_initcall_start; ce < __con_initcall_end; ce++) {
        initcall_t call = initcall_from_entry(ce);
        int ret = call();
        (void)ret;
    }
}
#endif

// ---- registration -----------------------------------------------------------

static int console_call_setup(struct console *con, char *options)
{
    console_lock();
    int err = con->setup(con, options);
    console_unlock();
    return err;
}

// Without any preferred console, the first console (or the first one with
// a terminal device) is enabled by default.
static void try_enable_default_console(struct console *newcon)
{
    if (newcon->index < 0)
        newcon->index = 0;
    if (newcon->setup && console_call_setup(newcon, nullptr) != 0)
        return;
    newcon->flags |= CON_ENABLED;
    if (newcon->device)
        newcon->flags |= CON_CONSDEV;
}

static int try_enable_preferred_console(struct console *newcon, bool user_specified)
{
    struct console_cmdline *c;
    int i, err;

    for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
        if (c->user_specified != user_specified)
            continue;
        if (!newcon->match || newcon->match(newcon, c->name, c->index, c->options) != 0) {
            if (strcmp(c->name, newcon->name) != 0)
                continue;
            if (newcon->index >= 0 && newcon->index != c->index)
                continue;
            if (newcon->index < 0)
                newcon->index = c->index;
            if (c->brl_options) {
                // FIXME: hand the console to the braille driver.
                newcon->flags |= CON_BRL;
                return 0;
            }
            if (newcon->setup && (err = console_call_setup(newcon, c->options)) != 0)
                return err;
        }
        newcon->flags |= CON_ENABLED;
        if (i == preferred_console)
            newcon->flags |= CON_CONSDEV;
        return 0;
    }
    // A console its driver enabled before registration is accepted in the
    // platform-default pass (also when the table is full).
    if ((newcon->flags & CON_ENABLED) && !user_specified)
        return 0;
    return -ENOENT;
}

void register_console(struct console *newcon)
{
    bool bootcon_registered = false, realcon_registered = false;
    struct console *con;
    int err;

    for_each_console(con) {
        if (con == newcon) {
            WARN(1, "console '%s%d' already registered\n", con->name, con->index);
            return;
        }
        if (con->flags & CON_BOOT)
            bootcon_registered = true;
        else
            realcon_registered = true;
    }
    if ((newcon->flags & CON_BOOT) && realcon_registered) {
        pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
        return;
    }

    if (preferred_console < 0) {
        if (!console_drivers || !console_drivers->device || (console_drivers->flags & CON_BOOT))
            try_enable_default_console(newcon);
    }
    err = try_enable_preferred_console(newcon, true);
    if (err == -ENOENT)
        err = try_enable_preferred_console(newcon, false);
    if (err || (newcon->flags & CON_BRL))
        return;

    // The boot console already showed the log on the same device.
    if (bootcon_registered && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV)
        newcon->flags &= ~CON_PRINTBUFFER;

    console_lock();
    if ((newcon->flags & CON_CONSDEV) || !console_drivers) {
        newcon->next = console_drivers;
        console_drivers = newcon;
        if (newcon->next)
            newcon->next->flags &= ~CON_CONSDEV;
        newcon->flags |= CON_CONSDEV; // the head always carries it
    } else {
        newcon->next = console_drivers->next;
        console_drivers->next = newcon;
    }
    newcon->dropped = 0;
    if (newcon->flags & CON_PRINTBUFFER)
        newcon->seq = syslog_read_position();
    else
        newcon->seq = prb_next_seq(prb);
    console_unlock();

    // FIXME: notify sysfs watchers of the console attribute.
    pr_info("%sconsole [%s%d] enabled\n", (newcon->flags & CON_BOOT) ? "boot" : "", newcon->name,
            newcon->index);

    if (bootcon_registered && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV &&
        !keep_bootcon) {
    again:
        for_each_console(con) {
            if (con->flags & CON_BOOT) {
                unregister_console(con);
                goto again;
            }
        }
    }
}

int unregister_console(struct console *console)
{
    struct console *con;
    int res = 1;

    pr_info("%sconsole [%s%d] disabled\n", (console->flags & CON_BOOT) ? "boot" : "", console->name,
            console->index);
    // FIXME: braille consoles are never listed; their driver would remove them.
    if (console->flags & CON_BRL)
        return 0;

    console_lock();
    if (console_drivers == console) {
        console_drivers = console->next;
        res = 0;
    } else {
        for_each_console(con) {
            if (con->next == console) {
                con->next = console->next;
                res = 0;
                break;
            }
        }
    }
    if (res) {
        console->flags &= ~CON_ENABLED;
        console_unlock();
        return -ENODEV;
    }
    if (console_drivers && (console->flags & CON_CONSDEV))
        console_drivers->flags |= CON_CONSDEV;
    console->flags &= ~CON_ENABLED;
    console_unlock();
    // FIXME: notify sysfs watchers of the console attribute.
    if (console->exit)
        res = console->exit(console);
    return res;
}

#ifndef VMOVREL_HOST
extern "C" char __init_begin[], __init_end[];

static bool in_init_memory(const void *p)
{
    return (const char *)p >= __init_begin && (const char *)p < __init_end;
}

// Boot consoles that live in memory freed after boot must go before that
// memory does.
static int __init printk_late_init(void)
{
    struct console *con;
again:
    for_each_console(con) {
        if (!(con->flags & CON_BOOT))
            continue;
        if (in_init_memory(con) || in_init_memory((void *)con->write) ||
            in_init_memory((void *)con->read) || in_init_memory((void *)con->device) ||
            in_init_memory((void *)con->unblank) || in_init_memory(con->data)) {
            pr_warn("bootconsole [%s%d] uses init memory and must be disabled even before the real one is ready\n",
                    con->name, con->index);
            unregister_console(con);
            goto again;
        }
    }
    int ret = cpuhp_setup_state_nocalls(CPUHP_PRINTK_DEAD, "printk:dead", nullptr,
                                        console_cpu_notify);
    WARN_ON(ret < 0);
    ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "printk:online", console_cpu_notify,
                                    nullptr);
    WARN_ON(ret < 0);
    return 0;
}
late_initcall(printk_late_init);
#endif
