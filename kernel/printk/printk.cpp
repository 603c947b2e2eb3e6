// Message storage and the printk entry points.
//
// A message is formatted straight into a record of the log ring buffer
// (printk_ringbuffer.cpp); the caller then prints what is pending on the
// consoles if it can take the console lock (console.cpp), or leaves that to
// the current holder of the lock.
//
// Locking: storing is lockless; interrupts are off for the reserve-commit
// window and while the per-CPU recursion counter is raised. The printk CPU
// lock (for multi-line dumps) is independent of the console lock.
#define pr_fmt(fmt) "printk: " fmt
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "printk."

#include "internal.h"
#include "printk_user.h"
#include <asm/barrier.h>
#include <ovrel/cmdline.h>
#include <ovrel/console.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/irqflags.h>
#include <ovrel/kernel.h>
#include <ovrel/log2.h>
#include <ovrel/jiffies.h>
#include <ovrel/memblock.h>
#include <ovrel/moduleparam.h>
#include <ovrel/percpu.h>
#include <ovrel/ratelimit.h>
#include <ovrel/sched.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>

// ---- the log buffer ---------------------------------------------------------

#define LOG_ALIGN 8
#define CONFIG_LOG_BUF_SHIFT 17
#define __LOG_BUF_LEN (1U << CONFIG_LOG_BUF_SHIFT)
#define PRB_AVGBITS 5 // 32 text bytes per descriptor on average
#define LOG_CPU_MAX_BUF_SHIFT 12
#define PRINTK_MAX_RECURSION 3

static char __log_buf[__LOG_BUF_LEN] __aligned(LOG_ALIGN);
_DEFINE_PRINTKRB(printk_rb_static, CONFIG_LOG_BUF_SHIFT - PRB_AVGBITS, PRB_AVGBITS, &__log_buf[0]);
static printk_ringbuffer printk_rb_dynamic;

// The active ring: the static one from the first instruction, possibly
// replaced once by a larger one at boot.
printk_ringbuffer *prb = &printk_rb_static;

static char *log_buf = __log_buf;
static u32 log_buf_len = __LOG_BUF_LEN;
static unsigned long new_log_buf_len; // requested on the command line, 0 = none

// console level, default message level, minimum console level, default
// console level
int console_printk[4] = {7, 4, 1, 7};

bool printk_time = true;
module_param_named(time, printk_time, bool, 0644);
bool ignore_loglevel;
module_param(ignore_loglevel, bool, 0644);
bool console_no_auto_verbose; // an oops leaves the console level alone
module_param(console_no_auto_verbose, bool, 0644);
int suppress_printk;       // set by the panic code: nothing more is logged
int suppress_panic_printk; // non-panic CPUs stop logging during a panic
// FIXME: sysctl printk_delay and the "boot_delay" option need the timer.

// The syslog reading position, moved by the log readers (printk_user.cpp).
u64 syslog_seq;
u64 syslog_read_position(void) { return syslog_seq; }

char *log_buf_addr_get(void) { return log_buf; }
u32 log_buf_len_get(void) { return log_buf_len; }

// ---- per-CPU state ----------------------------------------------------------

#ifdef VMOVREL_HOST
// Host threads stand in for CPUs, but threads that never chose a CPU share
// one copy of the per-CPU data; thread-local counters keep them apart.
#define PRINTK_CPU_VAR(type, name) static thread_local type name
#define printk_this_cpu(name) (&name)
#else
#define PRINTK_CPU_VAR(type, name) static DEFINE_PER_CPU(type, name)
#define printk_this_cpu(name) this_cpu_ptr(&name)
#endif

// Until setup_log_buf() runs late, per-CPU data may not be set up.
static bool __printk_percpu_data_ready;
PRINTK_CPU_VAR(u8, printk_count);
static u8 printk_count_early;
PRINTK_CPU_VAR(int, printk_context); // printk-safe nesting

void __printk_safe_enter(void) { (*printk_this_cpu(printk_context))++; }
void __printk_safe_exit(void) { (*printk_this_cpu(printk_context))--; }

// FIXME: NMI context (and its own recursion counter) comes with pseudo-NMIs.
static u8 *__printk_recursion_counter(void)
{
    if (__printk_percpu_data_ready)
        return printk_this_cpu(printk_count);
    return &printk_count_early;
}

