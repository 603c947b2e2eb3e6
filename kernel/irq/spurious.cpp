// Spurious-interrupt accounting and the wait for a poller.
#include "internals.h"
#include <ovrel/jiffies.h>

// A line is polled by another CPU only when spurious polling runs, which
// this system does not do; a busy line therefore just is not run again here.
bool irq_wait_for_poll(irq_desc *desc) { return false; }

// FIXME: the unhandled-interrupt window and the switch-off of a stuck line
// come with the rest of spurious detection; for now handled interrupts only
// reset the count of unhandled ones.
void note_interrupt(irq_desc *desc, irqreturn_t action_ret)
{
    if (action_ret == IRQ_NONE) {
        desc->unhandled++;
        desc->last_unhandled = jiffies;
    }
    desc->count++;
}
