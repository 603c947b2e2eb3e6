#pragma once
// Serial ports, serial consoles and early consoles.
#include <ovrel/spinlock.h>
#include <ovrel/console.h>
#include <ovrel/termios.h>
#include <ovrel/atomic.h>
#include <ovrel/wait.h>
#include <ovrel/tty_port.h>

#define UPIO_PORT 0
#define UPIO_HUB6 1
#define UPIO_MEM 2
#define UPIO_MEM32 3
#define UPIO_AU 4
#define UPIO_TSI 5
#define UPIO_MEM32BE 6
#define UPIO_MEM16 7

struct uart_port;
struct uart_state;
struct serial_struct;
struct serial_rs485;
struct serial_iso7816;
struct serial_icounter_struct;
struct device;
struct tty_driver;
struct tty_struct;
struct module;
struct gpio_desc;
struct attribute_group;

// The hardware driver's operations, in the serial core's slot order. All run
// with the port lock held except break_ctl, startup, shutdown and
// set_termios (line mutex). tx_empty, set_mctrl, get_mctrl, stop_tx,
// start_tx, stop_rx, startup, shutdown and set_termios are required.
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

// Counters of a port, in this order.
struct uart_icount {
    u32 cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
};

// RS-485 settings of a port (the user-visible record).
struct serial_rs485 {
    u32 flags;
    u32 delay_rts_before_send; // milliseconds
    u32 delay_rts_after_send;  // milliseconds
    union {
        u32 padding[5];
        struct {
            u8 addr_recv;
            u8 addr_dest;
            u8 padding0[2];
            u32 padding1[4];
        };
    };
};
static_assert(sizeof(serial_rs485) == 32);
#define SER_RS485_ENABLED (1u << 0)
#define SER_RS485_RTS_ON_SEND (1u << 1)
#define SER_RS485_RTS_AFTER_SEND (1u << 2)
#define SER_RS485_RX_DURING_TX (1u << 4)
#define SER_RS485_TERMINATE_BUS (1u << 5)

// ISO 7816 settings of a port (the user-visible record).
struct serial_iso7816 {
    u32 flags;
    u32 tg;
    u32 sc_fi;
    u32 sc_di;
    u32 clk;
    u32 reserved[5];
};
static_assert(sizeof(serial_iso7816) == 40);

typedef u64 upf_t;

// Port flags.
#define UPF_FOURPORT ((upf_t)1 << 1)
#define UPF_SAK ((upf_t)1 << 2)
#define UPF_SPD_HI ((upf_t)1 << 4)
#define UPF_SPD_VHI ((upf_t)1 << 5)
#define UPF_SPD_SHI ((upf_t)1 << 12)
#define UPF_SPD_WARP ((upf_t)0x1010)
#define UPF_SPD_CUST ((upf_t)0x0030)
#define UPF_SPD_MASK ((upf_t)0x1030)
#define UPF_SKIP_TEST ((upf_t)1 << 6)
#define UPF_AUTO_IRQ ((upf_t)1 << 7)
#define UPF_HARDPPS_CD ((upf_t)1 << 11)
#define UPF_LOW_LATENCY ((upf_t)1 << 13)
#define UPF_BUGGY_UART ((upf_t)1 << 14)
#define UPF_MAGIC_MULTIPLIER ((upf_t)1 << 16)
#define UPF_NO_THRE_TEST ((upf_t)1 << 19)
#define UPF_AUTO_CTS ((upf_t)1 << 20)
#define UPF_AUTO_RTS ((upf_t)1 << 21)
#define UPF_SOFT_FLOW ((upf_t)1 << 22)
#define UPF_CONS_FLOW ((upf_t)1 << 23)
#define UPF_SHARE_IRQ ((upf_t)1 << 24)
#define UPF_EXAR_EFR ((upf_t)1 << 25)
#define UPF_BUG_THRE ((upf_t)1 << 26)
#define UPF_FIXED_TYPE ((upf_t)1 << 27)
#define UPF_BOOT_AUTOCONF ((upf_t)1 << 28)
#define UPF_FIXED_PORT ((upf_t)1 << 29)
#define UPF_DEAD ((upf_t)1 << 30)
#define UPF_IOREMAP ((upf_t)1 << 31)
#define UPF_FULL_PROBE ((upf_t)1 << 32)
// what a privileged serial-info write may change, and an unprivileged one
#define UPF_CHANGE_MASK ((upf_t)0x17fff)
#define UPF_USR_MASK (UPF_SPD_MASK | UPF_LOW_LATENCY)