static bool printk_enter_irqsave(u8 **counter, unsigned long *flags)
{
    local_irq_save(*flags);
    *counter = __printk_recursion_counter();
    if (**counter > PRINTK_MAX_RECURSION) {
        local_irq_restore(*flags);
        return false;
    }
    (**counter)++;
    return true;
}

static void printk_exit_irqrestore(u8 *counter, unsigned long flags)
{
    (*counter)--;
    local_irq_restore(flags);
}

// The task id in task context, 0x80000000 + CPU otherwise.
static u32 printk_caller_id(void)
{
    if (in_interrupt_context())
        return 0x80000000 + raw_smp_processor_id();
    return (u32)current->pid;
}

// ---- panic interplay --------------------------------------------------------

// Panic state read by the log code; the panic code (kernel/panic.cpp) sets
// it. Defined here so that the log code stands on its own.
atomic_t panic_cpu = ATOMIC_INIT(PANIC_CPU_INVALID);
int oops_in_progress;

bool panic_in_progress(void)
{
    return unlikely(atomic_read(&panic_cpu) != PANIC_CPU_INVALID);
}

bool other_cpu_in_panic(void)
{
    if (!panic_in_progress())
        return false;
    return atomic_read(&panic_cpu) != raw_smp_processor_id();
}

// ---- storing ----------------------------------------------------------------

static int printk_get_level(const char *text)
{
    if (text[0] == KERN_SOH_ASCII && text[1]) {
        switch (text[1]) {
        case '0' ... '7':
        case 'c':
            return text[1];
        }
    }
    return 0;
}

// Length of the level and continuation markers at the start of text; the
// first level marker sets *level (if still the default), 'c' sets LOG_CONT.
u16 printk_parse_prefix(const char *text, int *level, u8 *flags)
{
    u16 prefix_len = 0;
    int kern_level;

    while (*text) {
        kern_level = printk_get_level(text);
        if (!kern_level)
            break;
        switch (kern_level) {
        case '0' ... '7':
            if (level && *level == LOGLEVEL_DEFAULT)
                *level = kern_level - '0';
            break;
        case 'c':
            if (flags)
                *flags |= LOG_CONT;
        }
        prefix_len += 2;
        text += 2;
    }
    return prefix_len;
}

#ifdef VMOVREL_HOST
// Host tests read back what was logged, as it is stored.
void (*printk_host_capture)(const char *text, size_t len, bool newline);
#endif

__printf(5, 0) static u16 printk_sprint(char *text, u16 size, int facility, u8 *flags,
                                        const char *fmt, va_list args)
{
    u16 text_len = vscnprintf(text, size, fmt, args);

    if (text_len && text[text_len - 1] == '\n') {
        text_len--;
        *flags |= LOG_NEWLINE;
    }
    // Markers are interpreted only in kernel messages.
    if (facility == 0) {
        u16 prefix_len = printk_parse_prefix(text, nullptr, nullptr);
        if (prefix_len) {
            text_len -= prefix_len;
            memmove(text, text + prefix_len, text_len);
        }
    }
    // FIXME: trace event "console" once tracing exists.
#ifdef VMOVREL_HOST
    if (printk_host_capture)
        printk_host_capture(text, text_len, *flags & LOG_NEWLINE);
#endif
    return text_len;
}

static const char trunc_msg[] = "<truncated>";

static void truncate_msg(u16 *text_len, u16 *trunc_msg_len)
{
    u32 max_text_len = log_buf_len / 4;
    if (*text_len > max_text_len)
        *text_len = max_text_len;
    *trunc_msg_len = sizeof(trunc_msg) - 1;
    if (*text_len >= *trunc_msg_len)
        *text_len -= *trunc_msg_len;
    else
        *trunc_msg_len = 0;
}

