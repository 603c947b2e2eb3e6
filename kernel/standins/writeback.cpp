// Stand-ins of write-back limits (page cache and write-back).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// --- write-back limits (page cache and write-back) -------------------------------
// Nothing is written back yet: no dirty limits.
STANDIN void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
    *pbackground = 0;
    *pdirty = 0;
}
