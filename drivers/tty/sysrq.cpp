// Magic SysRq: the key table of emergency operations and the ways to reach
// it (/proc/sysrq-trigger here; the serial break sequence in sysrq_serial.cpp).
//
// Locking: the key table is read under RCU and changed under
// sysrq_key_table_lock; a change waits for a grace period so that a handler
// of a removed operation has finished before its owner goes on.
#define pr_fmt(fmt) "sysrq: " fmt
#include <ovrel/sysrq.h>
#include <ovrel/errno.h>
#include <ovrel/fs_super.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/minmax.h>
#include <ovrel/mm.h>
#include <ovrel/mmzone.h>
#include <ovrel/panic.h>
#include <ovrel/preempt.h>
#include <ovrel/printk.h>
#include <ovrel/proc_fs.h>
#include <ovrel/rcupdate.h>
#include <ovrel/rcutree.h>
#include <ovrel/reboot.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/file.h>
#include <ovrel/signal.h>
#include <ovrel/smp.h>
#include <ovrel/spinlock.h>
#include <ovrel/stat.h>
#include <ovrel/uaccess.h>
#include <ovrel/workqueue.h>
#include <asm/irq.h>
#include <asm/stacktrace.h>

void sysrq_timer_list_show(void);

int sysrq_enable_mask = SYSRQ_DEFAULT_ENABLE;
static bool sysrq_always_enabled;

static int __init sysrq_always_enabled_setup(char *str)
{
    sysrq_always_enabled = true;
    pr_info("sysrq always enabled.\n");
    return 1;
}
__setup("sysrq_always_enabled", sysrq_always_enabled_setup);

static bool sysrq_on(void) { return sysrq_enable_mask || sysrq_always_enabled; }

int sysrq_mask(void) { return sysrq_always_enabled ? 1 : sysrq_enable_mask; }

// ---- the built-in operations ----

#define CONSOLE_LOGLEVEL_SYSRQ 7
#define CONSOLE_LOGLEVEL_DEBUG 10

static void sysrq_handle_loglevel(u8 key)
{
    int level = key - '0';
    console_loglevel = CONSOLE_LOGLEVEL_SYSRQ;
    pr_info("Loglevel set to %d\n", level);
    console_loglevel = level;
}
static const sysrq_operation sysrq_loglevel_op = {
    .handler = sysrq_handle_loglevel,
    .help_msg = "loglevel(0-9)",
    .action_msg = "Changing Loglevel",
    .enable_mask = SYSRQ_ENABLE_LOG,
};

static void sysrq_handle_reboot(u8 key)
{
    // Nothing may wait for a lock any more, and interrupts may be needed.
    local_irq_enable();
    emergency_restart();
}
static const sysrq_operation sysrq_reboot_op = {
    .handler = sysrq_handle_reboot,
    .help_msg = "reboot(b)",
    .action_msg = "Resetting",
    .enable_mask = SYSRQ_ENABLE_BOOT,
};

static void sysrq_handle_crash(u8 key) { panic("sysrq triggered crash\n"); }
static const sysrq_operation sysrq_crash_op = {
    .handler = sysrq_handle_crash,
    .help_msg = "crash(c)",
    .action_msg = "Trigger a crash",
    .enable_mask = SYSRQ_ENABLE_DUMP,
};

// Every process but kernel threads and init gets `sig`.
static void send_sig_all(int sig)
{
    task_struct *p;
    read_lock(&task_list_lock);
    for_each_process(p) {
        if (p->flags & PF_KTHREAD)
            continue;
        if (is_global_init(p))
            continue;
        (void)do_send_sig_info(sig, SEND_SIG_PRIV, p, PIDTYPE_MAX); // a dying task needs none
    }
    read_unlock(&task_list_lock);
}

static void sysrq_handle_term(u8 key)
{
    send_sig_all(SIGTERM);
    console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
}
static const sysrq_operation sysrq_term_op = {
    .handler = sysrq_handle_term,
    .help_msg = "terminate-all-tasks(e)",
    .action_msg = "Terminate All Tasks",
    .enable_mask = SYSRQ_ENABLE_SIGNAL,
};

static void sysrq_handle_kill(u8 key)
{
    send_sig_all(SIGKILL);
    console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
}
static const sysrq_operation sysrq_kill_op = {
    .handler = sysrq_handle_kill,
    .help_msg = "kill-all-tasks(i)",
    .action_msg = "Kill All Tasks",
    .enable_mask = SYSRQ_ENABLE_SIGNAL,
};

static void sysrq_handle_thaw(u8 key) { emergency_thaw_all(); }
static const sysrq_operation sysrq_thaw_op = {
    .handler = sysrq_handle_thaw,
    .help_msg = "thaw-filesystems(j)",
    .action_msg = "Emergency Thaw of all frozen filesystems",
    .enable_mask = SYSRQ_ENABLE_SIGNAL,
};