int vprintk_store(int facility, int level, const dev_printk_info *dev_info, const char *fmt,
                  va_list args)
{
    prb_reserved_entry e;
    printk_record r;
    u16 trunc_msg_len = 0;
    char prefix_buf[8];
    u8 *recursion_ptr;
    u16 reserve_size;
    unsigned long irqflags;
    u8 flags = 0;
    u16 text_len;
    int ret = 0;
    u64 ts_nsec;
    va_list args2;

    if (!printk_enter_irqsave(&recursion_ptr, &irqflags))
        return 0;

    // Taken first so that the time stamp is close to the event.
    ts_nsec = local_clock();
    u32 caller_id = printk_caller_id();

    // Measure first, so that exactly one reservation is made.
    va_copy(args2, args);
    int measured = vsnprintf(prefix_buf, sizeof(prefix_buf), fmt, args2);
    va_end(args2);
    reserve_size = (u16)min<int>(measured + 1, LOG_LINE_MAX);

    if (facility == 0)
        printk_parse_prefix(prefix_buf, &level, &flags);
    if (level == LOGLEVEL_DEFAULT)
        level = default_message_loglevel;
    if (dev_info)
        flags |= LOG_NEWLINE;

    if (flags & LOG_CONT) {
        prb_rec_init_wr(&r, reserve_size);
        if (prb_reserve_in_last(&e, prb, &r, caller_id, LOG_LINE_MAX)) {
            text_len = printk_sprint(&r.text_buf[r.info->text_len], reserve_size, facility, &flags,
                                     fmt, args);
            r.info->text_len += text_len;
            if (flags & LOG_NEWLINE) {
                r.info->flags |= LOG_NEWLINE;
                prb_final_commit(&e);
            } else {
                prb_commit(&e);
            }
            ret = text_len;
            goto out;
        }
    }

    prb_rec_init_wr(&r, reserve_size);
    if (!prb_reserve(&e, prb, &r)) {
        // Try once more with a shorter text and a marker saying so.
        truncate_msg(&reserve_size, &trunc_msg_len);
        prb_rec_init_wr(&r, reserve_size + trunc_msg_len);
        if (!prb_reserve(&e, prb, &r))
            goto out;
    }

    text_len = printk_sprint(&r.text_buf[0], reserve_size, facility, &flags, fmt, args);
    if (trunc_msg_len)
        memcpy(&r.text_buf[text_len], trunc_msg, trunc_msg_len);
    r.info->text_len = text_len + trunc_msg_len;
    r.info->facility = facility;
    r.info->level = level & 7;
    r.info->flags = flags & 0x1f;
    r.info->ts_nsec = ts_nsec;
    r.info->caller_id = caller_id;
    if (dev_info)
        memcpy(&r.info->dev_info, dev_info, sizeof(r.info->dev_info));

    // A record without newline stays open for continuation.
    if (flags & LOG_NEWLINE)
        prb_final_commit(&e);
    else
        prb_commit(&e);
    ret = text_len + trunc_msg_len;
out:
    printk_exit_irqrestore(recursion_ptr, irqflags);
    return ret;
}

int vprintk_emit(int facility, int level, const dev_printk_info *dev_info, const char *fmt,
                 va_list args)
{
    bool in_sched = false;

    if (unlikely(suppress_printk))
        return 0;
    if (unlikely(suppress_panic_printk) && other_cpu_in_panic())
        return 0;
    if (level == LOGLEVEL_SCHED) {
        level = LOGLEVEL_DEFAULT;
        in_sched = true;
    }

    int printed_len = vprintk_store(facility, level, dev_info, fmt, args);

    if (!in_sched) {
        // Print what is pending if the console lock can be had (or taken
        // over from the CPU printing now).
        if (console_trylock_spinning())
            console_unlock();
        wake_up_klogd();
    } else {
        defer_console_output();
    }
    return printed_len;
}

int vprintk_default(const char *fmt, va_list args)
{
    return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, fmt, args);
}

int vprintk_deferred(const char *fmt, va_list args)
{
    return vprintk_emit(0, LOGLEVEL_SCHED, nullptr, fmt, args);
}

int vprintk(const char *fmt, va_list args)
{
    // Inside a printk-safe section (console drivers, the console lock
    // itself) printing now could deadlock: store and defer.
    if (*printk_this_cpu(printk_context))
        return vprintk_deferred(fmt, args);
    return vprintk_default(fmt, args);
}

int _printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk(fmt, args);
    va_end(args);
    return r;
}

int _printk_deferred(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk_deferred(fmt, args);
    va_end(args);
    return r;
}

// ---- wake-ups and deferred output -----------------------------------------

#define PRINTK_PENDING_WAKEUP 0x01
#define PRINTK_PENDING_OUTPUT 0x02

