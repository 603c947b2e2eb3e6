// The rules a new resource limit must meet (portable).
#include <ovrel/resource.h>
#include <ovrel/errno.h>

int rlimit_check_new(unsigned int resource, const rlimit *old_rlim, const rlimit *new_rlim, unsigned int nr_open,
                     bool may_raise)
{
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    if (!new_rlim)
        return 0;
    if (new_rlim->rlim_cur > new_rlim->rlim_max)
        return -EINVAL;
    // even a privileged caller stays below the system's open-file maximum
    if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > nr_open)
        return -EPERM;
    if (old_rlim && new_rlim->rlim_max > old_rlim->rlim_max && !may_raise)
        return -EPERM;
    return 0;
}
