// The object-free rules of fcntl: which commands a path-only descriptor
// takes, the bands and codes of I/O signals, owner types and the 32-bit
// lock records.
#include <ovrel/fasync.h>
#include <ovrel/poll.h>
#include <ovrel/errno.h>
#include <uapi/ovrel/signal.h>

// The five commands work on the descriptor or read the status flags. A command added to do_fcntl
// is refused on a path-only descriptor until it is named here.
bool fcntl_allowed_on_path(unsigned int cmd)
{
    switch (cmd) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC:
    case F_GETFD:
    case F_SETFD:
    case F_GETFL:
        return true;
    default:
        return false;
    }
}

// si_band per reason POLL_IN..POLL_HUP.
static const __poll_t band_table[6] = {
    EPOLLIN | EPOLLRDNORM,                  // POLL_IN
    EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND,   // POLL_OUT
    EPOLLIN | EPOLLRDNORM | EPOLLMSG,       // POLL_MSG
    EPOLLERR,                               // POLL_ERR
    EPOLLPRI | EPOLLRDBAND,                 // POLL_PRI
    EPOLLHUP | EPOLLERR,                    // POLL_HUP
};

long sigio_band(int reason)
{
    // The table is indexed from POLL_IN, so POLL_IN itself takes entry 0. A reason outside the
    // six, a negative one included, answers 0 instead of reading past the table.
    if (reason < POLL_IN || reason > POLL_HUP)
        return 0;
    return (long)(band_table[reason - POLL_IN] & POLL_USER_EVENTS);
}

// These signals have si_code values of their own, and a reason such as POLL_IN would be read as
// one of them. They get SI_SIGIO, and the event is still told by si_band.
int sigio_code(int sig, int reason)
{
    if (sig == SIGIO)
        return reason;
    switch (sig) {
    case SIGILL:
    case SIGTRAP:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGCHLD:
    case SIGSYS:
        return SI_SIGIO;
    default:
        return reason;
    }
}

int fcntl_owner_type(int type, enum pid_type *out)
{
    switch (type) {
    case F_OWNER_TID:
        *out = PIDTYPE_PID;
        return 0;
    case F_OWNER_PID:
        *out = PIDTYPE_TGID;
        return 0;
    case F_OWNER_PGRP:
        *out = PIDTYPE_PGID;
        return 0;
    default:
        return -EINVAL;
    }
}

// The inverse of fcntl_owner_type. The default takes in PIDTYPE_TGID, which f_delown also leaves
// behind.
int fcntl_owner_ex_type(enum pid_type type)
{
    switch (type) {
    case PIDTYPE_PID:
        return F_OWNER_TID;
    case PIDTYPE_PGID:
        return F_OWNER_PGRP;
    default:
        return F_OWNER_PID;
    }
}

void compat_flock_in(struct flock *out, const struct compat_flock *in)
{
    *out = {};
    out->l_type = in->l_type;
    out->l_whence = in->l_whence;
    out->l_start = in->l_start;
    out->l_len = in->l_len;
    out->l_pid = in->l_pid;
}

int compat_flock_out(struct compat_flock *out, const struct flock *in)
{
    // A start cut short would name another byte, so 0x80000000 fails and *out stays unwritten. A
    // length that is too large is capped at 0x7fffffff further down instead.
    if (in->l_start > 0x7fffffffLL)
        return -EOVERFLOW;
    *out = {};
    out->l_type = in->l_type;
    out->l_whence = in->l_whence;
    out->l_start = (s32)in->l_start;
    out->l_len = in->l_len > 0x7fffffffLL ? 0x7fffffff : (s32)in->l_len;
    out->l_pid = in->l_pid;
    return 0;
}

void compat_flock64_in(struct flock *out, const struct compat_flock64 *in)
{
    *out = {};
    out->l_type = in->l_type;
    out->l_whence = in->l_whence;
    out->l_start = in->l_start;
    out->l_len = in->l_len;
    out->l_pid = in->l_pid;
}

void compat_flock64_out(struct compat_flock64 *out, const struct flock *in)
{
    *out = {};
    out->l_type = in->l_type;
    out->l_whence = in->l_whence;
    out->l_start = in->l_start;
    out->l_len = in->l_len;
    out->l_pid = in->l_pid;
}
