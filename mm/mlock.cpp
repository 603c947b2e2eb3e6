// Locking memory: the right to lock.
// FIXME: mlock, munlock, mlockall and munlockall come with the locked-page
// accounting of reclaim.
#include "vma_internal.h"
#include <ovrel/capability.h>


bool can_do_mlock(void)
{
    if (vma_rlimit(RLIMIT_MEMLOCK) != 0)
        return true;
    return capable(CAP_IPC_LOCK);
}
