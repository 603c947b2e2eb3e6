// Console set-up of one 8250 port.
#include <ovrel/serial_8250.h>
#include <ovrel/errno.h>

#define UART_DLL 0
#define UART_DLM 1
#define UART_LCR 3
#define UART_LCR_DLAB 0x80

// The speed the firmware left: the divisor latch read back.
static unsigned int probe_baud(uart_port *port)
{
    unsigned char lcr = (unsigned char)port->serial_in(port, UART_LCR);
    port->serial_out(port, UART_LCR, lcr | UART_LCR_DLAB);
    unsigned char dll = (unsigned char)port->serial_in(port, UART_DLL);
    unsigned char dlm = (unsigned char)port->serial_in(port, UART_DLM);
    port->serial_out(port, UART_LCR, lcr);
    unsigned int quot = (unsigned int)dlm << 8 | dll;
    return quot ? (port->uartclk / 16) / quot : 0;
}

int serial8250_console_setup(uart_port *port, char *options, bool probe)
{
    int baud = 9600, bits = 8, parity = 'n', flow = 'n';
    if (!port->iobase && !port->membase)
        return -ENODEV;
    if (options)
        uart_parse_options(options, &baud, &parity, &bits, &flow);
    else if (probe)
        baud = (int)probe_baud(port);
    int ret = uart_set_options(port, port->cons, baud, parity, bits, flow);
    // FIXME: while it is a console the port's device stays resumed, once
    // power management has runtime references.
    return ret;
}

int serial8250_console_exit(uart_port *port)
{
    // FIXME: drops the runtime power reference taken at set-up (power management).
    return 0;
}
