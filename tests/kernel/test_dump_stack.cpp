// A stack dump that causes another dump on the same CPU (a console that
// reports a problem while printing, a warning turned into a panic) must
// nest instead of waiting for itself.
#include <ovrel/ktest.h>
#include <ovrel/console.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>

static int nest_state; // 0 idle, 1 armed, 2 inner dump running, 3 inner dump done

static void nest_write(struct console *con, const char *text, unsigned len)
{
    if (nest_state != 1)
        return;
    nest_state = 2;
    dump_stack();
    nest_state = 3;
}

static struct console nest_console = {
    .name = "ktnest",
    .write = nest_write,
    .flags = CON_ENABLED,
    .index = 0,
};

KTEST(dump_stack_nests_on_one_cpu)
{
    // linked by hand: registering would retire the boot console
    console_lock();
    nest_console.seq = 0;
    nest_console.next = console_drivers->next;
    console_drivers->next = &nest_console;
    console_unlock(); // the writer skips the old records while idle

    nest_state = 1;
    dump_stack(); // the first line it prints starts the inner dump
    KEXPECT(nest_state == 3);

    console_lock();
    for (struct console **pp = &console_drivers->next; *pp; pp = &(*pp)->next)
        if (*pp == &nest_console) {
            *pp = nest_console.next;
            break;
        }
    console_unlock();
    nest_state = 0;
}
