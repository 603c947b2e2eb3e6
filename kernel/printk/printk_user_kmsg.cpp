// /dev/kmsg: one log record per read in the escaped extended format with
// its sequence number, user messages written with an optional "<N>" prefix,
// seeking to the oldest, the clear point or the end, and poll.
//
// Locking: each open has its own mutex around its position and buffers.
#define pr_fmt(fmt) "printk: " fmt

#include "printk_user.h"
#include <ovrel/atomic.h>
#include <ovrel/errno.h>
#include <ovrel/fcntl.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/kernel.h>
#include <ovrel/mutex.h>
#include <ovrel/poll.h>
#include <ovrel/printk.h>
#include <ovrel/ratelimit.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/slab.h>
#include <ovrel/uaccess.h>
#include <ovrel/uio.h>
#include <ovrel/wait.h>

// State of one open of /dev/kmsg.
struct devkmsg_user {
    atomic64_t seq; // next record to read
    rate_limit_state rs;
    mutex lock;
    char buf[CONSOLE_EXT_LOG_MAX]; // the formatted line
    printk_info info;
    char text_buf[CONSOLE_EXT_LOG_MAX];
    printk_record record;
};

// Logs a user message (facility not 0, so markers in the text stay text).
static __printf(3, 4) int devkmsg_emit(int facility, int level, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk_emit(facility, level, nullptr, fmt, args);
    va_end(args);
    return r;
}

static ssize_t devkmsg_write(kiocb *iocb, iov_iter *from)
{
    devkmsg_user *user = (devkmsg_user *)iocb->ki_filp->private_data;
    size_t len = iov_iter_count(from);
    int level = default_message_loglevel;
    int facility = 1; // user messages

    if (!user || len > DEVKMSG_WRITE_MAX)
        return -EINVAL;
    if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
        return (ssize_t)len; // ignored
    if (!(devkmsg_log & DEVKMSG_LOG_MASK_ON) && !___ratelimit(&user->rs, current->comm))
        return (ssize_t)len; // dropped by the rate limit

    char *buf = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    buf[len] = '\0';
    if (!copy_from_iter_full(buf, len, from)) {
        kfree(buf);
        return -EFAULT;
    }
    size_t skip = devkmsg_parse_prefix(buf, &level, &facility);
    (void)devkmsg_emit(facility, level, "%s", buf + skip);
    kfree(buf);
    return (ssize_t)len;
}

static ssize_t devkmsg_read(file *file, char __user *buf, size_t count, loff_t *ppos)
{
    devkmsg_user *user = (devkmsg_user *)file->private_data;
    printk_record *r;
    size_t len;
    ssize_t ret;

    (void)ppos;
    if (!user)
        return -EBADF;
    r = &user->record;
    ret = mutex_lock_interruptible(&user->lock);
    if (ret)
        return ret;

    if (!prb_read_valid(prb, (u64)atomic64_read(&user->seq), r)) {
        if (file->f_flags & O_NONBLOCK) {
            ret = -EAGAIN;
            goto out;
        }
        // The barrier of queuing on log_wait pairs with the writers'
        // check for sleepers before they wake them.
        ret = wait_event_interruptible(log_wait,
                                       prb_read_valid(prb, (u64)atomic64_read(&user->seq), r));
        if (ret)
            goto out;
    }
    if (r->info->seq != (u64)atomic64_read(&user->seq)) {
        // the reader was overtaken: report it once, go on from the oldest
        atomic64_set(&user->seq, (s64)r->info->seq);
        ret = -EPIPE;
        goto out;
    }

    len = info_print_ext_header(user->buf, sizeof(user->buf), r->info);
    len += msg_print_ext_body(user->buf + len, sizeof(user->buf) - len, &r->text_buf[0],
                              r->info->text_len, &r->info->dev_info);
    atomic64_set(&user->seq, (s64)(r->info->seq + 1));

    if (len > count) {
        ret = -EINVAL; // the record is skipped
        goto out;
    }
    if (copy_to_user(buf, user->buf, len)) {
        ret = -EFAULT;
        goto out;
    }
    ret = (ssize_t)len;
out:
    mutex_unlock(&user->lock);
    return ret;
}

static loff_t devkmsg_llseek(file *file, loff_t offset, int whence)
{
    devkmsg_user *user = (devkmsg_user *)file->private_data;

    if (!user)
        return -EBADF;
    if (offset)
        return -ESPIPE;
    switch (whence) {
    case SEEK_SET: // the oldest record still there
        atomic64_set(&user->seq, (s64)prb_first_valid_seq(prb));
        break;
    case SEEK_DATA: // the first record after the last clear
        atomic64_set(&user->seq, (s64)latched_clear_seq());
        break;
    case SEEK_END: // after the newest record
        atomic64_set(&user->seq, (s64)prb_next_seq(prb));
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

static __poll_t devkmsg_poll(file *file, poll_table *wait)
{
    devkmsg_user *user = (devkmsg_user *)file->private_data;
    printk_info info;
    __poll_t ret = 0;

    if (!user)
        return EPOLLERR | EPOLLNVAL;
    poll_wait(file, &log_wait, wait);
    if (prb_read_valid_info(prb, (u64)atomic64_read(&user->seq), &info, nullptr)) {
        ret = EPOLLIN | EPOLLRDNORM;
        if (info.seq != (u64)atomic64_read(&user->seq))
            ret |= EPOLLERR | EPOLLPRI; // records were lost
    }
    return ret;
}

static int devkmsg_open(inode *inode, file *file)
{
    (void)inode;
    if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
        return -EPERM;
    // Writing needs no permission; reading is "read all".
    if ((file->f_flags & O_ACCMODE) != O_WRONLY) {
        int err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
        if (err)
            return err;
    }
    devkmsg_user *user = (devkmsg_user *)kvmalloc(sizeof(*user), GFP_KERNEL);
    if (!user)
        return -ENOMEM;
    ratelimit_state_init(&user->rs, 5 * HZ, 10);
    ratelimit_set_flags(&user->rs, RATELIMIT_MSG_ON_RELEASE);
    mutex_init(&user->lock);
    prb_rec_init_rd(&user->record, &user->info, &user->text_buf[0], sizeof(user->text_buf));
    atomic64_set(&user->seq, (s64)prb_first_valid_seq(prb));
    file->private_data = user;
    return 0;
}

static int devkmsg_release(inode *inode, file *file)
{
    devkmsg_user *user = (devkmsg_user *)file->private_data;

    (void)inode;
    if (!user)
        return 0;
    if (user->rs.missed)
        pr_warn("%s: %d output lines suppressed due to ratelimiting\n", current->comm,
                user->rs.missed);
    kvfree(user);
    return 0;
}

const file_operations kmsg_fops = {
    .llseek = devkmsg_llseek,
    .read = devkmsg_read,
    .write_iter = devkmsg_write,
    .poll = devkmsg_poll,
    .open = devkmsg_open,
    .release = devkmsg_release,
};
