// syslog(2): reading the log as plain text lines with "<N>" and time
// prefixes, clearing it and setting the console level; the permission check
// shared with /dev/kmsg; waking the log readers; the devkmsg boot option.
//
// Locking: syslog_lock (a mutex) guards the syslog reading position, the
// partly read record and the clear point's writer; user memory is touched
// only without it.
#define pr_fmt(fmt) "printk: " fmt

#include "printk_user.h"
#include <asm/barrier.h>
#include <ovrel/capability.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/irq_work.h>
#include <ovrel/kernel.h>
#include <ovrel/mutex.h>
#include <ovrel/percpu.h>
#include <ovrel/irqflags.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <ovrel/wait.h>
#include <ovrel/ratelimit.h>
#include <ovrel/sysctl.h>

#define minimum_console_loglevel_val (console_printk[2])

DECLARE_WAIT_QUEUE_HEAD(log_wait);

static DEFINE_MUTEX(syslog_lock);
// syslog_seq itself lives with the log store (consoles start from it).
static size_t syslog_partial __guarded_by(&syslog_lock); // bytes of the current record already returned
static bool syslog_time __guarded_by(&syslog_lock);      // time setting when its reading began
// Console level saved by "console off", -1 when none is saved.
static int saved_console_loglevel = -1;

// ---- waking readers -------------------------------------------------------------------

// Writers may log from any context, so the wake-up is handed to irq_work.
static void wake_up_klogd_work_func(irq_work *work)
{
    (void)work;
    wake_up_interruptible(&log_wait);
}

static DEFINE_PER_CPU(irq_work, wake_up_klogd_work) = IRQ_WORK_INIT(wake_up_klogd_work_func);

void printk_user_queue_wakeup(void)
{
    // wq_has_sleeper's full barrier pairs with the one of a reader queuing
    // itself before it rechecks the ring.
    if (!wq_has_sleeper(&log_wait))
        return;
    unsigned long flags;
    local_irq_save(flags); // stay on this CPU while picking its work item
    (void)irq_work_queue(this_cpu_ptr(&wake_up_klogd_work)); // already pending is fine
    local_irq_restore(flags);
}

// ---- permissions ------------------------------------------------------------------

static bool syslog_action_restricted(int type)
{
    if (dmesg_restrict)
        return true;
    return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

int check_syslog_permissions(int type, int source)
{
    if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN)
        return 0;
    if (syslog_action_restricted(type)) {
        if (capable(CAP_SYSLOG))
            return 0;
        if (capable(CAP_SYS_ADMIN)) {
            pr_warn_once("%s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG "
                         "(deprecated).\n",
                         current->comm, current->pid);
            return 0;
        }
        return -EPERM;
    }
    // FIXME: the security modules' syslog hook is asked here once they exist.
    return 0;
}

// ---- reading --------------------------------------------------------------------------

static bool syslog_record_ready(u64 seq)
{
    return prb_read_valid(prb, seq, nullptr);
}

static int syslog_print(char __user *buf, int size)
{
    printk_info info;
    printk_record r;
    int len = 0;
    u64 seq;

    char *text = (char *)kmalloc(SYSLOG_TEXT_MAX, GFP_KERNEL);
    if (!text)
        return -ENOMEM;
    prb_rec_init_rd(&r, &info, text, SYSLOG_TEXT_MAX);

    mutex_lock(&syslog_lock);
    // Wait for an unread record without holding the mutex; another reader
    // may consume it meanwhile, then wait again.
    do {
        seq = syslog_seq;
        mutex_unlock(&syslog_lock);
        int err = wait_event_interruptible(log_wait, prb_read_valid(prb, seq, nullptr));
        if (err) {
            kfree(text);
            return err;
        }
        mutex_lock(&syslog_lock);
    } while (syslog_seq != seq);

    while (size > 0) {
        size_t n, skip;
        if (!prb_read_valid(prb, syslog_seq, &r))
            break;
        if (r.info->seq != syslog_seq) {
            // records were lost
            syslog_seq = r.info->seq;
            syslog_partial = 0;
        }
        if (!syslog_partial)
            syslog_time = printk_time;
        skip = syslog_partial;
        n = record_print_text(&r, true, syslog_time);
        if (n - syslog_partial <= (size_t)size) {
            n -= syslog_partial;
            syslog_seq++;
            syslog_partial = 0;
        } else if (!len) {
            n = (size_t)size;
            syslog_partial += n;
        } else {
            n = 0;
        }
        if (!n)
            break;

        mutex_unlock(&syslog_lock);
        size_t uncopied = copy_to_user(buf, text + skip, n);
        mutex_lock(&syslog_lock);
        if (uncopied) {
            if (!len)
                len = -EFAULT;
            break;
        }
        len += (int)n;
        size -= (int)n;
        buf += n;
    }
    mutex_unlock(&syslog_lock);
    kfree(text);
    return len;
}

