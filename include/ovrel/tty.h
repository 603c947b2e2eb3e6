#pragma once
// The open terminal (tty_struct) and the calls of the terminal core: open
// and release, reading and writing, hangup, job control, settings and the
// tty lock.
#include <ovrel/types.h>
#include <ovrel/kref.h>
#include <ovrel/list.h>
#include <ovrel/mutex.h>
#include <ovrel/rwsem.h>
#include <ovrel/spinlock.h>
#include <ovrel/wait.h>
#include <ovrel/workqueue.h>
#include <ovrel/ldsem.h>
#include <ovrel/termios.h>
#include <ovrel/tty_driver.h>
#include <ovrel/tty_ldisc.h>
#include <ovrel/tty_port.h>
#include <uapi/ovrel/ioctls.h>

struct device;
struct file;
struct file_operations;
struct inode;
struct pid;
struct fasync_struct;
struct task_struct;
struct kiocb;
struct iov_iter;

// State bits of tty_struct.flags.
#define TTY_INPUT_THROTTLED 0 // the discipline asked the driver to throttle
#define TTY_IO_ERROR 1        // reads and writes fail with -EIO
#define TTY_PEER_CLOSED 2     // the pty peer is closed
#define TTY_EXCLUSIVE 3       // new opens need administrator rights
#define TTY_WANT_WRITE_WAKEUP 5 // call the discipline's write_wakeup when room appears
#define TTY_LDISC_OPENED 11
#define TTY_SLAVE_LOCKED 16
#define TTY_UNSPLIT_WRITES 17 // writes are not split into 2 KB chunks
#define TTY_HUNG_UP 18
#define TTY_HANGING_UP 19
#define TTY_LDISC_SWITCHING 20 // a discipline change is pending: non-blocking I/O gets -EAGAIN
#define TTY_LDISC_STOPPED 22   // input processing stopped

// Pending flow-control change (safe throttling).
#define TTY_FLOW_CHANGE_NONE 0
#define TTY_FLOW_CHANGE_THROTTLE 1
#define TTY_FLOW_CHANGE_UNTHROTTLE 2

// Majors of the virtual terminals and of /dev/tty, /dev/console, /dev/ptmx.
#define TTY_MAJOR 4
#define TTYAUX_MAJOR 5

// Names of lines are at most this long (with the terminating zero).
#define TTY_NAME_LEN 64

// One open terminal line.
struct tty_struct {
    kref refcount;
    device *device; // the class device of the line, if any
    tty_driver *driver;
    const tty_operations *ops;
    int index;
    ld_semaphore ldisc_sem; // guards ldisc
    tty_ldisc *ldisc;
    struct mutex atomic_write_lock; // one writer at a time
    struct mutex legacy_mutex;      // the tty lock
    struct mutex throttle_mutex;
    rw_semaphore termios_rwsem; // guards termios and locked_termios
    struct mutex winsize_mutex;
    ktermios termios;
    ktermios locked_termios; // bits set here may not be changed
    char name[TTY_NAME_LEN];
    unsigned long flags; // TTY_* bits
    int count;           // opens: files plus in-kernel opens
    winsize window_size;
    spinlock flow_lock; // the two flow bits; interrupts off
    bool output_stopped;
    bool output_suspended;
    spinlock job_lock; // pgrp and session; interrupts off
    pid *pgrp;         // foreground process group (counted)
    pid *session;      // session whose controlling terminal this is (counted)
    u8 packet_status;
    bool packet_mode;
    int hardware_stopped;
    unsigned int input_room;
    int pending_flow_change; // TTY_FLOW_CHANGE_*
    tty_struct *peer;
    fasync_struct *async_list;
    wait_queue_head write_wait;
    wait_queue_head read_wait;
    work_struct hangup_item; // the hangup; reused for the final free
    void *ldisc_private;
    void *driver_private;
    spinlock open_files_lock;
    list_head open_files; // tty_file_record.list
    int port_closing;     // only flow-control characters are looked at
    u8 *write_bounce;
    int write_bounce_size;
    work_struct sak_item;
    tty_port *port;
};

// One per open terminal file; the file's private data.
struct tty_file_record {
    tty_struct *tty;
    file *file;
    list_head list;
};

// Default chunk of a write and the chunk with unsplit writes.
#define TTY_WRITE_CHUNK 2048
#define TTY_WRITE_CHUNK_UNSPLIT 65536
// Write room reported for drivers that give none.
#define TTY_DEFAULT_WRITE_ROOM 2048

// The lock serialising the driver registry, first opens and final releases.
extern struct mutex tty_mutex;
// Drivers, newest first.
extern list_head tty_drivers;

static inline tty_struct *tty_kref_get(tty_struct *tty)
{
    if (tty)
        kref_get(&tty->refcount);
    return tty;
}
// Drops a reference; the last one queues the final free.
void tty_kref_put(tty_struct *tty);

const char *tty_name(const tty_struct *tty);
const char *tty_driver_name(const tty_struct *tty);
dev_t tty_devnum(tty_struct *tty);
// The tty of a terminal file (null for a file without one).
tty_struct *file_tty(file *file);

