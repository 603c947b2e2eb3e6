// In-kernel cases of the log, taint letters, sys-off handlers and "reboot=",
// and the test image's boot hooks of the panic scenarios.
#include "ktest_log.h"
#include <ovrel/ktest.h>
#include <ovrel/bug.h>
#include <ovrel/debug_locks.h>
#include <ovrel/init.h>
#include <ovrel/kstrtox.h>
#include <ovrel/sprintf.h>
#include <ovrel/console.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/panic.h>
#include <ovrel/reboot.h>
#include <ovrel/string.h>

// Exercises logging, taint reporting, sys-off registration and reboot option parsing in the
// running kernel, and adds boot parameters that raise warnings or register a dumper at late init.
// Tests that search the log take a mark first, so older messages cannot satisfy them. The reboot
// test restores the globals it changes, but taint bits set by other tests stay set, so the taint
// checks have to accept a kernel that is already tainted.
int reboot_setup(char *str);

KTEST(printk_stores_and_consoles_catch_up)
{
    pr_info("ktest: printk record\n");
    // every registered console printed everything stored so far
    KEXPECT(pr_flush(1000, false));
}

KTEST(taint_letters)
{
    // The position is the taint bit: index 0 is P and index 9 is W. The loop runs to
    // TAINT_FLAGS_COUNT, so a new flag needs its letter added to these 19.
    const char letters[] = "PFSRMBUDAWCIOELKXTN";
    for (int i = 0; i < TAINT_FLAGS_COUNT; i++)
        KEXPECT(taint_flags[i].c_true == letters[i]);
    KEXPECT(taint_flags[0].c_false == 'G');
    if (!get_taint())
        KEXPECT(strcmp(print_tainted(), "Not tainted") == 0);
    else
        KEXPECT(strncmp(print_tainted(), "Tainted: ", 9) == 0);
}

static int ktest_sys_off_cb(sys_off_data *data) { return NOTIFY_DONE; }

KTEST(sys_off_handler_priorities)
{
    sys_off_handler *a = register_sys_off_handler(SYS_OFF_MODE_RESTART_PREPARE, SYS_OFF_PRIO_HIGH,
                                                  ktest_sys_off_cb, nullptr);
    sys_off_handler *b = register_sys_off_handler(SYS_OFF_MODE_RESTART_PREPARE, SYS_OFF_PRIO_HIGH,
                                                  ktest_sys_off_cb, nullptr);
    sys_off_handler *c = register_sys_off_handler(SYS_OFF_MODE_RESTART_PREPARE, SYS_OFF_PRIO_DEFAULT,
                                                  ktest_sys_off_cb, nullptr);
    sys_off_handler *d = register_sys_off_handler(SYS_OFF_MODE_RESTART_PREPARE, SYS_OFF_PRIO_DEFAULT,
                                                  ktest_sys_off_cb, nullptr);
    sys_off_handler *e = register_sys_off_handler((sys_off_mode)7, 0, ktest_sys_off_cb, nullptr);
    KEXPECT(!IS_ERR(a));
    // At high priority a second handler for the same mode is refused, while two at default
    // priority coexist. This depends on a still being registered when b is tried.
    KEXPECT(PTR_ERR(b) == -EBUSY);
    KEXPECT(!IS_ERR(c) && !IS_ERR(d));
    KEXPECT(PTR_ERR(e) == -EINVAL);
    unregister_sys_off_handler(a);
    unregister_sys_off_handler(b); // error pointers are ignored
    unregister_sys_off_handler(c);
    unregister_sys_off_handler(d);
}

KTEST(reboot_option)
{
    // These are the live settings of the running kernel, so they are put back at the end.
    enum reboot_mode saved_mode = reboot_mode, saved_panic = panic_reboot_mode;
    int saved_cpu = reboot_cpu, saved_default = reboot_default;

    // Here "s0" picks CPU 0 and leaves the warm mode from "w" in place; the bare "s" further down
    // selects soft mode instead.
    char opt1[] = "w,s0";
    reboot_setup(opt1);
    KEXPECT(reboot_mode == REBOOT_WARM);
    KEXPECT(reboot_cpu == 0);
    KEXPECT(reboot_default == 0);
    char opt2[] = "panic_c";
    // Set to warm so that a "c" wrongly applied to the ordinary mode would show up as cold.
    reboot_mode = REBOOT_WARM;
    reboot_setup(opt2);
    KEXPECT(panic_reboot_mode == REBOOT_COLD);
    KEXPECT(reboot_mode == REBOOT_WARM);
    char opt3[] = "s";
    reboot_setup(opt3);
    KEXPECT(reboot_mode == REBOOT_SOFT);
    // CPU numbers at or beyond the possible CPUs leave the reboot CPU alone,
    // also those that do not fit an int
    char opt4[] = "s4294967295,smp18446744073709551615";
    // Cut to 32 bits, both numbers would become -1, so a remaining 0 shows that neither was
    // stored.
    reboot_cpu = 0;
    reboot_setup(opt4);
    KEXPECT(reboot_cpu == 0);
    char opt5[] = "s0x100000000";
    // 0x100000000 cut to 32 bits is 0, a valid CPU, so a starting value of 0 could not tell
    // refusal from truncation.
    reboot_cpu = -5; // marks "not set by the option"
    reboot_setup(opt5);
    KEXPECT(reboot_cpu == -5);

    reboot_mode = saved_mode;
    panic_reboot_mode = saved_panic;
    reboot_cpu = saved_cpu;
    reboot_default = saved_default;
}

// Set during boot by the console initcall, so the test only has to read it.
static bool ktest_con_initcall_ran;
static int __init ktest_con_initcall(void)
{
    ktest_con_initcall_ran = true;
    return 0;
}
console_initcall(ktest_con_initcall);

