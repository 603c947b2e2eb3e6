#pragma once
// The 8250/16550 family: the fixed port table behind the "ttyS" lines and
// its console.
#include <ovrel/serial_core.h>

#define UART_NR 4 // records in the port table

// One 8250 port; the port driver extends it.
struct uart_8250_port {
    uart_port port;
};

// Ports in use ("8250.nr_uarts", cut to UART_NR).
extern unsigned int nr_uarts;
extern uart_8250_port serial8250_ports[UART_NR];

uart_8250_port *serial8250_get_port(int line);
// Prepares the table once, from console or driver start-up.
void serial8250_isa_init_ports(void);

int univ8250_console_setup(console *co, char *options);
int univ8250_console_match(console *co, char *name, int idx, char *options);
int univ8250_console_exit(console *co);
int univ8250_console_init(void);
extern console univ8250_console;

// Console set-up of one port: options (or, with probe, the divisor the
// hardware holds) give the line settings.
[[nodiscard]] int serial8250_console_setup(uart_port *port, char *options, bool probe);
int serial8250_console_exit(uart_port *port);

// Rewrites an old OMAP console name ("console=ttyO<n>") to "ttyS<n>".
int omap8250_console_fixup(void);
