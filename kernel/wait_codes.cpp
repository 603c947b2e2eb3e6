// The encodings of waiting for children: wait statuses, waitid events and
// the checks of the wait4 and waitid arguments.
#include <ovrel/errno.h>
#include <ovrel/kernel.h>

#include "exit_internal.h"

// Splits an exit status word into the cause and value reported for a child, turns wait4 and waitid
// pid arguments into a pid type and number, and checks option bits. No state is shared; the
// selectors and checks return 0 or a negative errno, and a selector that fails leaves its outputs
// unwritten. A status of 0x0300 gives CLD_EXITED with 3, and 0x8b gives CLD_DUMPED with 11.
void wait_info_from_exit_status(int status, int *cause, int *info_status)
{
    if ((status & 0x7f) == 0) {
        *cause = CLD_EXITED;
        *info_status = status >> 8;
    } else {
        *cause = (status & 0x80) ? CLD_DUMPED : CLD_KILLED;
        *info_status = status & 0x7f;
    }
}

int wait4_selector(pid_t upid, int *type, pid_t *nr)
{
    // the most negative number has no process group to name
    if (upid == INT_MIN)
        return -ESRCH;
    if (upid == -1) {
        *type = PIDTYPE_ANY_CHILD;
        *nr = 0;
    } else if (upid < 0) {
        *type = PIDTYPE_PGID;
        *nr = -upid;
    } else if (upid == 0) {
        *type = PIDTYPE_PGID;
        *nr = 0;
    } else {
        *type = PIDTYPE_PID;
        *nr = upid;
    }
    return 0;
}

int waitid_selector(int which, pid_t upid, int *type, pid_t *nr)
{
    switch (which) {
    case P_ALL:
        *type = PIDTYPE_ANY_CHILD;
        *nr = 0;
        return 0;
    case P_PID:
        if (upid <= 0)
            return -EINVAL;
        *type = PIDTYPE_PID;
        *nr = upid;
        return 0;
    // Zero is accepted here, unlike for P_PID, and gives the same selector as pid 0 in wait4.
    case P_PGID:
        if (upid < 0)
            return -EINVAL;
        *type = PIDTYPE_PGID;
        *nr = upid;
        return 0;
    case P_PIDFD:
        if (upid < 0)
            return -EINVAL;
        *type = PIDTYPE_PID;
        *nr = upid;
        return 0;
    default:
        return -EINVAL;
    }
}

int wait4_options_check(int options)
{
    return (options & ~WAIT4_VALID_OPTIONS) ? -EINVAL : 0;
}

int waitid_options_check(int options)
{
    if (options & ~WAITID_VALID_OPTIONS)
        return -EINVAL;
    // At least one event must be asked for, a demand wait4_options_check does not make.
    if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
        return -EINVAL;
    return 0;
}