// Backtraces: this CPU at once, the others from a work item (the call to
// them waits, which the interrupted context may not).
static void sysrq_show_this_cpu(void)
{
    pt_regs *regs = in_hardirq() ? get_irq_regs() : nullptr;
    if (regs)
        show_regs(regs);
    else
        dump_stack();
}

static void sysrq_showacpu(void *unused)
{
    int cpu = smp_processor_id();
    if (idle_cpu(cpu)) {
        pr_info("CPU%d: backtrace skipped as idling\n", cpu);
        return;
    }
    pr_info("CPU%d:\n", cpu);
    sysrq_show_this_cpu();
}

static void sysrq_showregs_othercpus(work_struct *dummy) { smp_call_function(sysrq_showacpu, nullptr, 0); }
static DECLARE_WORK(sysrq_showallcpus, sysrq_showregs_othercpus);

static void sysrq_handle_showallcpus(u8 key)
{
    pr_info("CPU%d:\n", smp_processor_id());
    sysrq_show_this_cpu();
    (void)schedule_work(&sysrq_showallcpus); // one pending request covers this one
}
static const sysrq_operation sysrq_showallcpus_op = {
    .handler = sysrq_handle_showallcpus,
    .help_msg = "show-backtrace-all-active-cpus(l)",
    .action_msg = "Show backtrace of all active CPUs",
    .enable_mask = SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_showmem(u8 key) { __show_mem(0, nullptr, min(3, MAX_NR_ZONES - 1)); }
static const sysrq_operation sysrq_showmem_op = {
    .handler = sysrq_handle_showmem,
    .help_msg = "show-memory-usage(m)",
    .action_msg = "Show Memory",
    .enable_mask = SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_unrt(u8 key) { normalize_rt_tasks(); }
static const sysrq_operation sysrq_unrt_op = {
    .handler = sysrq_handle_unrt,
    .help_msg = "nice-all-RT-tasks(n)",
    .action_msg = "Nice All RT Tasks",
    .enable_mask = SYSRQ_ENABLE_RTNICE,
};

static void sysrq_handle_showregs(u8 key)
{
    pt_regs *regs = in_hardirq() ? get_irq_regs() : nullptr;
    if (regs)
        show_regs(regs);
    // FIXME: the performance-counter debug dump comes with performance events.
}
static const sysrq_operation sysrq_showregs_op = {
    .handler = sysrq_handle_showregs,
    .help_msg = "show-registers(p)",
    .action_msg = "Show Regs",
    .enable_mask = SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_show_timers(u8 key) { sysrq_timer_list_show(); }
static const sysrq_operation sysrq_show_timers_op = {
    .handler = sysrq_handle_show_timers,
    .help_msg = "show-all-timers(q)",
    .action_msg = "Show clockevent devices & pending hrtimers (no others)",
    .enable_mask = 0,
};

static void sysrq_handle_showstate(u8 key)
{
    show_state_filter(0);
    show_all_workqueues();
}
static const sysrq_operation sysrq_showstate_op = {
    .handler = sysrq_handle_showstate,
    .help_msg = "show-task-states(t)",
    .action_msg = "Show State",
    .enable_mask = SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_mountro(u8 key) { emergency_remount(); }
static const sysrq_operation sysrq_mountro_op = {
    .handler = sysrq_handle_mountro,
    .help_msg = "unmount(u)",
    .action_msg = "Emergency Remount R/O",
    .enable_mask = SYSRQ_ENABLE_REMOUNT,
};

static void sysrq_handle_showstate_blocked(u8 key) { show_state_filter(TASK_UNINTERRUPTIBLE); }
static const sysrq_operation sysrq_showstate_blocked_op = {
    .handler = sysrq_handle_showstate_blocked,
    .help_msg = "show-blocked-tasks(w)",
    .action_msg = "Show Blocked State",
    .enable_mask = SYSRQ_ENABLE_DUMP,
};

// FIXME: 'f' (manual OOM kill) comes with the OOM killer, 'k' (SAK) and 'r'
// (unraw) with virtual consoles and their keyboard, 's' (emergency sync)
// with write-back, 'z' (trace buffer dump) with function tracing.
static DEFINE_SPINLOCK(sysrq_key_table_lock);
static const sysrq_operation *sysrq_key_table[SYSRQ_KEY_TABLE_SIZE] = {
    &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, // 0-3
    &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, // 4-7
    &sysrq_loglevel_op, &sysrq_loglevel_op,                                         // 8-9
    nullptr,                    // a
    &sysrq_reboot_op,           // b
    &sysrq_crash_op,            // c
    nullptr,                    // d
    &sysrq_term_op,             // e
    nullptr,                    // f
    nullptr,                    // g
    nullptr,                    // h: help
    &sysrq_kill_op,             // i
    &sysrq_thaw_op,             // j
    nullptr,                    // k
    &sysrq_showallcpus_op,      // l
    &sysrq_showmem_op,          // m
    &sysrq_unrt_op,             // n
    nullptr,                    // o
    &sysrq_showregs_op,         // p
    &sysrq_show_timers_op,      // q
    nullptr,                    // r
    nullptr,                    // s
    &sysrq_showstate_op,        // t
    &sysrq_mountro_op,          // u
    nullptr,                    // v
    &sysrq_showstate_blocked_op, // w
    nullptr,                    // x
    nullptr,                    // y
    nullptr,                    // z
    // A-Z: all free
};

const sysrq_operation *sysrq_get_key_op(u8 key)
{
    int i = sysrq_key_table_index(key);
    return i < 0 ? nullptr : READ_ONCE(sysrq_key_table[i]);
}

static void sysrq_print_help(void)
{
    const sysrq_operation *table[SYSRQ_KEY_TABLE_SIZE];
    for (int i = 0; i < SYSRQ_KEY_TABLE_SIZE; i++)
        table[i] = READ_ONCE(sysrq_key_table[i]);
    static char help[1024];
    static DEFINE_SPINLOCK(help_lock); // triggers from several CPUs share the buffer
    unsigned long flags;
    spin_lock_irqsave(&help_lock, flags);
    (void)sysrq_help_text(table, help, sizeof(help)); // the text is always terminated
    printk(KERN_INFO "sysrq: %s", help);
    spin_unlock_irqrestore(&help_lock, flags);
}

void __handle_sysrq(u8 key, bool check_mask)
{
    int orig_suppress = suppress_printk;
    suppress_printk = 0;
    rcu_sysrq_start();
    rcu_read_lock();
    // Raise the console level so the action line is seen, then put it back
    // before the handler, which may change it for good.
    int orig_log_level = console_loglevel;
    console_loglevel = CONSOLE_LOGLEVEL_SYSRQ;

    const sysrq_operation *op = sysrq_get_key_op(key);
    if (op) {
        if (!check_mask || sysrq_op_allowed(sysrq_enable_mask, sysrq_always_enabled, op->enable_mask)) {
            pr_info("%s\n", op->action_msg);
            console_loglevel = orig_log_level;
            op->handler(key);
        } else {
            pr_info("This sysrq operation is disabled.\n");
            console_loglevel = orig_log_level;
        }
    } else {
        sysrq_print_help();
        console_loglevel = orig_log_level;
    }
    rcu_read_unlock();
    rcu_sysrq_end();
    suppress_printk = orig_suppress;
}

void handle_sysrq(u8 key)
{
    if (sysrq_on())
        __handle_sysrq(key, true);
}

int sysrq_toggle_support(int enable_mask)
{
    // FIXME: the keyboard filter is registered and unregistered here as
    // SysRq switches on and off, once input devices exist.
    sysrq_enable_mask = enable_mask;
    return 0;
}

static int __sysrq_swap_key_ops(u8 key, const sysrq_operation *insert, const sysrq_operation *remove)
{
    int i = sysrq_key_table_index(key);
    if (i < 0)
        return -1;
    int retval = -1;
    spin_lock(&sysrq_key_table_lock);
    if (sysrq_key_table[i] == remove) {
        WRITE_ONCE(sysrq_key_table[i], insert);
        retval = 0;
    }
    spin_unlock(&sysrq_key_table_lock);
    // A handler of the old operation may still be running under RCU.
    synchronize_rcu();
    return retval;
}

int register_sysrq_key(u8 key, const sysrq_operation *op) { return __sysrq_swap_key_ops(key, op, nullptr); }
int unregister_sysrq_key(u8 key, const sysrq_operation *op) { return __sysrq_swap_key_ops(key, nullptr, op); }

// ---- /proc/sysrq-trigger: never masked ----

static ssize_t write_sysrq_trigger(file *filp, const char __user *buf, size_t count, loff_t *ppos)
{
    if (count) {
        char c;
        if (get_user(c, buf))
            return -EFAULT;
        __handle_sysrq((u8)c, false);
    }
    return (ssize_t)count;
}

static const proc_ops sysrq_trigger_proc_ops = {
    .proc_write = write_sysrq_trigger,
    .proc_lseek = noop_llseek,
};

static int __init sysrq_init(void)
{
    // FIXME: the keyboard filter (and its reset chord from "sysrq.reset_seq",
    // "sysrq.sysrq_downtime_ms" and the device tree) registers here once
    // input devices exist.
    if (!proc_create("sysrq-trigger", S_IWUSR, nullptr, &sysrq_trigger_proc_ops))
        pr_err("Failed to register proc interface\n");
    // FIXME: kernel.sysrq (through sysrq_toggle_support) joins /proc/sys
    // with the sysctl tree.
    return 0;
}
device_initcall(sysrq_init);