// FIXME: deferred console output is to be printed from the irq_work too;
// until then it is printed by the next caller that takes the console lock.
// Log readers are woken through irq_work (printk_user.cpp).
static void __wake_up_klogd(int val)
{
    if (!__printk_percpu_data_ready)
        return;
    smp_mb();
#ifndef VMOVREL_HOST
    if (val & PRINTK_PENDING_WAKEUP)
        printk_user_queue_wakeup();
#else
    (void)val;
#endif
}

void wake_up_klogd(void) { __wake_up_klogd(PRINTK_PENDING_WAKEUP); }
void defer_console_output(void) { __wake_up_klogd(PRINTK_PENDING_WAKEUP | PRINTK_PENDING_OUTPUT); }
void printk_trigger_flush(void) { defer_console_output(); }

// The global printk rate limit (sysctls printk_ratelimit and
// printk_ratelimit_burst).
DEFINE_RATELIMIT_STATE(printk_ratelimit_state, 5 * HZ, 10);

int __printk_ratelimit(const char *func) { return ___ratelimit(&printk_ratelimit_state, func); }

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
    unsigned long elapsed = jiffies - *caller_jiffies;

    if (*caller_jiffies && elapsed <= msecs_to_jiffies(interval_msecs))
        return false;
    *caller_jiffies = jiffies;
    return true;
}

void console_verbose(void)
{
    if (console_loglevel && !console_no_auto_verbose)
        console_loglevel = 15; // every message reaches the consoles
}

// ---- the printk CPU lock ----------------------------------------------------

static atomic_t printk_cpu_sync_owner = ATOMIC_INIT(-1);
static atomic_t printk_cpu_sync_nested = ATOMIC_INIT(0);

