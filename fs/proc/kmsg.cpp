// /proc/kmsg: the kernel log for a log daemon, through the log's syslog
// interface. The log decides about permission at open; reading consumes the
// messages.
#include "../../kernel/printk/printk_user.h"
#include <ovrel/errno.h>
#include <ovrel/fcntl.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/init.h>
#include <ovrel/poll.h>
#include <ovrel/proc_fs.h>
#include <ovrel/wait.h>

static int kmsg_open(inode *inode, file *file) { return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC); }

static int kmsg_release(inode *inode, file *file)
{
    (void)do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC); // nothing to report at close
    return 0;
}

static ssize_t kmsg_read(file *file, char __user *buf, size_t count, loff_t *ppos)
{
    if ((file->f_flags & O_NONBLOCK) && !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
        return -EAGAIN;
    return do_syslog(SYSLOG_ACTION_READ, buf, count > INT_MAX ? INT_MAX : (int)count, SYSLOG_FROM_PROC);
}

static __poll_t kmsg_poll(file *file, poll_table *wait)
{
    poll_wait(file, &log_wait, wait);
    if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
        return EPOLLIN | EPOLLRDNORM;
    return 0;
}

static const proc_ops kmsg_proc_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_open = kmsg_open,
    .proc_read = kmsg_read,
    .proc_lseek = generic_file_llseek,
    .proc_release = kmsg_release,
    .proc_poll = kmsg_poll,
};

static int __init proc_kmsg_init(void)
{
    (void)proc_create("kmsg", S_IRUSR, nullptr, &kmsg_proc_ops); // a missing entry only loses the file
    return 0;
}
device_initcall(proc_kmsg_init); // after /proc itself
