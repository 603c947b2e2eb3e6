/*
 * Clears debug_locks with an atomic exchange, so among racing callers at most one calls
 * console_verbose and gets true.
 */
#include <ovrel/debug_locks.h>
#include <ovrel/atomic.h>
#include <ovrel/printk.h>

int debug_locks = 1;
int debug_locks_silent;

bool debug_locks_off(void)
{
    if (debug_locks && __atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST)) {
        if (!debug_locks_silent) {
            console_verbose();
            return true;
        }
    }
    return false;
}
