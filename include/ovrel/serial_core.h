#pragma once
// Serial ports and early consoles.
#include <ovrel/spinlock.h>
#include <ovrel/console.h>

#define UPIO_PORT 0
#define UPIO_HUB6 1
#define UPIO_MEM 2
#define UPIO_MEM32 3
#define UPIO_AU 4
#define UPIO_TSI 5
#define UPIO_MEM32BE 6
#define UPIO_MEM16 7

// The parts of a serial port that the early consoles use; the serial core
// extends it.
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
    unsigned int flags;
    phys_addr_t mapbase;
    unsigned long mapsize;
    void *private_data;
};

struct earlycon_device {
    console *con;
    uart_port port;
    char options[16];
    unsigned int baud;
};

struct earlycon_id {
    char name[15 + 1];
    char compatible[128];
    int (*setup)(earlycon_device *, const char *options);
};

int setup_earlycon(char *buf);
int of_setup_earlycon(const earlycon_id *match, unsigned long node, const char *options);
[[nodiscard]] int uart_parse_earlycon(char *p, unsigned char *iotype, u64 *addr, char **options);
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
extern bool earlycon_acpi_spcr_enable;
extern const earlycon_id __earlycon_table[];
extern const unsigned int __earlycon_table_count;
