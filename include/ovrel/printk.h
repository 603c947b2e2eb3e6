#pragma once
// Kernel log entry points. A message may start with level markers: the byte
// 0x01 followed by '0'-'7' (level) or 'c' (continuation of the previous line).
#include <ovrel/compiler.h>

#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT KERN_SOH "c"

#define LOGLEVEL_SCHED -2
#define LOGLEVEL_DEFAULT -1
#define LOGLEVEL_EMERG 0
#define LOGLEVEL_ALERT 1
#define LOGLEVEL_CRIT 2
#define LOGLEVEL_ERR 3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_NOTICE 5
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7

struct dev_printk_info;

__printf(1, 2) int _printk(const char *fmt, ...);
__printf(1, 2) int _printk_deferred(const char *fmt, ...);
int vprintk(const char *fmt, va_list args);
int vprintk_emit(int facility, int level, const dev_printk_info *dev_info, const char *fmt,
                 va_list args);
#define printk(fmt, ...) _printk(fmt, ##__VA_ARGS__)
#define printk_deferred(fmt, ...) _printk_deferred(fmt, ##__VA_ARGS__)

// Each file may define pr_fmt before including this header to prefix its
// messages ("psci: ", "CPU features: ", ...).
#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif
#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
// Debug messages are switched per site by dynamic debug; until that exists
// they are stored at debug level (below the default console level).
#define pr_debug(fmt, ...) printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn_once(fmt, ...) \
    do { static bool __done __data_once; if (!__done) { __done = true; pr_warn(fmt, ##__VA_ARGS__); } } while (0)
#define pr_info_once(fmt, ...) \
    do { static bool __done __data_once; if (!__done) { __done = true; pr_info(fmt, ##__VA_ARGS__); } } while (0)
#define pr_err_once(fmt, ...) \
    do { static bool __done __data_once; if (!__done) { __done = true; pr_err(fmt, ##__VA_ARGS__); } } while (0)

extern int console_printk[4];
#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
void console_verbose(void);

// The global printk rate limit (5 s windows of 10 messages); suppressed
// counts are reported under func.
int __printk_ratelimit(const char *func);
#define printk_ratelimit() __printk_ratelimit(__func__)
// True (and *caller_jiffies set to now) when *caller_jiffies is 0 or more
// than interval_msecs have passed since it.
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);

// Storing and printing stages of vprintk_emit, and the contexts that must
// not print directly (scheduler, printk-safe sections) defer console output.
int vprintk_store(int facility, int level, const dev_printk_info *dev_info, const char *fmt,
                  va_list args);
int vprintk_default(const char *fmt, va_list args);
int vprintk_deferred(const char *fmt, va_list args);
// Length of the level/continuation markers at the start of text.
u16 printk_parse_prefix(const char *text, int *level, u8 *flags);
void wake_up_klogd(void);
void defer_console_output(void);
void printk_trigger_flush(void);

// Serialises multi-line dumps (stack traces) across CPUs; recursive on one
// CPU. Callers keep interrupts disabled while they hold it.
int __printk_cpu_sync_try_get(void);
void __printk_cpu_sync_wait(void);
void __printk_cpu_sync_put(void);

// The calling CPU's identification line and call trace, at a log level
// (dump_stack: the default one).
void dump_stack_lvl(const char *log_lvl);
void dump_stack(void);

char *log_buf_addr_get(void);
u32 log_buf_len_get(void);
// Boot-time enlargement of the log buffer ("log_buf_len="): called early by
// the architecture and again (late) by the generic start-up code.
void setup_log_buf(int early);
void log_buf_len_update(u64 size);
unsigned long log_buf_len_requested(void);

// Set by the panic code: nothing more is logged.
extern int suppress_printk;