// Port status bits.
#define UPSTAT_CTS_ENABLE (1u << 0)
#define UPSTAT_DCD_ENABLE (1u << 1)
#define UPSTAT_AUTORTS (1u << 2)
#define UPSTAT_AUTOCTS (1u << 3)
#define UPSTAT_AUTOXOFF (1u << 4)
#define UPSTAT_SYNC_FIFO (1u << 5)

// Port quirks.
#define UPQ_NO_TXEN_TEST (1u << 0)

// Port types the drivers here use.
#define PORT_UNKNOWN 0
#define PORT_AMBA 32

// config_port flags.
#define UART_CONFIG_TYPE (1 << 0)
#define UART_CONFIG_IRQ (1 << 1)

// Power states given to the pm operation.
#define UART_PM_STATE_ON 0
#define UART_PM_STATE_OFF 3
#define UART_PM_STATE_UNDEFINED 4

#define UART_XMIT_SIZE 4096 // the transmit ring: one page
#ifndef WAKEUP_CHARS
#define WAKEUP_CHARS 256 // writers are woken below this many pending bytes
#endif

// A serial port, embedded by the hardware driver in its own record.
struct uart_port {
    spinlock lock; // registers, mctrl, x_char, the ring, counters, status, hw_stopped
    unsigned long iobase;
    u8 __iomem *membase;
    unsigned int (*serial_in)(uart_port *, int);
    void (*serial_out)(uart_port *, int, int);
    // per-port overrides a driver family uses in place of its own routines
    void (*set_termios)(uart_port *, ktermios *new_termios, const ktermios *old);
    void (*set_ldisc)(uart_port *, ktermios *);
    unsigned int (*get_mctrl)(uart_port *);
    void (*set_mctrl)(uart_port *, unsigned int);
    unsigned int (*get_divisor)(uart_port *, unsigned int baud, unsigned int *frac);
    void (*set_divisor)(uart_port *, unsigned int baud, unsigned int quot, unsigned int quot_frac);
    int (*startup)(uart_port *);
    void (*shutdown)(uart_port *);
    void (*throttle)(uart_port *);
    void (*unthrottle)(uart_port *);
    int (*handle_irq)(uart_port *);
    void (*pm)(uart_port *, unsigned int state, unsigned int old);
    void (*handle_break)(uart_port *);
    int (*rs485_config)(uart_port *, ktermios *termios, serial_rs485 *rs485);
    int (*iso7816_config)(uart_port *, serial_iso7816 *iso7816);
    unsigned int irq; // 0: none, the port is polled
    unsigned long irqflags;
    unsigned int uartclk; // input clock in Hz (16 x the base baud rate)
    unsigned int fifosize;
    unsigned char x_char; // flow-control character to send first (0: none)
    unsigned char regshift;
    unsigned char iotype;
    unsigned char quirks;
    unsigned int read_status_mask;   // line-status bits reported
    unsigned int ignore_status_mask; // bits whose characters are dropped
    uart_state *state;
    uart_icount icount;
    console *cons; // the driver's console, copied at attach
    upf_t flags;
    unsigned int status; // UPSTAT_*
    int hw_stopped;      // software CTS flow control stopped transmission
    unsigned int mctrl;  // modem-control outputs last set
    unsigned int frame_time; // one character frame in nanoseconds
    unsigned int type;
    const uart_ops *ops;
    unsigned int custom_divisor; // for the 38400 alias with the custom-speed flag
    unsigned int line;
    unsigned int minor;
    phys_addr_t mapbase;
    unsigned long mapsize;
    device *dev;
    unsigned long sysrq;   // end of the sysrq window in jiffies (0: closed)
    unsigned int sysrq_ch; // captured for the sysrq handler
    unsigned char has_sysrq;
    unsigned char hub6;
    unsigned char suspended : 1;
    // the console was re-registered: its lock is in use and stays as it is
    unsigned char console_reinit : 1;
    const char *name; // dev_name and the line number, built at attach
    const attribute_group *attr_group;
    const attribute_group **tty_groups;
    serial_rs485 rs485;
    serial_rs485 rs485_supported;
    gpio_desc *rs485_term_gpio;
    serial_iso7816 iso7816;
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

// The transmit ring of a line: one zeroed page, indices modulo its size;
// at most UART_XMIT_SIZE - 1 bytes are queued.
struct uart_xmit {
    u8 *buf;
    int head; // next write
    int tail; // next read
};

static inline unsigned int uart_circ_chars_pending(const uart_xmit *x)
{
    return (unsigned int)(x->head - x->tail) & (UART_XMIT_SIZE - 1);
}
static inline unsigned int uart_circ_chars_free(const uart_xmit *x)
{
    return (unsigned int)(x->tail - x->head - 1) & (UART_XMIT_SIZE - 1);
}
static inline bool uart_circ_empty(const uart_xmit *x) { return x->head == x->tail; }

// One line of a serial driver, zero-initialised, owned by the uart_driver.
struct uart_state {
    tty_port port; // its mutex serialises open, close, configuration and removal
    int pm_state;  // UART_PM_STATE_*
    uart_xmit xmit;
    atomic_t refcount; // 1 while a port is attached, plus one per operation in progress
    wait_queue_head remove_wait;
    uart_port *uart_port;
};

// The registration record of a serial driver: one tty driver of nr lines.
struct uart_driver {
    module *owner;
    const char *driver_name;
    const char *dev_name;
    int major;
    int minor;
    int nr;
    console *cons;
    uart_state *state; // nr records, allocated at registration
    tty_driver *tty_driver;
};

// Registration and ports.
[[nodiscard]] int uart_register_driver(uart_driver *drv);
void uart_unregister_driver(uart_driver *drv);
[[nodiscard]] int uart_add_one_port(uart_driver *drv, uart_port *port);
int uart_remove_one_port(uart_driver *drv, uart_port *port);
bool uart_match_port(const uart_port *port1, const uart_port *port2);
int uart_suspend_port(uart_driver *drv, uart_port *port);
int uart_resume_port(uart_driver *drv, uart_port *port);

// Calls for hardware drivers.
void uart_write_wakeup(uart_port *port);
void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud);
// The rate the termios asks, within min..max (encoded back into termios
// when it had to change); 0 when none can be found.
unsigned int uart_get_baud_rate(uart_port *port, ktermios *termios, const ktermios *old,
                                unsigned int min, unsigned int max);
