#pragma once
// Terminal drivers: the driver record, its operation table and the driver
// flags.
#include <ovrel/types.h>
#include <ovrel/kref.h>
#include <ovrel/list.h>
#include <ovrel/termios.h>

struct tty_struct;
struct tty_driver;
struct tty_port;
struct file;
struct inode;
struct module;
struct cdev;
struct seq_file;
struct serial_struct;
struct serial_icounter_struct;
struct proc_dir_entry;
struct winsize;

// The driver operation table; an empty slot means "not supported".
struct tty_operations {
    // Finds the open tty of a line (drivers without a tty table).
    tty_struct *(*lookup)(tty_driver *driver, file *file, int idx);
    int (*install)(tty_driver *driver, tty_struct *tty);
    void (*remove)(tty_driver *driver, tty_struct *tty);
    int (*open)(tty_struct *tty, file *filp);
    void (*close)(tty_struct *tty, file *filp);
    void (*shutdown)(tty_struct *tty);
    void (*cleanup)(tty_struct *tty);
    ssize_t (*write)(tty_struct *tty, const u8 *buf, size_t count);
    int (*put_char)(tty_struct *tty, u8 ch);
    void (*flush_chars)(tty_struct *tty);
    unsigned int (*write_room)(tty_struct *tty);
    unsigned int (*chars_in_buffer)(tty_struct *tty);
    int (*ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
    long (*compat_ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
    void (*set_termios)(tty_struct *tty, const ktermios *old);
    void (*throttle)(tty_struct *tty);
    void (*unthrottle)(tty_struct *tty);
    void (*stop)(tty_struct *tty);
    void (*start)(tty_struct *tty);
    void (*hangup)(tty_struct *tty);
    int (*break_ctl)(tty_struct *tty, int state);
    void (*flush_buffer)(tty_struct *tty);
    // May veto a new line discipline: a nonzero answer aborts the change.
    int (*ldisc_check)(tty_struct *tty, int ldisc);
    void (*set_ldisc)(tty_struct *tty);
    void (*wait_until_sent)(tty_struct *tty, int timeout);
    void (*send_xchar)(tty_struct *tty, u8 ch);
    int (*tiocmget)(tty_struct *tty);
    int (*tiocmset)(tty_struct *tty, unsigned int set, unsigned int clear);
    int (*resize)(tty_struct *tty, winsize *ws);
    int (*get_icount)(tty_struct *tty, serial_icounter_struct *icount);
    int (*get_serial)(tty_struct *tty, serial_struct *p);
    int (*set_serial)(tty_struct *tty, serial_struct *p);
    void (*show_fdinfo)(tty_struct *tty, seq_file *m);
    int (*proc_show)(seq_file *m, void *driver);
};

// Driver types and subtypes.
#define TTY_DRIVER_TYPE_SYSTEM 0x0001
#define TTY_DRIVER_TYPE_CONSOLE 0x0002
#define TTY_DRIVER_TYPE_SERIAL 0x0003
#define TTY_DRIVER_TYPE_PTY 0x0004
#define TTY_DRIVER_TYPE_SCC 0x0005
#define TTY_DRIVER_TYPE_SYSCONS 0x0006
#define SYSTEM_TYPE_TTY 0x0001
#define SYSTEM_TYPE_CONSOLE 0x0002
#define SYSTEM_TYPE_SYSCONS 0x0003
#define SYSTEM_TYPE_SYSPTMX 0x0004
#define PTY_TYPE_MASTER 0x0001
#define PTY_TYPE_SLAVE 0x0002
#define SERIAL_TYPE_NORMAL 1

// Driver flags.
#define TTY_DRIVER_REGISTERED 0x0001UL       // set by a successful registration
#define TTY_DRIVER_FRESH_TERMIOS 0x0002UL    // every open starts from initial_termios
// The driver reports no break or parity flags unless asked, so the line
// discipline may take its fastest raw path.
#define TTY_DRIVER_RAW_CAPABLE 0x0004UL
// Registration makes no device nodes; the driver registers its lines.
#define TTY_DRIVER_NODES_BY_DRIVER 0x0008UL
// tty and termios records live in the pseudo-terminal file system.
#define TTY_DRIVER_PTY_FILE_SYSTEM 0x0010UL
#define TTY_DRIVER_TIMED_BREAK 0x0020UL      // the driver times breaks itself
// One character device covers all lines; there is no port table.
#define TTY_DRIVER_SINGLE_CHAR_DEVICE 0x0040UL
#define TTY_DRIVER_BARE_NAME 0x0080UL        // one line named by the bare prefix

// Most lines a driver can have.
#define TTY_DRIVER_MAX_LINES (1U << 20)

// A terminal driver (reference counted; ttys hold references).
struct tty_driver {
    kref refcount;
    cdev **char_devices;        // one per line, or one with SINGLE_CHAR_DEVICE
    module *owner;
    const char *driver_name;    // shown in /proc
    const char *name;           // node-name prefix
    int name_offset;            // added to the line index in node names
    int major;                  // 0: allocated at registration
    int first_minor;
    unsigned int line_count;
    short type;                 // TTY_DRIVER_TYPE_*
    short subtype;
    ktermios initial_termios;   // settings a fresh line starts with
    unsigned long flags;        // TTY_DRIVER_*
    proc_dir_entry *proc_node;
    tty_driver *peer_driver;    // pty master and slave point at each other
    tty_struct **tty_table;     // the open tty of each line
    tty_port **port_table;      // the port of each line
    ktermios **saved_termios;   // per-line settings saved at the last release
    void *driver_private;
    const tty_operations *ops;
    list_head registry_link;
};

// A new driver of `lines` lines with reference count 1, or an error pointer
// (-EINVAL for 0 lines or a bare name with several, -ENOMEM).
[[nodiscard]] tty_driver *__tty_alloc_driver(unsigned int lines, module *owner, unsigned long flags);
#define tty_alloc_driver(lines, flags) __tty_alloc_driver(lines, nullptr, flags)
void tty_driver_kref_put(tty_driver *driver);
static inline tty_driver *tty_driver_kref_get(tty_driver *d)
{
    kref_get(&d->refcount);
    return d;
}
static inline void tty_set_operations(tty_driver *driver, const tty_operations *op) { driver->ops = op; }

// Claims the number region, adds the driver to the registry and (unless
// NODES_BY_DRIVER) registers a node for every line.
[[nodiscard]] int tty_register_driver(tty_driver *driver);
void tty_unregister_driver(tty_driver *driver);

// Finds the device number of a line by its name ("ttyAMA0"): 0, -EINVAL
// for a name without an index, -ENODEV when no driver has that line.
[[nodiscard]] int tty_dev_name_to_number(const char *name, dev_t *number);