KTEST(console_init_runs_console_initcalls) { KEXPECT(ktest_con_initcall_ran); }

KTEST(taint_string_after_warning)
{
    unsigned int count = get_warn_count();
    u64 mark = ktest_log_mark();
    WARN(1, "ktest: a warning for the taint string\n");
    KEXPECT(test_taint(TAINT_WARN));
    KEXPECT(get_warn_count() == count + 1);
    char text[16];
    sprintf(text, "%u\n", count + 1);
    char shown[16] = {};
    KEXPECT(warn_count_show(shown) == (int)strlen(text) && !strcmp(shown, text));
    KEXPECT(ktest_log_has(mark, "ktest: a warning for the taint string"));
    KEXPECT(ktest_log_has(mark, "---[ end trace 0000000000000000 ]---"));
    if (get_taint() == 1UL << TAINT_WARN) {
        // Each flag has one column after the nine-character prefix: bit 9, W, lands at index 18,
        // and G stands in column 9 because bit 0 is clear.
        KEXPECT(!strcmp(print_tainted(), "Tainted: G        W         "));
    } else {
        // other tests tainted the kernel too: one letter per bit
        char want[32] = "Tainted: ";
        // The zero-filled rest of the array ends the string: 9 + 19 characters fit in 32.
        for (int i = 0; i < TAINT_FLAGS_COUNT; i++)
            want[9 + i] = test_taint(i) ? taint_flags[i].c_true : taint_flags[i].c_false;
        KEXPECT(!strcmp(print_tainted(), want));
    }
}

KTEST(taint_unreliable_for_lock_debugging)
{
    u64 mark = ktest_log_mark();
    // Lock debugging may already be off by now, and then the message must not appear.
    bool was_on = debug_locks;
    add_taint(TAINT_AUX, LOCKDEP_NOW_UNRELIABLE);
    KEXPECT(!debug_locks);
    KEXPECT(ktest_log_has(mark, "Disabling lock debugging due to kernel taint") == was_on);
    // only the first such taint reports it
    mark = ktest_log_mark();
    add_taint(TAINT_AUX, LOCKDEP_NOW_UNRELIABLE);
    KEXPECT(!ktest_log_has(mark, "Disabling lock debugging"));
}

// The once-only state belongs to the call site, so the test calls this one function repeatedly;
// separate pr_info_once lines would each print.
static void ktest_once_message(void) { pr_info_once("ktest: once-only message\n"); }

KTEST(clear_warn_once_rearms_once_only_messages)
{
    u64 mark = ktest_log_mark();
    ktest_once_message();
    ktest_once_message();
    // The mark advances by one per record, so two calls added a single message. Any other record
    // logged in between would break this equality.
    KEXPECT(ktest_log_mark() == mark + 1);
    KEXPECT(clear_warn_once_set(nullptr, 1) == 0);
    ktest_once_message();
    KEXPECT(ktest_log_mark() == mark + 2);
}

// ---- boot hooks of the panic scenarios (test image only) ----------------------
// "selftest_dumper" registers a log dumper that reports what it was called for;
// "selftest_warns=N" issues N warnings at late init with the warning limit
// "selftest_warn_limit=M".

static bool ktest_dumper_wanted;
static int ktest_warns;
static int __init ktest_dumper_setup(char *s)
{
    ktest_dumper_wanted = true;
    return 1;
}
__setup("selftest_dumper", ktest_dumper_setup);
static int __init ktest_warns_setup(char *s)
{
    // A malformed number counts as 0, which means no warnings. Base 0 also accepts hexadecimal and
    // octal.
    if (kstrtoint(s, 0, &ktest_warns))
        ktest_warns = 0;
    return 1;
}
__setup("selftest_warns=", ktest_warns_setup);
static int __init ktest_warn_limit_setup(char *s)
{
    // Writes the kernel's own limit while the command line is parsed, so it is in force before the
    // late initcall issues its warnings.
    if (kstrtouint(s, 0, &warn_limit))
        warn_limit = 0;
    return 1;
}
__setup("selftest_warn_limit=", ktest_warn_limit_setup);

static void ktest_dump(kmsg_dumper *dumper, kmsg_dump_reason reason)
{
    static char line[1024];
    kmsg_dump_iter iter;
    size_t len;
    bool found = false;
    kmsg_dump_rewind(&iter);
    // One byte is held back from the buffer size, so even a line of 1023 bytes leaves room for the
    // terminator written at line[len].
    while (kmsg_dump_get_line(&iter, false, line, sizeof(line) - 1, &len)) {
        line[len] = 0;
        // Either text counts, so the same dumper serves both panic and power-off runs.
        found |= strstr(line, "Kernel panic - not syncing") || strstr(line, "reboot: Power down");
    }
    pr_info("ktest: dumper called for %s, %s\n", kmsg_dump_reason_str(reason),
            found ? "its line is in the log" : "its line is missing");
}

// The highest max_reason lets the dumper be called for more than panics, such as a power-off.
static kmsg_dumper ktest_dumper = {.dump = ktest_dump, .max_reason = KMSG_DUMP_MAX};

static int __init ktest_boot_hooks(void)
{
    // Registered before the warnings are issued, so the dumper is already in place if one of them
    // reaches the limit and panics.
    if (ktest_dumper_wanted && kmsg_dump_register(&ktest_dumper))
        pr_err("ktest: dumper not registered\n");
    for (int i = 1; i <= ktest_warns; i++)
        WARN(1, "ktest: boot warning %d\n", i);
    return 0;
}
late_initcall(ktest_boot_hooks);
