#pragma once
// Consoles: drivers that show kernel messages. A driver fills a `console`
// record and calls register_console(); the log code prints every stored record
// on each enabled console under the console lock (kernel/printk/console.cpp).
#include <ovrel/compiler.h>

struct tty_driver;

// Console flags.
#define CON_PRINTBUFFER 1 // print the log from the syslog reading position on registration
#define CON_CONSDEV 2     // preferred console behind /dev/console; always the list head
#define CON_ENABLED 4
#define CON_BOOT 8        // early console, replaced by the first real preferred console
#define CON_ANYTIME 16    // may print on a CPU that is not yet online
#define CON_BRL 32        // braille console: receives no kernel messages
#define CON_EXTENDED 64   // prints records in the /dev/kmsg format

// A registered console. The driver owns the record; the console list only
// links it through `next`. `write` is called with local interrupts disabled
// and the console lock held.
struct console {
    char name[16];
    void (*write)(struct console *con, const char *text, unsigned len);
    int (*read)(struct console *con, char *buf, unsigned len);
    struct tty_driver *(*device)(struct console *con, int *index);
    void (*unblank)(void);
    int (*setup)(struct console *con, char *options);
    int (*exit)(struct console *con);
    // 0 means that the preferred-console entry matches and needs no setup.
    int (*match)(struct console *con, char *name, int idx, char *options);
    short flags;
    short index; // -1: any index, chosen at registration
    int cflag;
    unsigned ispeed;
    unsigned ospeed;
    u64 seq;               // next record to print
    unsigned long dropped; // records lost since the last dropped-messages line
    void *data;
    struct console *next;
};

// Head of the console list (singly linked through `next`); walk it only
// with the console lock held.
extern struct console *console_drivers;
#define for_each_console(con) for (con = console_drivers; con != nullptr; con = con->next)

void register_console(struct console *con);
int unregister_console(struct console *con);
// Platform-default preferred console (device tree, ACPI, drivers).
int add_preferred_console(const char *name, int idx, char *options);

void console_lock(void);
int console_trylock(void);
void console_unlock(void);
int is_console_locked(void);

void console_unblank(void);
// mode: CONSOLE_FLUSH_PENDING prints what is pending, CONSOLE_REPLAY_ALL
// prints the whole log again.
enum con_flush_mode { CONSOLE_FLUSH_PENDING = 0, CONSOLE_REPLAY_ALL = 1 };
void console_flush_on_panic(enum con_flush_mode mode);
struct tty_driver *console_device(int *index);
void console_stop(struct console *con);
void console_start(struct console *con);
void suspend_console(void);
void resume_console(void);
void console_init(void);

// Waits up to timeout_ms (restarted on progress if asked) until every usable
// console printed the log; true when all was printed.
bool pr_flush(int timeout_ms, bool reset_on_progress);

extern bool console_suspend_enabled;