static int syslog_print_all(char __user *buf, int size, bool clear)
{
    printk_info info;
    printk_record r;
    int len = 0;
    u64 seq;
    bool time = printk_time;

    char *text = (char *)kmalloc(SYSLOG_TEXT_MAX, GFP_KERNEL);
    if (!text)
        return -ENOMEM;

    // The newest records that fit the buffer, from the clear point on.
    seq = find_first_fitting_seq(latched_clear_seq(), ~0ULL, (size_t)size, true, time);
    prb_rec_init_rd(&r, &info, text, SYSLOG_TEXT_MAX);

    prb_for_each_record(seq, prb, seq, &r) {
        size_t textlen = record_print_text(&r, true, time);
        if ((size_t)len + textlen > (size_t)size) {
            seq--; // the record that did not fit stays after a clear
            break;
        }
        if (copy_to_user(buf + len, text, textlen)) {
            len = -EFAULT;
            break;
        }
        len += (int)textlen;
    }
    if (clear && len >= 0) {
        mutex_lock(&syslog_lock);
        latched_clear_seq_write(seq);
        mutex_unlock(&syslog_lock);
    }
    kfree(text);
    return len;
}

static void syslog_clear(void)
{
    mutex_lock(&syslog_lock);
    latched_clear_seq_write(prb_next_seq(prb));
    mutex_unlock(&syslog_lock);
}

// Bytes (or, from /proc/kmsg, records) not yet read by action 2.
static int syslog_size_unread(int source)
{
    printk_info info;
    unsigned int line_count;
    int error;
    u64 seq;

    mutex_lock(&syslog_lock);
    if (!prb_read_valid_info(prb, syslog_seq, &info, nullptr)) {
        mutex_unlock(&syslog_lock);
        return 0;
    }
    if (info.seq != syslog_seq) {
        syslog_seq = info.seq;
        syslog_partial = 0;
    }
    if (source == SYSLOG_FROM_PROC) {
        error = (int)(prb_next_seq(prb) - syslog_seq);
    } else {
        bool time = syslog_partial ? syslog_time : printk_time;
        size_t total = 0;
        prb_for_each_info(syslog_seq, prb, seq, &info, &line_count) {
            total += record_print_text_size(&info, line_count, true, time);
            time = printk_time;
        }
        error = (int)(total - syslog_partial);
    }
    mutex_unlock(&syslog_lock);
    return error;
}

int do_syslog(int type, char __user *buf, int len, int source)
{
    int error = check_syslog_permissions(type, source);
    if (error)
        return error;

    switch (type) {
    case SYSLOG_ACTION_CLOSE:
    case SYSLOG_ACTION_OPEN:
        return 0;
    case SYSLOG_ACTION_READ:
    case SYSLOG_ACTION_READ_ALL:
    case SYSLOG_ACTION_READ_CLEAR:
        if (!buf || len < 0)
            return -EINVAL;
        if (!len)
            return 0;
        if (!access_ok(buf, len))
            return -EFAULT;
        if (type == SYSLOG_ACTION_READ)
            return syslog_print(buf, len);
        return syslog_print_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
    case SYSLOG_ACTION_CLEAR:
        syslog_clear();
        return 0;
    case SYSLOG_ACTION_CONSOLE_OFF:
        if (saved_console_loglevel == -1)
            saved_console_loglevel = console_loglevel;
        console_loglevel = minimum_console_loglevel_val;
        return 0;
    case SYSLOG_ACTION_CONSOLE_ON:
        if (saved_console_loglevel != -1) {
            console_loglevel = saved_console_loglevel;
            saved_console_loglevel = -1;
        }
        return 0;
    case SYSLOG_ACTION_CONSOLE_LEVEL:
        if (len < 1 || len > 8)
            return -EINVAL;
        if (len < minimum_console_loglevel_val)
            len = minimum_console_loglevel_val;
        console_loglevel = len;
        saved_console_loglevel = -1;
        return 0;
    case SYSLOG_ACTION_SIZE_UNREAD:
        return syslog_size_unread(source);
    case SYSLOG_ACTION_SIZE_BUFFER:
        return (int)log_buf_len_get();
    default:
        return -EINVAL;
    }
}

