// Stand-ins of modules and the log's console locking (modules, log).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// log, modules, kexec
STANDIN void print_modules(void) {}
STANDIN void bust_spinlocks(int yes)
{
    if (yes)
        ++oops_in_progress;
    else if (--oops_in_progress == 0)
        console_unblank();
}
