// While an oops is printed, console code may break locks that the dying
// context holds (it reads oops_in_progress).
#include <ovrel/console.h>
#include <ovrel/panic.h>
#include <ovrel/printk.h>

void bust_spinlocks(int yes)
{
    if (yes) {
        ++oops_in_progress;
    } else {
        console_unblank();
        if (--oops_in_progress == 0)
            wake_up_klogd();
    }
}