// Caller has interrupts disabled.
int __printk_cpu_sync_try_get(void)
{
    int cpu = raw_smp_processor_id();
    int old = -1;

    if (__atomic_compare_exchange_n(&printk_cpu_sync_owner.counter, &old, cpu, false,
                                    __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return 1;
    if (old == cpu) {
        atomic_inc(&printk_cpu_sync_nested);
        return 1;
    }
    return 0;
}

void __printk_cpu_sync_wait(void)
{
    while (atomic_read(&printk_cpu_sync_owner) != -1)
        cpu_relax();
}

void __printk_cpu_sync_put(void)
{
    if (atomic_read(&printk_cpu_sync_nested)) {
        atomic_dec(&printk_cpu_sync_nested);
        return;
    }
    atomic_set_release(&printk_cpu_sync_owner, -1);
}

// ---- record formats -----------------------------------------------------------

static size_t print_syslog(unsigned int level, char *buf)
{
    return sprintf(buf, "<%u>", level);
}

static size_t print_time(u64 ts, char *buf)
{
    unsigned long rem_nsec = ts % 1000000000ULL;
    return sprintf(buf, "[%5lu.%06lu]", (unsigned long)(ts / 1000000000ULL), rem_nsec / 1000);
}

size_t info_print_prefix(const printk_info *info, bool syslog, bool time, char *buf)
{
    size_t len = 0;

    if (syslog)
        len = print_syslog((info->facility << 3) | info->level, buf);
    if (time)
        len += print_time(info->ts_nsec, buf + len);
    if (len)
        buf[len++] = ' ';
    buf[len] = '\0';
    return len;
}

// Formats the record's text in place: every line gets the prefix, and the
// record gets its newline back. Lines that do not fit are cut; a cut last
// line without its newline is dropped.
size_t record_print_text(printk_record *r, bool syslog, bool time)
{
    size_t text_len = r->info->text_len;
    size_t buf_size = r->text_buf_size;
    char *text = r->text_buf;
    char prefix[PRINTK_PREFIX_MAX];
    bool truncated = false;
    size_t prefix_len, line_len, len = 0;
    char *next;

    if (text_len > buf_size)
        text_len = buf_size;
    prefix_len = info_print_prefix(r->info, syslog, time, prefix);

    for (;;) {
        next = (char *)memchr(text, '\n', text_len);
        if (next)
            line_len = next - text;
        else {
            if (truncated) // a cut last line without newline is dropped
                break;
            line_len = text_len;
        }

        // prefix + line + newline + terminator must fit
        if (len + prefix_len + text_len + 1 + 1 > buf_size) {
            // Not even this line fits.
            if (len + prefix_len + line_len + 1 + 1 > buf_size)
                break;
            text_len = buf_size - len - prefix_len - 1 - 1;
            truncated = true;
        }

        memmove(text + prefix_len, text, text_len);
        memcpy(text, prefix, prefix_len);
        len += prefix_len + line_len + 1;
        if (text_len == line_len) {
            // The last line: add the trailing newline (it was dropped when
            // the record was stored).
            text[prefix_len + line_len] = '\n';
            break;
        }
        text += prefix_len + line_len + 1;
        text_len -= line_len + 1;
    }

    if (buf_size > 0)
        r->text_buf[len] = 0;
    return len;
}

size_t info_print_ext_header(char *buf, size_t size, const printk_info *info)
{
    u64 ts_usec = info->ts_nsec / 1000;
    return scnprintf(buf, size, "%u,%llu,%llu,%c%s;", (info->facility << 3) | info->level,
                     (unsigned long long)info->seq, (unsigned long long)ts_usec,
                     info->flags & LOG_CONT ? 'c' : '-', "");
}

static size_t append_char(char **pp, char *e, char c)
{
    if (*pp < e)
        *(*pp)++ = c;
    return 1;
}

static size_t msg_add_ext_text(char *buf, size_t size, const char *text, size_t text_len,
                               unsigned char endc)
{
    char *p = buf, *e = buf + size;

    for (size_t i = 0; i < text_len; i++) {
        unsigned char c = text[i];
        if (c < ' ' || c >= 127 || c == '\\')
            p += scnprintf(p, e - p, "\\x%02x", c);
        else
            append_char(&p, e, c);
    }
    append_char(&p, e, endc);
    return p - buf;
}

static size_t msg_add_dict_text(char *buf, size_t size, const char *key, const char *val)
{
    size_t val_len = strlen(val);
    if (!val_len)
        return 0;
    size_t len = msg_add_ext_text(buf, size, "", 0, ' '); // dict prefix
    len += msg_add_ext_text(buf + len, size - len, key, strlen(key), '=');
    len += msg_add_ext_text(buf + len, size - len, val, val_len, '\n');
    return len;
}

size_t msg_print_ext_body(char *buf, size_t size, const char *text, size_t text_len,
                          const dev_printk_info *dev_info)
{
    size_t len = msg_add_ext_text(buf, size, text, text_len, '\n');
    if (!dev_info)
        goto out;
    len += msg_add_dict_text(buf + len, size - len, "SUBSYSTEM", dev_info->subsystem);
    len += msg_add_dict_text(buf + len, size - len, "DEVICE", dev_info->device);
out:
    return len;
}

// ---- boot options and the boot-time buffer ----------------------------------------

// Records a larger buffer size (rounded up to a power of two) for
// setup_log_buf.
void log_buf_len_update(u64 size)
{
    if (size > (u64)1 << 31) {
        pr_err("log_buf over 2G is not supported.\n");
        size = (u64)1 << 31;
    }
    if (size)
        size = roundup_pow_of_two(size);
    if (size > log_buf_len)
        new_log_buf_len = (unsigned long)size;
}

unsigned long log_buf_len_requested(void) { return new_log_buf_len; }

static int __init log_buf_len_setup(char *str)
{
    if (!str)
        return -EINVAL;
    log_buf_len_update(memparse(str, &str));
    return 0;
}
early_param("log_buf_len", log_buf_len_setup);

static int __init ignore_loglevel_setup(char *str)
{
    ignore_loglevel = true;
    pr_info("debug: ignoring loglevel setting.\n");
    return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

static void __init log_buf_add_cpu(void)
{
    unsigned int possible_cpus = nr_cpu_ids; // FIXME: the possible-CPU mask
    if (possible_cpus == 1)
        return;
    unsigned int cpu_extra = (possible_cpus - 1) * (1U << LOG_CPU_MAX_BUF_SHIFT);
    if (cpu_extra <= __LOG_BUF_LEN / 2)
        return;
    pr_info("log_buf_len individual max cpu contribution: %d bytes\n", 1 << LOG_CPU_MAX_BUF_SHIFT);
    pr_info("log_buf_len total cpu_extra contributions: %d bytes\n", cpu_extra);
    pr_info("log_buf_len min size: %d bytes\n", __LOG_BUF_LEN);
    log_buf_len_update(cpu_extra + __LOG_BUF_LEN);
}

// Copies one record into the dynamic ring; answers the text space it used
// in the static ring (0 when it could not be copied).
static unsigned int __init add_to_rb(printk_ringbuffer *rb, printk_record *r)
{
    prb_reserved_entry e;
    printk_record dest_r;

    prb_rec_init_wr(&dest_r, r->info->text_len);
    if (!prb_reserve(&e, rb, &dest_r))
        return 0;
    if (r->info->text_len)
        memcpy(&dest_r.text_buf[0], &r->text_buf[0], r->info->text_len);
    dest_r.info->text_len = r->info->text_len;
    dest_r.info->facility = r->info->facility;
    dest_r.info->level = r->info->level;
    dest_r.info->flags = r->info->flags;
    dest_r.info->ts_nsec = r->info->ts_nsec;
    dest_r.info->caller_id = r->info->caller_id;
    memcpy(&dest_r.info->dev_info, &r->info->dev_info, sizeof(dest_r.info->dev_info));
    prb_final_commit(&e);
    return prb_record_text_space(&e);
}

static char setup_text_buf[LOG_LINE_MAX] __initdata;

void __init setup_log_buf(int early)
{
    printk_info *new_infos;
    unsigned int new_descs_count;
    prb_desc *new_descs;
    printk_info info;
    printk_record r;
    unsigned int text_size;
    size_t new_descs_size, new_infos_size;
    unsigned long flags;
    char *new_log_buf;
    unsigned int free;
    u64 seq;

    if (!early)
        __printk_percpu_data_ready = true;
    // The buffer is switched once only.
    if (log_buf != __log_buf)
        return;
    if (!early && !new_log_buf_len)
        log_buf_add_cpu();
    if (!new_log_buf_len)
        return;

    new_descs_count = new_log_buf_len >> PRB_AVGBITS;
    if (new_descs_count == 0) {
        pr_err("new_log_buf_len: %lu too small\n", new_log_buf_len);
        return;
    }
    new_log_buf = (char *)memblock_alloc(new_log_buf_len, LOG_ALIGN);
    if (unlikely(!new_log_buf)) {
        pr_err("log_buf_len: %lu text bytes not available\n", new_log_buf_len);
        return;
    }
    new_descs_size = new_descs_count * sizeof(prb_desc);
    new_descs = (prb_desc *)memblock_alloc(new_descs_size, LOG_ALIGN);
    if (unlikely(!new_descs)) {
        pr_err("log_buf_len: %zu desc bytes not available\n", new_descs_size);
        goto err_free_log_buf;
    }
    new_infos_size = new_descs_count * sizeof(printk_info);
    new_infos = (printk_info *)memblock_alloc(new_infos_size, LOG_ALIGN);
    if (unlikely(!new_infos)) {
        pr_err("log_buf_len: %zu info bytes not available\n", new_infos_size);
        goto err_free_descs;
    }

    prb_rec_init_rd(&r, &info, &setup_text_buf[0], sizeof(setup_text_buf));
    prb_init(&printk_rb_dynamic, new_log_buf, ilog2(new_log_buf_len), new_descs,
             ilog2(new_descs_count), new_infos);

    local_irq_save(flags);
    log_buf_len = new_log_buf_len;
    log_buf = new_log_buf;
    new_log_buf_len = 0;

    free = __LOG_BUF_LEN;
    prb_for_each_record(0, &printk_rb_static, seq, &r) {
        text_size = add_to_rb(&printk_rb_dynamic, &r);
        if (text_size > free)
            free = 0;
        else
            free -= text_size;
    }
    prb = &printk_rb_dynamic;
    local_irq_restore(flags);

    // Records stored meanwhile (from contexts that ignore the interrupt
    // mask) are copied as well.
    prb_for_each_record(seq, &printk_rb_static, seq, &r) {
        text_size = add_to_rb(&printk_rb_dynamic, &r);
        if (text_size > free)
            free = 0;
        else
            free -= text_size;
    }
    if (seq != prb_next_seq(&printk_rb_static)) {
        pr_err("dropped %llu messages\n",
               (unsigned long long)(prb_next_seq(&printk_rb_static) - seq));
    }
    pr_info("log_buf_len: %u bytes\n", log_buf_len);
    pr_info("early log buf free: %u(%u%%)\n", free, (free * 100) / __LOG_BUF_LEN);
    return;

err_free_descs:
    memblock_free(new_descs, new_descs_size);
err_free_log_buf:
    memblock_free(new_log_buf, new_log_buf_len);
}
