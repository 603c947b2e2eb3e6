#pragma once
// Serial ports, serial consoles and early consoles.
#include <ovrel/spinlock.h>
#include <ovrel/console.h>
#include <ovrel/termios.h>

#define UPIO_PORT 0
#define UPIO_HUB6 1
#define UPIO_MEM 2
#define UPIO_MEM32 3
#define UPIO_AU 4
#define UPIO_TSI 5
#define UPIO_MEM32BE 6
#define UPIO_MEM16 7

struct uart_port;
struct serial_struct;
struct device;

// The hardware driver's operations, in the serial core's slot order.
struct uart_ops {
    unsigned int (*tx_empty)(uart_port *);
    void (*set_mctrl)(uart_port *, unsigned int mctrl);
    unsigned int (*get_mctrl)(uart_port *);
    void (*stop_tx)(uart_port *);
    void (*start_tx)(uart_port *);
    void (*throttle)(uart_port *);
    void (*unthrottle)(uart_port *);
    void (*send_xchar)(uart_port *, char ch);
    void (*stop_rx)(uart_port *);
    void (*start_rx)(uart_port *);
    void (*enable_ms)(uart_port *);
    void (*break_ctl)(uart_port *, int ctl);
    int (*startup)(uart_port *);
    void (*shutdown)(uart_port *);
    void (*flush_buffer)(uart_port *);
    void (*set_termios)(uart_port *, ktermios *termios, const ktermios *old);
    void (*set_ldisc)(uart_port *, ktermios *termios);
    void (*pm)(uart_port *, unsigned int state, unsigned int oldstate);
    const char *(*type)(uart_port *);
    void (*release_port)(uart_port *);
    int (*request_port)(uart_port *);
    void (*config_port)(uart_port *, int flags);
    int (*verify_port)(uart_port *, serial_struct *);
    int (*ioctl)(uart_port *, unsigned int cmd, unsigned long arg);
};

// The parts of a serial port that the early and serial consoles use; the
// serial core extends it.
struct uart_port {
    spinlock lock;
    unsigned long iobase;
    u8 __iomem *membase;
    unsigned int (*serial_in)(uart_port *, int);
    void (*serial_out)(uart_port *, int, int);
    unsigned int irq;
    unsigned int uartclk;
    unsigned char iotype;
    unsigned char regshift;
    console *cons; // the driver's console, once the port is its console
    unsigned int flags;
    unsigned int mctrl; // modem-control outputs last set
    unsigned int type;
    const uart_ops *ops;
    unsigned int line;
    phys_addr_t mapbase;
    unsigned long mapsize;
    device *dev;
    // the console was re-registered: its lock is in use and stays as it is
    unsigned char console_reinit : 1;
    void *private_data;
};

// Whether the port is the console of its driver's line.
static inline bool uart_console(const uart_port *port)
{
    return port->cons && port->cons->index == (short)port->line;
}

static inline bool uart_console_enabled(const uart_port *port)
{
    return uart_console(port) && (port->cons->flags & CON_ENABLED);
}

struct earlycon_device {
    console *con;
    uart_port port;
    char options[16];
    unsigned int baud; // 0: keep the settings the hardware has
};

struct earlycon_id {
    char name[15 + 1];
    char compatible[128];
    int (*setup)(earlycon_device *, const char *options);
};
static_assert(sizeof(earlycon_id) == 152);

int setup_earlycon(char *buf);
// Handler of the early parameter "earlycon": a bare one asks for the
// firmware-described console, unknown names and repeats are not errors.
int param_setup_earlycon(char *buf);
int of_setup_earlycon(const earlycon_id *match, unsigned long node, const char *options);
[[nodiscard]] int uart_parse_earlycon(char *p, unsigned char *iotype, u64 *addr, char **options);
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
[[nodiscard]] int uart_set_options(uart_port *port, console *co, int baud, int parity, int bits,
                                   int flow);
// Writes count bytes through putchar, a carriage return before each line feed.
void uart_console_write(uart_port *port, const char *s, unsigned int count,
                        void (*putchar)(uart_port *, unsigned char));
// Early consoles that other subsystems provide through the table: the Xen
// console ("xenboot") and the EFI frame buffer ("efifb").
int xenboot_console_setup(earlycon_device *device, const char *options);
int efi_earlycon_setup(earlycon_device *device, const char *options);
extern bool earlycon_acpi_spcr_enable;
extern const earlycon_id __earlycon_table[];
extern const unsigned int __earlycon_table_count;
