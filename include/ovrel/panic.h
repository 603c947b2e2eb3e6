#pragma once
// Panic, taint and warnings (kernel/panic.cpp).
#include <ovrel/compiler.h>

__printf(1, 2) __noreturn __cold void panic(const char *fmt, ...);
extern int panic_timeout;
extern int panic_on_oops;
extern int panic_on_warn;
extern int oops_in_progress;

#define TAINT_PROPRIETARY_MODULE 0
#define TAINT_FORCED_MODULE 1
#define TAINT_CPU_OUT_OF_SPEC 2
#define TAINT_FORCED_RMMOD 3
#define TAINT_MACHINE_CHECK 4
#define TAINT_BAD_PAGE 5
#define TAINT_USER 6
#define TAINT_DIE 7
#define TAINT_OVERRIDDEN_ACPI_TABLE 8
#define TAINT_WARN 9
#define TAINT_CRAP 10
#define TAINT_FIRMWARE_WORKAROUND 11
#define TAINT_OOT_MODULE 12
#define TAINT_UNSIGNED_MODULE 13
#define TAINT_SOFTLOCKUP 14
#define TAINT_LIVEPATCH 15
#define TAINT_AUX 16
#define TAINT_RANDSTRUCT 17
#define TAINT_TEST 18
#define TAINT_FLAGS_COUNT 19

enum lockdep_ok { LOCKDEP_STILL_OK, LOCKDEP_NOW_UNRELIABLE };
void add_taint(unsigned flag, enum lockdep_ok lockdep_ok);
bool test_taint(unsigned flag);
unsigned long get_taint(void);
const char *print_tainted(void);

// ---- panic state and settings ----
#include <ovrel/atomic.h>
struct notifier_block;
struct atomic_notifier_head;
struct pt_regs;

#define PANIC_CPU_INVALID -1
// The CPU that owns the panic, -1 until one does.
extern atomic_t panic_cpu;
extern int panic_print;      // extra output on panic (PANIC_PRINT_* bits)
extern bool crash_kexec_post_notifiers;
extern unsigned long panic_on_taint;
extern bool panic_on_taint_nousertaint;
extern int pause_on_oops;
extern unsigned int warn_limit;
extern long (*panic_blink)(int state);
// Called with the panic message; atomic chain.
extern struct atomic_notifier_head panic_notifier_list;

#define PANIC_PRINT_TASK_INFO 0x00000001
#define PANIC_PRINT_MEM_INFO 0x00000002
#define PANIC_PRINT_TIMER_INFO 0x00000004
#define PANIC_PRINT_FTRACE_INFO 0x00000010
#define PANIC_PRINT_ALL_PRINTK_MSG 0x00000020

// Letters of the taint bits, for reports and module lists.
struct taint_flag {
    char c_true;  // the kernel is tainted with this bit
    char c_false; // not tainted
    bool module;  // also shown in a module's taint list
};
extern const struct taint_flag taint_flags[TAINT_FLAGS_COUNT];

// Claims the panic for this CPU and panics; another CPU already panicking
// parks this one; a nested call on the panicking CPU returns.
void nmi_panic(struct pt_regs *regs, const char *msg);
void oops_enter(void);
void oops_exit(void);
bool oops_may_print(void);
void check_panic_on_warn(const char *origin);
__printf(1, 2) void __warn_printk(const char *fmt, ...);
unsigned int get_warn_count(void);
// Text of /sys/kernel/warn_count ("%u\n"); answers its length.
int warn_count_show(char *buf);
// Re-arms every once-only warning and message (the "clear_warn_once" file).
int clear_warn_once_set(void *data, u64 val);
// yes: an oops starts printing (console code may break locks); no: it ended.
void bust_spinlocks(int yes);
