// The 8250 port table and the "ttyS" console that serves it.
#include <ovrel/serial_8250.h>
#include <ovrel/init.h>
#include <ovrel/string.h>
#include <ovrel/kernel.h>
#define MODULE_PARAM_PREFIX "8250."
#include <ovrel/moduleparam.h>

unsigned int nr_uarts = UART_NR;
module_param(nr_uarts, uint, 0644);

uart_8250_port serial8250_ports[UART_NR];

uart_8250_port *serial8250_get_port(int line)
{
    return &serial8250_ports[line];
}

void serial8250_isa_init_ports(void)
{
    static bool initialised;
    if (initialised)
        return;
    initialised = true;
    if (nr_uarts > UART_NR)
        nr_uarts = UART_NR;
    for (unsigned int i = 0; i < nr_uarts; i++) {
        uart_port *port = &serial8250_ports[i].port;
        port->line = i;
        spin_lock_init(&port->lock);
        // FIXME: default operations, the timer and the interrupt hooks come
        // with the 8250 port driver and the serial core.
    }
}

int univ8250_console_setup(console *co, char *options)
{
    // an index past the table (or none yet) means the first port
    if ((unsigned int)co->index >= nr_uarts)
        co->index = 0;
    uart_port *port = &serial8250_ports[co->index].port;
    port->cons = co;
    int retval = serial8250_console_setup(port, options, false);
    if (retval != 0)
        port->cons = nullptr;
    return retval;
}

int univ8250_console_exit(console *co)
{
    return serial8250_console_exit(&serial8250_ports[co->index].port);
}

// "console=uart[8250],<access>,<address>[,<options>]" names the port by its
// address, so the early console of that address hands over to its line.
int univ8250_console_match(console *co, char *name, int idx, char *options)
{
    if (strncmp(name, "uart", 4) || !options)
        return -ENODEV;
    unsigned char iotype;
    u64 addr;
    if (uart_parse_earlycon(options, &iotype, &addr, &options))
        return -ENODEV;
    for (unsigned int i = 0; i < nr_uarts; i++) {
        uart_port *port = &serial8250_ports[i].port;
        if (port->iotype != iotype)
            continue;
        bool mem = iotype == UPIO_MEM || iotype == UPIO_MEM16 || iotype == UPIO_MEM32 ||
                   iotype == UPIO_MEM32BE;
        if (mem && port->mapbase != addr)
            continue;
        if (iotype == UPIO_PORT && port->iobase != addr)
            continue;
        co->index = (short)i;
        port->cons = co;
        return serial8250_console_setup(port, options, true);
    }
    return -ENODEV;
}

// FIXME: the writer (interrupt masking around polled output) and the tty
// device come with the 8250 port driver and the serial core; until then no
// port has an address, so set-up never enables this console.
console univ8250_console = {
    .name = "ttyS",
    .setup = univ8250_console_setup,
    .exit = univ8250_console_exit,
    .match = univ8250_console_match,
    .flags = CON_PRINTBUFFER | CON_ANYTIME,
    .index = -1,
};

int univ8250_console_init(void)
{
    if (nr_uarts == 0)
        return -ENODEV;
    serial8250_isa_init_ports();
    register_console(&univ8250_console);
    return 0;
}

// The old OMAP name is rewritten before "ttyS" registers, so that the
// preferred console it adds is there when registration looks for one.
console_initcall(omap8250_console_fixup);
console_initcall(univ8250_console_init);