// Device nodes of lines.
device *tty_register_device(tty_driver *driver, unsigned index, device *dev);
device *tty_register_device_attr(tty_driver *driver, unsigned index, device *device,
                                 void *drvdata, const attribute_group **attr_grp);
void tty_unregister_device(tty_driver *driver, unsigned index);

// Settings of lines (saved between opens).
void tty_init_termios(tty_struct *tty);
void tty_save_termios(tty_struct *tty);
[[nodiscard]] int tty_standard_install(tty_driver *driver, tty_struct *tty);
void tty_default_fops(file_operations *fops);

// Open, close and release.
int tty_open(inode *inode, file *filp);
int tty_release(inode *inode, file *filp);
[[nodiscard]] tty_struct *tty_init_dev(tty_driver *driver, int idx) __no_thread_safety_analysis;
tty_struct *tty_kopen_exclusive(dev_t device);
tty_struct *tty_kopen_shared(dev_t device);
void tty_kclose(tty_struct *tty);
void tty_release_struct(tty_struct *tty, int idx);
int check_tty_count(tty_struct *tty, const char *routine);

// Reading, writing and the other file operations.
ssize_t tty_read(kiocb *iocb, iov_iter *to);
ssize_t tty_write(kiocb *iocb, iov_iter *from);
ssize_t redirected_tty_write(kiocb *iocb, iov_iter *iter);
__poll_t tty_poll(file *filp, poll_table *wait);
long tty_ioctl(file *file, unsigned int cmd, unsigned long arg);
long tty_compat_ioctl(file *file, unsigned int cmd, unsigned long arg);
int tty_fasync(int fd, file *filp, int on);
[[nodiscard]] int tty_write_lock(tty_struct *tty, bool ndelay);
void tty_write_unlock(tty_struct *tty);
unsigned int tty_write_room(tty_struct *tty);
int tty_put_char(tty_struct *tty, u8 c);
void tty_write_message(tty_struct *tty, char *msg);
void tty_wakeup(tty_struct *tty);
int tty_send_xchar(tty_struct *tty, u8 ch);
void stop_tty(tty_struct *tty);
void start_tty(tty_struct *tty);
void __stop_tty(tty_struct *tty);
void __start_tty(tty_struct *tty);
int tty_do_resize(tty_struct *tty, winsize *ws);

// Hangup and the secure attention key.
void tty_hangup(tty_struct *tty);
void tty_vhangup(tty_struct *tty);
void tty_vhangup_self(void);
void tty_vhangup_session(tty_struct *tty);
bool tty_hung_up_p(file *filp);
void do_SAK(tty_struct *tty);
void __do_SAK(tty_struct *tty);

// Job control.
// The background-write check (SIGTTOU): 0, -EIO or -ERESTARTSYS.
[[nodiscard]] int tty_check_change(tty_struct *tty);
[[nodiscard]] int __tty_check_change(tty_struct *tty, int sig);
pid *tty_get_pgrp(tty_struct *tty);
tty_struct *get_current_tty(void);
void proc_clear_tty(task_struct *p);
void session_clear_tty(pid *session);
void disassociate_ctty(int on_exit);
void no_tty(void);
int tty_signal_session_leader(tty_struct *tty, int exit_session);
long tty_jobctrl_ioctl(tty_struct *tty, tty_struct *real_tty, file *file, unsigned int cmd,
                       unsigned long arg);
// Makes tty the caller's controlling terminal (tty lock held).
void tty_open_proc_set_tty(file *filp, tty_struct *tty);

// Settings, modes and flow (the mode ioctls).
int tty_set_termios(tty_struct *tty, ktermios *kt);
int tty_mode_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg);
int tty_perform_flush(tty_struct *tty, unsigned long arg);
void tty_wait_until_sent(tty_struct *tty, long timeout);
void tty_driver_flush_buffer(tty_struct *tty);
unsigned int tty_chars_in_buffer(tty_struct *tty);
void tty_unthrottle(tty_struct *tty);
bool tty_throttle_safe(tty_struct *tty);
bool tty_unthrottle_safe(tty_struct *tty);
void tty_encode_baud_rate(tty_struct *tty, unsigned int ibaud, unsigned int obaud);
static inline unsigned int tty_get_baud_rate(tty_struct *tty)
{
    return tty_termios_baud_rate(&tty->termios);
}

// The tty lock (legacy_mutex, held with a tty reference).
void tty_lock(tty_struct *tty) __no_thread_safety_analysis;
[[nodiscard]] int tty_lock_interruptible(tty_struct *tty) __no_thread_safety_analysis;
void tty_unlock(tty_struct *tty) __no_thread_safety_analysis;
void tty_lock_slave(tty_struct *tty) __no_thread_safety_analysis;
void tty_unlock_slave(tty_struct *tty) __no_thread_safety_analysis;

// Start-up: the "tty" class, and the /dev/tty and /dev/console nodes.
int tty_class_init(void);
int tty_init(void);
void console_sysfs_notify(void);

