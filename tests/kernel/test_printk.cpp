// In-kernel cases of the log, taint letters, sys-off handlers and "reboot=".
#include <ovrel/ktest.h>
#include <ovrel/console.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/panic.h>
#include <ovrel/reboot.h>
#include <ovrel/string.h>

int reboot_setup(char *str);

KTEST(printk_stores_and_consoles_catch_up)
{
    pr_info("ktest: printk record\n");
    // every registered console printed everything stored so far
    KEXPECT(pr_flush(1000, false));
}

KTEST(taint_letters)
{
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
    enum reboot_mode saved_mode = reboot_mode, saved_panic = panic_reboot_mode;
    int saved_cpu = reboot_cpu, saved_default = reboot_default;

    char opt1[] = "w,s0";
    reboot_setup(opt1);
    KEXPECT(reboot_mode == REBOOT_WARM);
    KEXPECT(reboot_cpu == 0);
    KEXPECT(reboot_default == 0);
    char opt2[] = "panic_c";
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
    reboot_cpu = 0;
    reboot_setup(opt4);
    KEXPECT(reboot_cpu == 0);
    char opt5[] = "s0x100000000";
    reboot_cpu = -5; // marks "not set by the option"
    reboot_setup(opt5);
    KEXPECT(reboot_cpu == -5);

    reboot_mode = saved_mode;
    panic_reboot_mode = saved_panic;
    reboot_cpu = saved_cpu;
    reboot_default = saved_default;
}