unsigned int uart_get_divisor(uart_port *port, unsigned int baud);
void uart_handle_dcd_change(uart_port *port, bool active);
void uart_handle_cts_change(uart_port *port, bool active);
void uart_insert_char(uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
                      unsigned int flag);
void uart_xchar_out(uart_port *port, int offset);
int uart_get_rs485_mode(uart_port *port);
// The sysrq hooks of the receive path. A break on the console line (when the
// driver allows it) opens a 5 s window in which the next character goes to
// SysRq instead of the tty. Called with the port lock held, except
// uart_handle_sysrq_char, which runs the operation at once and so wants it
// dropped; uart_prepare_sysrq_char keeps the character for
// uart_unlock_and_check_sysrq instead.
// True when the break opened the window (the break is then not queued).
bool uart_handle_break(uart_port *port);
bool uart_handle_sysrq_char(uart_port *port, unsigned int ch);
bool uart_prepare_sysrq_char(uart_port *port, unsigned int ch);
void uart_unlock_and_check_sysrq(uart_port *port) __releases(port->lock);
void uart_unlock_and_check_sysrq_irqrestore(uart_port *port, unsigned long flags) __releases(port->lock);
static inline bool uart_try_toggle_sysrq(uart_port *port, unsigned int ch) { return false; }

// Console helpers.
tty_driver *uart_console_device(console *co, int *index);
uart_port *uart_get_console(uart_port *ports, int nr, console *co);

// Modem-control outputs: mctrl = (mctrl & ~clear) | set, driver told on change.
void uart_update_mctrl(uart_port *port, unsigned int set, unsigned int clear);

static inline bool uart_cts_enabled(const uart_port *port) { return port->status & UPSTAT_CTS_ENABLE; }
static inline bool uart_softcts_mode(const uart_port *port)
{
    unsigned int mask = UPSTAT_CTS_ENABLE | UPSTAT_AUTOCTS;
    return (port->status & mask) == UPSTAT_CTS_ENABLE;
}
// Whether the line's transmission is stopped (tty flow or CTS).
bool uart_tx_stopped(uart_port *port);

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