SYSCALL_DEFINE3(syslog, int, type, char __user *, buf, int, len)
{
    return do_syslog(type, buf, len, SYSLOG_FROM_READER);
}

// ---- the devkmsg boot option ----------------------------------------------------------

static int __init control_devkmsg(char *str)
{
    if (__control_devkmsg(str) < 0) {
        pr_warn("printk.devkmsg: bad option string '%s'\n", str);
        return 1;
    }
    // The sysctl shows the forced setting; the lock bit keeps it.
    if (devkmsg_log == DEVKMSG_LOG_MASK_ON)
        strscpy(devkmsg_log_str, "on", sizeof(devkmsg_log_str));
    else if (devkmsg_log == DEVKMSG_LOG_MASK_OFF)
        strscpy(devkmsg_log_str, "off", sizeof(devkmsg_log_str));
    devkmsg_log |= DEVKMSG_LOG_MASK_LOCK;
    return 1;
}
__setup("printk.devkmsg=", control_devkmsg);
// ---- sysctl: kernel.printk, printk_ratelimit(_burst), printk_devkmsg, dmesg_restrict, kptr_restrict ----

extern rate_limit_state printk_ratelimit_state; // kernel/printk/printk.cpp
extern int kptr_restrict;                      // lib/vsprintf-hash.cpp

// A known word followed by exactly the newline of the write; anything else
// restores the old setting. The boot option locks the setting.
static int devkmsg_sysctl_set_loglvl(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    char old_str[DEVKMSG_STR_MAX_SIZE];
    unsigned int old = 0;
    if (write) {
        if (devkmsg_log & DEVKMSG_LOG_MASK_LOCK)
            return -EINVAL;
        old = devkmsg_log;
        memcpy(old_str, devkmsg_log_str, DEVKMSG_STR_MAX_SIZE);
    }
    int err = proc_dostring(table, write, buffer, lenp, ppos);
    if (err)
        return err;
    if (write) {
        err = __control_devkmsg(devkmsg_log_str);
        if (err < 0 || (size_t)err + 1 != *lenp) {
            devkmsg_log = old;
            memcpy(devkmsg_log_str, old_str, DEVKMSG_STR_MAX_SIZE);
            return -EINVAL;
        }
    }
    return 0;
}

// Writes need the administrator capability.
static int proc_dointvec_minmax_sysadmin(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

// FIXME: printk_delay joins once per-message delays are built.
static ctl_table printk_sysctls[] = {
    {.procname = "printk", .data = &console_printk, .maxlen = 4 * sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "printk_ratelimit", .data = &printk_ratelimit_state.interval, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_jiffies},
    {.procname = "printk_ratelimit_burst", .data = &printk_ratelimit_state.burst, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "printk_devkmsg", .data = devkmsg_log_str, .maxlen = DEVKMSG_STR_MAX_SIZE, .mode = 0644,
     .proc_handler = devkmsg_sysctl_set_loglvl},
    {.procname = "dmesg_restrict", .data = &dmesg_restrict, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax_sysadmin, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {.procname = "kptr_restrict", .data = &kptr_restrict, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax_sysadmin, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO},
    {},
};

static int __init printk_sysctl_init(void)
{
    register_sysctl_init("kernel", printk_sysctls);
    return 0;
}
late_initcall(printk_sysctl_init);
// ---- end sysctl ----
