// Locking memory: the right to lock.
// FIXME: mlock, munlock, mlockall and munlockall come with the locked-page
// accounting of reclaim.
#include "vma_internal.h"
#include <ovrel/capability.h>

#ifndef CAP_IPC_LOCK
#define CAP_IPC_LOCK 14
#endif

bool can_do_mlock(void)
{
    if (vma_rlimit(RLIMIT_MEMLOCK) != 0)
        return true;
    return capable(CAP_IPC_LOCK);
}
