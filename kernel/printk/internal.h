#pragma once
// Shared between the log store (printk.cpp) and console output (console.cpp).
#include <ovrel/printk_ringbuffer.h>
#include <ovrel/atomic.h>
#include <ovrel/panic.h>

// Services of other subsystems the log code calls. FIXME: they move to the
// headers of their subsystems (clock, interrupt context, sleeping) when
// those land.
#include <ovrel/sched/clock.h>
bool in_interrupt_context(void);       // hard interrupt, softirq or NMI
void msleep(unsigned int msecs);       // sleep (console flushing with time-out)

extern printk_ringbuffer *prb;
extern bool printk_time;
extern bool ignore_loglevel;
extern bool console_no_auto_verbose;
extern int suppress_printk;
extern int suppress_panic_printk;

// The text formats of a record (also used by the log readers).
#define PRINTK_PREFIX_MAX 48
#define PRINTK_MESSAGE_MAX 1024 // console text buffer
#define CONSOLE_EXT_LOG_MAX 8192
#define DROPPED_TEXT_MAX 64
#define LOG_LINE_MAX (PRINTK_MESSAGE_MAX - 32) // text + terminating zero

size_t info_print_prefix(const printk_info *info, bool syslog, bool time, char *buf);
size_t record_print_text(printk_record *r, bool syslog, bool time);
size_t info_print_ext_header(char *buf, size_t size, const printk_info *info);
size_t msg_print_ext_body(char *buf, size_t size, const char *text, size_t text_len,
                          const dev_printk_info *dev_info);

bool panic_in_progress(void);
bool other_cpu_in_panic(void);

// Console lock taken by vprintk_emit: a trylock that may take the lock over
// from the current printer (console.cpp).
int console_trylock_spinning(void);
// Whether syslog-style "<N>" prefixes go to consoles ("console_msg_format=").
extern bool console_msg_format_syslog;
// First record that the log readers have not consumed (syslog position).
u64 syslog_read_position(void);

void __printk_safe_enter(void);
void __printk_safe_exit(void);
#define printk_safe_enter_irqsave(flags) do { local_irq_save(flags); __printk_safe_enter(); } while (0)
#define printk_safe_exit_irqrestore(flags) do { __printk_safe_exit(); local_irq_restore(flags); } while (0)

// Parameter "printk.always_kmsg_dump": dumpers without a limit get every reason.
extern bool always_kmsg_dump;

// CPU hot-plug callback of the states "printk:dead" and "printk:online".
int console_cpu_notify(unsigned int cpu);

// "console=" handler (exposed for tests).
int console_setup(char *str);