// Terminal flag tests.
#define I_IGNBRK(t) ((t)->termios.c_iflag & IGNBRK)
#define I_BRKINT(t) ((t)->termios.c_iflag & BRKINT)
#define I_IGNPAR(t) ((t)->termios.c_iflag & IGNPAR)
#define I_PARMRK(t) ((t)->termios.c_iflag & PARMRK)
#define I_INPCK(t) ((t)->termios.c_iflag & INPCK)
#define I_ISTRIP(t) ((t)->termios.c_iflag & ISTRIP)
#define I_INLCR(t) ((t)->termios.c_iflag & INLCR)
#define I_IGNCR(t) ((t)->termios.c_iflag & IGNCR)
#define I_ICRNL(t) ((t)->termios.c_iflag & ICRNL)
#define I_IUCLC(t) ((t)->termios.c_iflag & IUCLC)
#define I_IXON(t) ((t)->termios.c_iflag & IXON)
#define I_IXANY(t) ((t)->termios.c_iflag & IXANY)
#define I_IXOFF(t) ((t)->termios.c_iflag & IXOFF)
#define I_IMAXBEL(t) ((t)->termios.c_iflag & IMAXBEL)
#define I_IUTF8(t) ((t)->termios.c_iflag & IUTF8)
#define O_OPOST(t) ((t)->termios.c_oflag & OPOST)
#define O_OLCUC(t) ((t)->termios.c_oflag & OLCUC)
#define O_ONLCR(t) ((t)->termios.c_oflag & ONLCR)
#define O_OCRNL(t) ((t)->termios.c_oflag & OCRNL)
#define O_ONOCR(t) ((t)->termios.c_oflag & ONOCR)
#define O_ONLRET(t) ((t)->termios.c_oflag & ONLRET)
#define O_TABDLY(t) ((t)->termios.c_oflag & TABDLY)
#define C_BAUD(t) ((t)->termios.c_cflag & CBAUD)
#define C_CSIZE(t) ((t)->termios.c_cflag & CSIZE)
#define C_CSTOPB(t) ((t)->termios.c_cflag & CSTOPB)
#define C_CREAD(t) ((t)->termios.c_cflag & CREAD)
#define C_PARENB(t) ((t)->termios.c_cflag & PARENB)
#define C_PARODD(t) ((t)->termios.c_cflag & PARODD)
#define C_HUPCL(t) ((t)->termios.c_cflag & HUPCL)
#define C_CLOCAL(t) ((t)->termios.c_cflag & CLOCAL)
#define C_CRTSCTS(t) ((t)->termios.c_cflag & CRTSCTS)
#define C_CMSPAR(t) ((t)->termios.c_cflag & CMSPAR)
#define L_ISIG(t) ((t)->termios.c_lflag & ISIG)
#define L_ICANON(t) ((t)->termios.c_lflag & ICANON)
#define L_ECHO(t) ((t)->termios.c_lflag & ECHO)
#define L_ECHOE(t) ((t)->termios.c_lflag & ECHOE)
#define L_ECHOK(t) ((t)->termios.c_lflag & ECHOK)
#define L_ECHONL(t) ((t)->termios.c_lflag & ECHONL)
#define L_NOFLSH(t) ((t)->termios.c_lflag & NOFLSH)
#define L_TOSTOP(t) ((t)->termios.c_lflag & TOSTOP)
#define L_ECHOCTL(t) ((t)->termios.c_lflag & ECHOCTL)
#define L_ECHOPRT(t) ((t)->termios.c_lflag & ECHOPRT)
#define L_ECHOKE(t) ((t)->termios.c_lflag & ECHOKE)
#define L_IEXTEN(t) ((t)->termios.c_lflag & IEXTEN)
#define L_EXTPROC(t) ((t)->termios.c_lflag & EXTPROC)
#define INTR_CHAR(t) ((t)->termios.c_cc[VINTR])
#define QUIT_CHAR(t) ((t)->termios.c_cc[VQUIT])
#define ERASE_CHAR(t) ((t)->termios.c_cc[VERASE])
#define KILL_CHAR(t) ((t)->termios.c_cc[VKILL])
#define EOF_CHAR(t) ((t)->termios.c_cc[VEOF])
#define TIME_CHAR(t) ((t)->termios.c_cc[VTIME])
#define MIN_CHAR(t) ((t)->termios.c_cc[VMIN])
#define START_CHAR(t) ((t)->termios.c_cc[VSTART])
#define STOP_CHAR(t) ((t)->termios.c_cc[VSTOP])
#define SUSP_CHAR(t) ((t)->termios.c_cc[VSUSP])
#define EOL_CHAR(t) ((t)->termios.c_cc[VEOL])
#define REPRINT_CHAR(t) ((t)->termios.c_cc[VREPRINT])
#define WERASE_CHAR(t) ((t)->termios.c_cc[VWERASE])
#define LNEXT_CHAR(t) ((t)->termios.c_cc[VLNEXT])
#define EOL2_CHAR(t) ((t)->termios.c_cc[VEOL2])
