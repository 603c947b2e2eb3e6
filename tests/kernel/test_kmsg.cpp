// The kernel log's readers in the image: a user program over /dev/kmsg and
// syslog(2) (privileged, then unprivileged with and without the read
// restriction), the console-level actions, and a /dev/kmsg reader that the
// writers overtake.
#include "../../kernel/printk/printk_user.h"
#include "ktest_user.h"
#include <ovrel/errno.h>
#include <ovrel/fcntl.h>
#include <ovrel/fs.h>
#include <ovrel/ktest.h>
#include <ovrel/poll.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>

namespace {
int kmsg_run(const char *name, unsigned long arg)
{
    int status = -1;
    if (ktest_user_run_named_arg(name, arg, &status) != 0)
        return -1;
    if (status != 0)
        pr_err("ktest: user program %s(%lu): status %#x (check %d)\n", name, arg, status,
               ktest_wexitstatus(status));
    return status;
}
} // namespace

KTEST(kmsg_user_readers) { KEXPECT(kmsg_run("kmsg_user", 0) == 0); }

KTEST(kmsg_user_unrestricted)
{
    int saved = dmesg_restrict;
    dmesg_restrict = 0;
    KEXPECT(kmsg_run("kmsg_user", 1) == 0);
    dmesg_restrict = saved;
}

KTEST(kmsg_console_level)
{
    int saved = console_loglevel, min = console_printk[2];

    KEXPECT(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 0, SYSLOG_FROM_READER) == -EINVAL);
    KEXPECT(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 9, SYSLOG_FROM_READER) == -EINVAL);
    KEXPECT(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 5, SYSLOG_FROM_READER) == 0);
    KEXPECT(console_loglevel == 5);
    // never below the minimum
    console_printk[2] = 3;
    KEXPECT(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 1, SYSLOG_FROM_READER) == 0);
    KEXPECT(console_loglevel == 3);
    console_printk[2] = min;
    // off saves the level once; on restores it
    KEXPECT(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 6, SYSLOG_FROM_READER) == 0);
    KEXPECT(do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER) == 0);
    KEXPECT(console_loglevel == min);
    KEXPECT(do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER) == 0);
    KEXPECT(do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER) == 0);
    KEXPECT(console_loglevel == 6);
    // a level set while off forgets the saved one
    KEXPECT(do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER) == 0);
    KEXPECT(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 4, SYSLOG_FROM_READER) == 0);
    KEXPECT(do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER) == 0);
    KEXPECT(console_loglevel == 4);
    console_loglevel = saved;
}

// A reader that stays at the oldest record while the log wraps sees the
// loss through poll (error and priority on top of readable).
KTEST(kmsg_overtaken_reader)
{
    file f = {};
    f.f_flags = O_RDONLY | O_NONBLOCK;
    KASSERT(kmsg_fops.open(nullptr, &f) == 0);
    KEXPECT(kmsg_fops.llseek(&f, 0, SEEK_SET) == 0);
    KEXPECT((kmsg_fops.poll(&f, nullptr) & (EPOLLIN | EPOLLRDNORM)) == (EPOLLIN | EPOLLRDNORM));
    u64 first = prb_first_valid_seq(prb);
    // debug level: kept in the log, not printed on the console
    for (int i = 0; i < 8192 && prb_first_valid_seq(prb) == first; i++)
        printk(KERN_DEBUG "kmsg overrun filler %d\n", i);
    KEXPECT(prb_first_valid_seq(prb) != first);
    KEXPECT(kmsg_fops.poll(&f, nullptr) == (EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI));
    // the end has nothing to read
    KEXPECT(kmsg_fops.llseek(&f, 0, SEEK_END) == 0);
    KEXPECT(kmsg_fops.poll(&f, nullptr) == 0);
    KEXPECT(kmsg_fops.release(nullptr, &f) == 0);

    file closed = {};
    KEXPECT(kmsg_fops.poll(&closed, nullptr) == (EPOLLERR | EPOLLNVAL));
    KEXPECT(kmsg_fops.llseek(&closed, 0, SEEK_SET) == -EBADF);
}

// "printk.devkmsg=off" (the ktest-kmsg-off scenario): the setting is locked
// off, /dev/kmsg refuses to open and shows "off". Without the option the
// default is the unlocked rate limit.
KTEST(kmsg_devkmsg_option)
{
    if (!(devkmsg_log & DEVKMSG_LOG_MASK_LOCK)) {
        KEXPECT(devkmsg_log == 0 && strcmp(devkmsg_log_str, "ratelimit") == 0);
        return;
    }
    KEXPECT(devkmsg_log == (DEVKMSG_LOG_MASK_OFF | DEVKMSG_LOG_MASK_LOCK));
    KEXPECT(strcmp(devkmsg_log_str, "off") == 0);
    file f = {};
    f.f_flags = O_WRONLY;
    KEXPECT(kmsg_fops.open(nullptr, &f) == -EPERM);
}
