#pragma once
// Shared between the log readers (/dev/kmsg, syslog) and the log store.
#include "internal.h"

// devkmsg setting bits; 0 is the rate-limited default.
#define DEVKMSG_LOG_MASK_ON 1     // user messages always accepted
#define DEVKMSG_LOG_MASK_OFF 2    // user messages ignored, /dev/kmsg cannot be opened
#define DEVKMSG_LOG_MASK_LOCK 4   // set by the boot option; the sysctl cannot change it
#define DEVKMSG_STR_MAX_SIZE 10

// syslog(2) actions.
#define SYSLOG_ACTION_CLOSE 0
#define SYSLOG_ACTION_OPEN 1
#define SYSLOG_ACTION_READ 2
#define SYSLOG_ACTION_READ_ALL 3
#define SYSLOG_ACTION_READ_CLEAR 4
#define SYSLOG_ACTION_CLEAR 5
#define SYSLOG_ACTION_CONSOLE_OFF 6
#define SYSLOG_ACTION_CONSOLE_ON 7
#define SYSLOG_ACTION_CONSOLE_LEVEL 8
#define SYSLOG_ACTION_SIZE_UNREAD 9
#define SYSLOG_ACTION_SIZE_BUFFER 10

#define SYSLOG_FROM_READER 0
#define SYSLOG_FROM_PROC 1

// Size of the text buffer of a syslog read.
#define SYSLOG_TEXT_MAX PRINTK_MESSAGE_MAX
// Largest message accepted by a write to /dev/kmsg.
#define DEVKMSG_WRITE_MAX (LOG_LINE_MAX)

extern unsigned int devkmsg_log;
extern char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE];
extern int dmesg_restrict;

// The first record after the last clear. Written under syslog_lock, read
// locklessly (also by the dumpers, which may run with other CPUs stopped).
u64 latched_clear_seq(void);
void latched_clear_seq_write(u64 val);

// Parses "on", "off" or "ratelimit" at the start of str into devkmsg_log;
// returns the length of the word or -EINVAL.
int __control_devkmsg(const char *str);

// Parses an optional "<N>" prefix of a user message: sets level and facility
// (facility kept only if not 0) and returns the bytes to skip (0: no prefix).
size_t devkmsg_parse_prefix(const char *text, int *level, int *facility);

// Bytes a record takes as text: prefix per line, text, newline (kmsg_dump.cpp).
size_t record_print_text_size(const printk_info *info, unsigned int line_count, bool syslog, bool time);
// The oldest record from start_seq such that all records from it up to
// max_seq (~0: all) fit into size bytes when formatted (kmsg_dump.cpp).
u64 find_first_fitting_seq(u64 start_seq, u64 max_seq, size_t size, bool syslog, bool time);

// Where the log readers sleep until new records arrive.
extern struct wait_queue_head log_wait;

// Wakes the log readers from any context (deferred through irq_work).
void printk_user_queue_wakeup(void);

// The syslog reading position (kept by the log store; consoles start at it).
extern u64 syslog_seq;

struct wait_queue_head;
// Readers of the log sleep here until a new record arrives.
extern struct wait_queue_head log_wait;

// Checks whether the caller may perform a syslog action; -EPERM if not.
[[nodiscard]] int check_syslog_permissions(int type, int source);
// The syslog actions; source 0 = the system call, 1 = /proc/kmsg.
[[nodiscard]] int do_syslog(int type, char __user *buf, int len, int source);

struct file_operations;
// The operations of /dev/kmsg (the memory devices' minor 11).
extern const file_operations kmsg_fops;
