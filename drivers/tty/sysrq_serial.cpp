// The SysRq break sequence of serial consoles: a break on the console line
// opens a window of five seconds in which the next character is a SysRq
// command rather than input.
#include <ovrel/serial_core.h>
#include <ovrel/jiffies.h>
#include <ovrel/sysrq.h>
#include <ovrel/tty.h>

#define SYSRQ_TIMEOUT (HZ * 5)

bool uart_handle_break(uart_port *port)
{
    if (port->handle_break)
        port->handle_break(port);
    if (port->has_sysrq && uart_console(port)) {
        if (!port->sysrq) {
            port->sysrq = jiffies + SYSRQ_TIMEOUT;
            return true;
        }
        // A second break while armed is an ordinary break.
        port->sysrq = 0;
    }
    if (port->flags & UPF_SAK)
        do_SAK(port->state->port.tty);
    return false;
}

// The window's character, or 0 when none is due; the window closes either way.
static unsigned int sysrq_take_char(uart_port *port, unsigned int ch)
{
    if (!port->sysrq)
        return 0;
    bool in_time = time_before(jiffies, port->sysrq);
    port->sysrq = 0;
    if (ch && in_time && sysrq_mask())
        return ch;
    return 0;
}

bool uart_handle_sysrq_char(uart_port *port, unsigned int ch)
{
    unsigned int key = sysrq_take_char(port, ch);
    if (!key)
        return false;
    handle_sysrq((u8)key);
    return true;
}

bool uart_prepare_sysrq_char(uart_port *port, unsigned int ch)
{
    unsigned int key = sysrq_take_char(port, ch);
    if (!key)
        return false;
    port->sysrq_ch = key;
    return true;
}

void uart_unlock_and_check_sysrq(uart_port *port)
{
    unsigned int key = port->sysrq_ch;
    port->sysrq_ch = 0;
    spin_unlock(&port->lock);
    if (key)
        handle_sysrq((u8)key);
}

void uart_unlock_and_check_sysrq_irqrestore(uart_port *port, unsigned long flags)
{
    unsigned int key = port->sysrq_ch;
    port->sysrq_ch = 0;
    spin_unlock_irqrestore(&port->lock, flags);
    if (key)
        handle_sysrq((u8)key);
}
