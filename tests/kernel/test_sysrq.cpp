// SysRq: the key table's register/unregister contract, the enable mask of
// keyboard-style triggers against the unmasked path, the log-level keys and
// the break sequence of a serial console line.
#include <ovrel/ktest.h>
#include <ovrel/console.h>
#include <ovrel/jiffies.h>
#include <ovrel/printk.h>
#include <ovrel/serial_core.h>
#include <ovrel/string.h>
#include <ovrel/sysrq.h>

namespace {
int sysrq_test_runs;
u8 sysrq_test_key;
void sysrq_test_handler(u8 key)
{
    sysrq_test_runs++;
    sysrq_test_key = key;
}
const sysrq_operation sysrq_test_dump_op = {
    .handler = sysrq_test_handler,
    .help_msg = "test-dump(x)",
    .action_msg = "Test dump",
    .enable_mask = SYSRQ_ENABLE_DUMP,
};
const sysrq_operation sysrq_test_log_op = {
    .handler = sysrq_test_handler,
    .help_msg = "test-log(x)",
    .action_msg = "Test log",
    .enable_mask = SYSRQ_ENABLE_LOG,
};
} // namespace

KTEST(pty_sysrq_register)
{
    KASSERT(sysrq_get_key_op('x') == nullptr);
    KEXPECT(unregister_sysrq_key('x', &sysrq_test_dump_op) == -1); // not there
    KEXPECT(register_sysrq_key('x', &sysrq_test_dump_op) == 0);
    KEXPECT(register_sysrq_key('x', &sysrq_test_log_op) == -1);     // taken
    KEXPECT(sysrq_get_key_op('x') == &sysrq_test_dump_op);
    KEXPECT(unregister_sysrq_key('x', &sysrq_test_log_op) == -1);   // not the holder
    KEXPECT(register_sysrq_key('#', &sysrq_test_dump_op) == -1);    // no slot
    KEXPECT(unregister_sysrq_key('x', &sysrq_test_dump_op) == 0);
    KEXPECT(sysrq_get_key_op('x') == nullptr);
    // built-in keys: digits share one operation, 'b' is the reboot
    KEXPECT(sysrq_get_key_op('0') == sysrq_get_key_op('9'));
    KEXPECT(sysrq_get_key_op('b') && strcmp(sysrq_get_key_op('b')->help_msg, "reboot(b)") == 0);
    KEXPECT(sysrq_get_key_op('B') == nullptr); // upper case is its own slot
}

KTEST(pty_sysrq_mask)
{
    int saved = sysrq_enable_mask;
    KASSERT(register_sysrq_key('x', &sysrq_test_dump_op) == 0);
    sysrq_test_runs = 0;
    KEXPECT(sysrq_mask() == SYSRQ_DEFAULT_ENABLE);
    handle_sysrq('x'); // dumps are not in the default mask
    KEXPECT(sysrq_test_runs == 0);
    __handle_sysrq('x', false); // the trigger file's path is never masked
    KEXPECT(sysrq_test_runs == 1 && sysrq_test_key == 'x');
    KEXPECT(sysrq_toggle_support(1) == 0);
    handle_sysrq('x');
    KEXPECT(sysrq_test_runs == 2);
    KEXPECT(sysrq_toggle_support(0) == 0);
    handle_sysrq('x');
    KEXPECT(sysrq_test_runs == 2);
    KEXPECT(sysrq_toggle_support(saved) == 0);
    KEXPECT(unregister_sysrq_key('x', &sysrq_test_dump_op) == 0);

    int level = console_loglevel;
    __handle_sysrq('3', true); // allowed by the default mask
    KEXPECT(console_loglevel == 3);
    console_loglevel = level;
}

KTEST(pty_sysrq_serial_break)
{
    KASSERT(register_sysrq_key('x', &sysrq_test_log_op) == 0);
    sysrq_test_runs = 0;
    static console cons;
    static uart_port port;
    memset(&cons, 0, sizeof(cons));
    memset(&port, 0, sizeof(port));
    spin_lock_init(&port.lock);
    cons.index = 0;
    port.line = 0;
    port.cons = &cons;

    // without the driver's consent a break is just a break
    KEXPECT(!uart_handle_break(&port));
    KEXPECT(!uart_handle_sysrq_char(&port, 'x'));

    port.has_sysrq = 1;
    KEXPECT(uart_handle_break(&port)); // opens the window, not queued
    KEXPECT(port.sysrq != 0);
    KEXPECT(uart_handle_sysrq_char(&port, 'x'));
    KEXPECT(sysrq_test_runs == 1 && port.sysrq == 0);
    KEXPECT(!uart_handle_sysrq_char(&port, 'x')); // closed again

    // a second break disarms; a character after the window is input
    KEXPECT(uart_handle_break(&port));
    KEXPECT(!uart_handle_break(&port) && port.sysrq == 0);
    KEXPECT(uart_handle_break(&port));
    port.sysrq = jiffies - 1;
    KEXPECT(!uart_handle_sysrq_char(&port, 'x') && port.sysrq == 0);
    KEXPECT(sysrq_test_runs == 1);

    // the deferred form runs the key once the port lock is dropped
    KEXPECT(uart_handle_break(&port));
    spin_lock(&port.lock);
    KEXPECT(uart_prepare_sysrq_char(&port, 'x'));
    KEXPECT(sysrq_test_runs == 1 && port.sysrq_ch == 'x');
    uart_unlock_and_check_sysrq(&port);
    KEXPECT(sysrq_test_runs == 2 && port.sysrq_ch == 0);

    // a line that is not the console's
    port.line = 1;
    KEXPECT(!uart_handle_break(&port));
    KEXPECT(unregister_sysrq_key('x', &sysrq_test_log_op) == 0);
}
