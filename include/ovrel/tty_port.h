#pragma once
// TTY ports: the per-line object that outlives opens. It carries the flip
// buffers, counts opens, remembers the attached tty and gives drivers the
// standard open, close, hangup and carrier-wait protocol.
#include <ovrel/types.h>
#include <ovrel/kref.h>
#include <ovrel/kfifo.h>
#include <ovrel/mutex.h>
#include <ovrel/spinlock.h>
#include <ovrel/wait.h>
#include <ovrel/tty_flip.h>

struct tty_port;
struct tty_struct;
struct tty_driver;
struct device;
struct file;
struct attribute_group;

// The driver's side of a port.
struct tty_port_operations {
    int (*carrier_raised)(tty_port *port); // nonzero while carrier is present
    void (*dtr_rts)(tty_port *port, bool active);
    void (*shutdown)(tty_port *port);
    int (*activate)(tty_port *port, tty_struct *tty);
    void (*free_port)(tty_port *port); // frees a port embedded in a larger object
};

// Where received data goes (by default the tty's line discipline).
struct tty_port_client_operations {
    size_t (*receive_buf)(tty_port *port, const u8 *chars, const u8 *flags, size_t count);
    void (*lookahead_buf)(tty_port *port, const u8 *chars, const u8 *flags, size_t count);
    void (*write_wakeup)(tty_port *port);
};
extern const tty_port_client_operations tty_port_default_client_ops;

// Bits of `flags` (user-settable).
#define TTY_PORT_HUP_NOTIFY 0 // a carrier wait ended by hangup answers -EAGAIN
// Bits of `internal_flags`.
#define TTY_PORT_INITIALIZED 0
#define TTY_PORT_SUSPENDED 1
#define TTY_PORT_ACTIVE 2
#define TTY_PORT_CTS_FLOW 3
#define TTY_PORT_CHECK_CD 4
#define TTY_PORT_KOPENED 5

#define TTY_PORT_DRAIN_NO_WAIT 0xFFFF

struct tty_port {
    flip_buffer_head buf;
    tty_struct *tty;  // attached by opens (counted)
    tty_struct *itty; // bound at first open for input delivery (not counted)
    const tty_port_operations *ops;
    const tty_port_client_operations *client_operations;
    spinlock lock; // guards tty, open_count, blocked_openers
    int blocked_openers;
    int open_count;
    wait_queue_head open_wait;
    wait_queue_head delta_msr_wait;
    unsigned long flags;
    unsigned long internal_flags;
    unsigned char is_console : 1; // never shut down, never marked for I/O errors on close
    struct mutex mutex; // serialises activate and shutdown
    struct mutex buf_mutex;
    u8 *transmit_page;
    kfifo transmit_fifo;
    unsigned int close_wake_delay; // jiffies
    unsigned int drain_timeout;    // jiffies; TTY_PORT_DRAIN_NO_WAIT: do not wait
    int drain_fifo_size;
    kref refcount;
    void *client_private;
};

void tty_port_init(tty_port *port);
void tty_port_link_device(tty_port *port, tty_driver *driver, unsigned index);
device *tty_port_register_device(tty_port *port, tty_driver *driver, unsigned index, device *parent);
device *tty_port_register_device_attr(tty_port *port, tty_driver *driver, unsigned index,
                                      device *parent, void *drvdata,
                                      const attribute_group **attr_grp);
device *tty_port_register_device_serdev(tty_port *port, tty_driver *driver, unsigned index,
                                        device *parent);
device *tty_port_register_device_attr_serdev(tty_port *port, tty_driver *driver, unsigned index,
                                             device *parent, void *drvdata,
                                             const attribute_group **attr_grp);
void tty_port_unregister_device(tty_port *port, tty_driver *driver, unsigned index);
[[nodiscard]] int tty_port_alloc_xmit_buf(tty_port *port);
void tty_port_free_xmit_buf(tty_port *port);
void tty_port_destroy(tty_port *port);
void tty_port_put(tty_port *port);
static inline tty_port *tty_port_get(tty_port *port)
{
    if (port && kref_get_unless_zero(&port->refcount))
        return port;
    return nullptr;
}

// Attached tty (counted references).
tty_struct *tty_port_tty_get(tty_port *port);
void tty_port_tty_set(tty_port *port, tty_struct *tty);
[[nodiscard]] int tty_port_install(tty_port *port, tty_driver *driver, tty_struct *tty);

bool tty_port_carrier_raised(tty_port *port);
void tty_port_raise_dtr_rts(tty_port *port);
void tty_port_lower_dtr_rts(tty_port *port);
void tty_port_tty_wakeup(tty_port *port);
void __tty_port_tty_hangup(tty_port *port, bool check_clocal, bool async);
static inline void tty_port_tty_hangup(tty_port *port, bool check_clocal)
{
    __tty_port_tty_hangup(port, check_clocal, true);
}
static inline void tty_port_tty_vhangup(tty_port *port)
{
    __tty_port_tty_hangup(port, false, false);
}

// The standard open, carrier wait, close and hangup.
[[nodiscard]] int tty_port_open(tty_port *port, tty_struct *tty, file *filp);
[[nodiscard]] int tty_port_block_til_ready(tty_port *port, tty_struct *tty, file *filp);
void tty_port_close(tty_port *port, tty_struct *tty, file *filp);
// Answers 1 when this close was the last reference.
int tty_port_close_start(tty_port *port, tty_struct *tty, file *filp);
void tty_port_close_end(tty_port *port, tty_struct *tty);
void tty_port_hangup(tty_port *port);

static inline bool tty_port_initialized(const tty_port *port)
{
    return __builtin_expect(port->internal_flags & (1UL << TTY_PORT_INITIALIZED), 1);
}
void tty_port_set_initialized(tty_port *port, bool val);
static inline bool tty_port_active(const tty_port *port)
{
    return port->internal_flags & (1UL << TTY_PORT_ACTIVE);
}
void tty_port_set_active(tty_port *port, bool val);
static inline bool tty_port_kopened(const tty_port *port)
{
    return port->internal_flags & (1UL << TTY_PORT_KOPENED);
}
void tty_port_set_kopened(tty_port *port, bool val);
static inline bool tty_port_check_carrier(const tty_port *port)
{
    return port->internal_flags & (1UL << TTY_PORT_CHECK_CD);
}
static inline bool tty_port_cts_enabled(const tty_port *port)
{
    return port->internal_flags & (1UL << TTY_PORT_CTS_FLOW);
}
