// The start-up sequence of the kernel proper, the boot parameters of the
// start-up code, the init calls and the first user process.
//
// start_kernel brings the subsystems up in a fixed order; each later step
// relies on what the earlier ones made available. Steps whose subsystem does
// not exist yet are absent from the sequence; the order below is kept so
// that each one slots into its place when it arrives.
#define pr_fmt(fmt) fmt
#include <ovrel/rmap.h>
#include <ovrel/init.h>
#include <ovrel/vmstat.h>
#include <ovrel/percpu.h>
#include <ovrel/async.h>
#include <ovrel/mm.h>
#include <ovrel/preempt.h>
#include <asm/memory.h>
#include <ovrel/stackdepot.h>
#include <ovrel/kernel.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/panic.h>
#include <ovrel/bug.h>
#include <ovrel/console.h>
#include <ovrel/moduleparam.h>
#include <ovrel/memblock.h>
#include <ovrel/random.h>
#include <ovrel/sched.h>
#include <ovrel/utsname.h>
#include <ovrel/cred.h>
#include <ovrel/resource.h>
#include <ovrel/signal.h>
#include <ovrel/list.h>
#include <ovrel/kstrtox.h>
#include <ovrel/cmdline.h>
#include <ovrel/sprintf.h>
#include <ovrel/slab.h>
#include <ovrel/of_fdt.h>
#include <ovrel/ktest.h>
#include <ovrel/reboot.h>
#include <ovrel/kallsyms.h>
#include <ovrel/init_syscalls.h>
#include <ovrel/pagemap.h>
#include <asm/setup.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/smp.h>
#include <ovrel/smp.h>
#include <ovrel/cpu.h>
#include <ovrel/smpboot.h>
#include <ovrel/initrd.h>
#include <ovrel/mount.h>
#include <ovrel/rcutree.h>
#include <ovrel/fs.h>
#include <ovrel/binfmts.h>
#include <ovrel/sched/clock.h>
#include <ovrel/sched/task.h>
#include <ovrel/kthread.h>
#include <ovrel/completion.h>
#include <ovrel/pid.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/rcupdate.h>
#include <ovrel/delay.h>
#include <ovrel/time.h>
#include <ovrel/tick.h>
#include <ovrel/timer.h>
#include <ovrel/hrtimer.h>
#include <ovrel/timekeeping.h>
#include <ovrel/radix-tree.h>
#include <ovrel/maple_tree.h>
#include <ovrel/extable.h>
#include <asm/irq.h>
#include <ovrel/irq.h>
#include <ovrel/interrupt.h>
#include <asm/traps.h>
#include <generated/version.h>
#include <ovrel/vmalloc.h>
#include <ovrel/workqueue.h>
#include <ovrel/srcu.h>
#include <ovrel/device.h>
#include <ovrel/sysctl.h>

enum system_states system_state = SYSTEM_BOOTING;
char boot_cmdline_text[COMMAND_LINE_SIZE];
char *saved_cmdline_text;
char *work_cmdline_text;
static char *static_command_line;
bool early_boot_irqs_disabled;
// Interrupts are taken from the end of the early start-up on; an initcall
// that leaves them masked is reported and repaired.
static const bool early_boot_irqs_disabled_for_good = false;
bool initcall_debug;
bool rodata_enabled = true;
// the linear map is mapped with pages unless "rodata=on" or "rodata=off"
bool rodata_full = true;
bool reset_devices;
char *rdinit_program = (char *)"/init";
char *init_program;
static const char *argv_init[34] = {"init", nullptr};
const char *envp_init[34] = {"HOME=/", "TERM=ovrel", nullptr};
static const char *panic_later, *panic_param;

static const char linux_banner[] = "Ovrel version " VMOVREL_RELEASE " (vmovrel@build) (" VMOVREL_COMPILER
                                   ") #1 SMP " VMOVREL_BUILD_DATE "\n";

unsigned long __stack_chk_guard;
extern "C" __noreturn void __stack_chk_fail(void)
{
    panic("stack-protector: Kernel stack is corrupted in: %pB", __builtin_return_address(0));
}

core_param(initcall_debug, initcall_debug, bool, 0644);

// --- setup handlers of the start-up code -----------------------------------

extern "C" const obs_kernel_param __setup_start[], __setup_end[];

static int __init set_debug_rodata(char *str)
{
    if (str && !strcmp(str, "full")) {
        rodata_enabled = true;
        rodata_full = true;
    } else if (str && !strcmp(str, "on")) {
        rodata_enabled = true;
        rodata_full = false;
    } else if (str && !strcmp(str, "off")) {
        rodata_enabled = false;
        rodata_full = false;
    } else {
        pr_warn("Invalid option string for rodata: '%s'\n", str ?: "");
    }
    return 0;
}
early_param("rodata", set_debug_rodata);

// the system-call entry moves its stack by a random offset per call unless off
extern bool randomize_kstack_offset;
static int __init early_randomize_kstack_offset(char *buf)
{
    bool v;
    if (kstrtobool(buf, &v))
        return -EINVAL;
    randomize_kstack_offset = v;
    return 0;
}
early_param("randomize_kstack_offset", early_randomize_kstack_offset);

static int __init warn_bootconfig(char *str)
{
    pr_warn("WARNING: 'bootconfig' found on the kernel command line but CONFIG_BOOT_CONFIG is not set.\n");
    return 0;
}
early_param("bootconfig", warn_bootconfig);

static int __init loglevel(char *str)
{
    int newlevel;
    if (get_option(&str, &newlevel)) {
        console_loglevel = newlevel;
        return 0;
    }
    return -EINVAL;
}
early_param("loglevel", loglevel);

static int __init quiet_kernel(char *str)
{
    console_loglevel = 4;
    return 0;
}
early_param("quiet", quiet_kernel);

static int __init debug_kernel(char *str)
{
    console_loglevel = 10;
    return 0;
}
early_param("debug", debug_kernel);

static int __init early_hostname(char *arg)
{
    size_t bufsize = sizeof(init_utsname()->nodename);
    size_t maxlen = bufsize - 1;
    ssize_t arglen = strscpy(init_utsname()->nodename, arg, bufsize);
    if (arglen < 0 || (size_t)arglen > maxlen)
        pr_warn("hostname parameter exceeds %zd characters and will be truncated", maxlen);
    return 0;
}
early_param("hostname", early_hostname);

static int __init init_setup(char *str)
{
    init_program = str;
    // the collected arguments after init= belong to the new program
    for (unsigned i = 1; i < 32; i++)
        argv_init[i] = nullptr;
    return 1;
}
__setup("init=", init_setup);

static int __init rdinit_setup(char *str)
{
    rdinit_program = str;
    for (unsigned i = 1; i < 32; i++)
        argv_init[i] = nullptr;
    return 1;
}
__setup("rdinit=", rdinit_setup);

static int __init set_reset_devices(char *str)
{
    reset_devices = true;
    return 1;
}
__setup("reset_devices", set_reset_devices);

// --- the three parameter passes ----------------------------------------------

static int __init do_early_param(char *param, char *val, const char *unused, void *arg)
{
    for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
        if ((p->early && parameq(param, p->str)) ||
            (!strcmp(param, "console") && !strcmp(p->str, "earlycon"))) {
            if (p->setup_func(val) != 0)
                pr_warn("Malformed early option '%s'\n", param);
        }
    }
    return 0;
}

void __init parse_early_options(char *cmdline)
{
    // bad options are reported by the parser itself; boot goes on without them
    (void)parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

void __init parse_early_param(void)
{
    static bool done __initdata;
    static char tmp_cmdline[COMMAND_LINE_SIZE] __initdata;
    if (done)
        return;
    strscpy(tmp_cmdline, boot_cmdline_text, COMMAND_LINE_SIZE);
    parse_early_options(tmp_cmdline);
    done = true;
}

// Joins a parameter that the parser split into name and value back into one
// string "name=value".
static void __init repair_env_string(char *param, char *val)
{
    if (!val)
        return;
    if (val == param + strlen(param) + 1) {
        val[-1] = '=';
    } else if (val == param + strlen(param) + 2) {
        // the value was quoted: drop the quote
        val[-2] = '=';
        memmove(val - 1, val, strlen(val) + 1);
    } else {
        BUG();
    }
}

// Runs the old-style handlers; answers whether one consumed the word.
static bool __init obsolete_checksetup(char *line)
{
    bool had_early_param = false;
    for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
        size_t n = strlen(p->str);
        if (!parameqn(line, p->str, n))
            continue;
        if (p->early) {
            // already handled by the early pass; consumed if complete
            if (line[n] == '\0' || line[n] == '=')
                had_early_param = true;
        } else if (!p->setup_func) {
            pr_warn("Parameter %s is obsolete, ignored\n", p->str);
            return true;
        } else if (p->setup_func(line + n)) {
            return true;
        }
    }
    return had_early_param;
}

static int __init unknown_bootoption(char *param, char *val, const char *unused, void *arg)
{
    size_t len = strlen(param);
    // applied by the sysctl code once start-up is complete
    if (sysctl_is_alias(param))
        return 0;
    repair_env_string(param, val);
    if (!strncmp(param, "BOOT_IMAGE=", 11) || !strncmp(param, "kexec", 5))
        return 0;
    if (obsolete_checksetup(param))
        return 0;
    // an unused module parameter
    if (memchr(param, '.', len))
        return 0;
    if (panic_later)
        return 0;
    if (val) {
        unsigned i;
        for (i = 0; envp_init[i]; i++) {
            if (i == 32) {
                panic_later = "env";
                panic_param = param;
            }
            if (!strncmp(param, envp_init[i], len + 1))
                break;
        }
        envp_init[i] = param;
    } else {
        unsigned i;
        for (i = 0; argv_init[i]; i++) {
            if (i == 32) {
                panic_later = "init";
                panic_param = param;
            }
        }
        argv_init[i] = param;
    }
    return 0;
}

static int __init set_init_arg(char *param, char *val, const char *unused, void *arg)
{
    if (panic_later)
        return 0;
    repair_env_string(param, val);
    unsigned i;
    for (i = 0; argv_init[i]; i++) {
        if (i == 32) {
            panic_later = "init";
            panic_param = param;
            return 0;
        }
    }
    argv_init[i] = param;
    return 0;
}

static int ignore_unknown_bootoption(char *param, char *val, const char *unused, void *arg)
{
    return 0;
}

static void __init print_unknown_bootoptions(void)
{
    if (panic_later || (!argv_init[1] && !envp_init[2]))
        return;
    size_t len = 1; // the terminating NUL
    for (const char *const *p = &argv_init[1]; *p; p++)
        len += strlen(*p) + 1;
    for (const char *const *p = &envp_init[2]; *p; p++)
        len += strlen(*p) + 1;
    char *unknown_options = (char *)memblock_alloc(len, 8);
    if (!unknown_options) {
        pr_err("%s: Failed to allocate %zu bytes\n", "print_unknown_bootoptions", len);
        return;
    }
    char *end = unknown_options;
    for (const char *const *p = &argv_init[1]; *p; p++)
        end += sprintf(end, " %s", *p);
    for (const char *const *p = &envp_init[2]; *p; p++)
        end += sprintf(end, " %s", *p);
    pr_notice("Unknown kernel command line parameters \"%s\", will be passed to user space.\n",
              &unknown_options[1]);
    memblock_free(unknown_options, len);
}

static void __init setup_command_line(char *command_line)
{
    size_t len = strlen(boot_cmdline_text) + 1;
    saved_cmdline_text = (char *)memblock_alloc(len, 64);
    static_command_line = (char *)memblock_alloc(strlen(command_line) + 1, 64);
    if (!saved_cmdline_text || !static_command_line)
        panic("%s: Failed to allocate %zu bytes\n", "setup_command_line", len);
    strcpy(saved_cmdline_text, boot_cmdline_text);
    strcpy(static_command_line, command_line);
    work_cmdline_text = static_command_line;
}

// --- init calls ---------------------------------------------------------------

extern "C" const initcall_entry_t __initcall_start[], __initcall0_start[], __initcall1_start[],
    __initcall2_start[], __initcall3_start[], __initcall4_start[], __initcall5_start[],
    __initcall6_start[], __initcall7_start[], __initcall_end[];

static const initcall_entry_t *const initcall_levels[] __initconst = {
    __initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start,
    __initcall4_start, __initcall5_start, __initcall6_start, __initcall7_start,
    __initcall_end,
};
static const char *const initcall_level_names[] __initconst = {
    "pure", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

struct blacklist_entry {
    list_head next;
    char *buf;
};
static LIST_HEAD(blacklisted_initcalls);

static int __init initcall_blacklist(char *str)
{
    char *str_entry;
    do {
        str_entry = strsep(&str, ",");
        if (str_entry) {
            pr_debug("blacklisting initcall %s\n", str_entry);
            auto *entry = (blacklist_entry *)memblock_alloc(sizeof(blacklist_entry), 8);
            if (!entry)
                panic("%s: Failed to allocate %zu bytes\n", "initcall_blacklist",
                      sizeof(blacklist_entry));
            entry->buf = (char *)memblock_alloc(strlen(str_entry) + 1, 8);
            if (!entry->buf)
                panic("%s: Failed to allocate %zu bytes\n", "initcall_blacklist",
                      strlen(str_entry) + 1);
            strcpy(entry->buf, str_entry);
            list_add(&entry->next, &blacklisted_initcalls);
        }
    } while (str_entry);
    return 1;
}
__setup("initcall_blacklist=", initcall_blacklist);

static bool initcall_blacklisted(initcall_t fn)
{
    if (list_empty(&blacklisted_initcalls))
        return false;
    char fn_name[KSYM_SYMBOL_LEN];
    sprint_symbol_no_offset(fn_name, (unsigned long)fn);
    char *space = strchr(fn_name, ' ');
    if (space)
        *space = 0;
    blacklist_entry *entry;
    list_for_each_entry(entry, &blacklisted_initcalls, next) {
        if (!strcmp(fn_name, entry->buf)) {
            pr_debug("initcall %s blacklisted\n", fn_name);
            return true;
        }
    }
    return false;
}

static u64 initcall_calltime;
static void trace_initcall_start_cb(initcall_t fn)
{
    printk(KERN_DEBUG "calling  %pS @ %i\n", (void *)fn, current->pid);
    initcall_calltime = local_clock();
}
static void trace_initcall_finish_cb(initcall_t fn, int ret)
{
    u64 rettime = local_clock();
    printk(KERN_DEBUG "initcall %pS returned %d after %lld usecs\n", (void *)fn, ret,
           (long long)((rettime - initcall_calltime) / 1000));
}

int do_one_initcall(initcall_t fn)
{
    int count = preempt_count();
    char msgbuf[64];
    if (initcall_blacklisted(fn))
        return -EPERM;
    if (initcall_debug)
        trace_initcall_start_cb(fn);
    int ret = fn();
    if (initcall_debug)
        trace_initcall_finish_cb(fn, ret);
    msgbuf[0] = 0;
    if (preempt_count() != count) {
        strcat(msgbuf, "preemption imbalance ");
        preempt_count_set(count);
    }
    // interrupts stay masked until the interrupt code can take them; once it
    // can, a call that leaves them masked is reported and repaired here
    if (irqs_disabled() && !early_boot_irqs_disabled_for_good) {
        strcat(msgbuf, "disabled interrupts ");
        local_irq_enable();
    }
    WARN(msgbuf[0], "initcall %pS returned with %s\n", (void *)fn, msgbuf);
    add_device_randomness(nullptr, 0);
    return ret;
}

static void __init do_initcall_level(int level, char *command_line)
{
    strcpy(command_line, saved_cmdline_text);
    // bad options are reported by the parser itself; boot goes on without them
    (void)parse_args(initcall_level_names[level], command_line, __start___param,
                     __stop___param - __start___param, level, level, nullptr,
                     ignore_unknown_bootoption);
    for (const initcall_entry_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
        do_one_initcall(initcall_from_entry(fn));
}

static void __init do_initcalls(void)
{
    size_t len = strlen(saved_cmdline_text) + 1;
    char *command_line = (char *)kzalloc(len, GFP_KERNEL);
    if (!command_line)
        panic("%s: Failed to allocate %zu bytes\n", "do_initcalls", len);
    for (int level = 0; level < (int)ARRAY_SIZE(initcall_levels) - 1; level++)
        do_initcall_level(level, command_line);
    kfree(command_line);
}

static void __init do_pre_smp_initcalls(void)
{
    for (const initcall_entry_t *fn = __initcall_start; fn < __initcall0_start; fn++)
        do_one_initcall(initcall_from_entry(fn));
}

// --- the first user process ----------------------------------------------------

static int run_init_process(const char *init_filename)
{
    argv_init[0] = init_filename;
    pr_info("Run %s as init process\n", init_filename);
    pr_debug("  with arguments:\n");
    for (const char *const *p = argv_init; *p; p++)
        pr_debug("    %s\n", *p);
    pr_debug("  with environment:\n");
    for (const char *const *p = envp_init; *p; p++)
        pr_debug("    %s\n", *p);
    return kernel_execve(init_filename, argv_init, envp_init);
}

static int try_to_run_init_process(const char *init_filename)
{
    int ret = run_init_process(init_filename);
    if (ret && ret != -ENOENT)
        pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", init_filename,
               ret);
    return ret;
}

void console_on_rootfs(void)
{
    struct file *file = filp_open("/dev/console", O_RDWR, 0);
    if (IS_ERR(file)) {
        pr_err("Warning: unable to open an initial console.\n");
        return;
    }
    // descriptors 0, 1 and 2; one that cannot be installed this early only
    // leaves init without that stream, and init can still run
    (void)init_dup(file);
    (void)init_dup(file);
    (void)init_dup(file);
    fput(file);
}

static void __init kernel_init_freeable(void)
{
    smp_prepare_cpus(setup_max_cpus);
    // the first workers, before any other CPU starts
    workqueue_init();
    init_mm_internals();
    rcu_init_tasks_generic();
    do_pre_smp_initcalls();
    smp_init();
    sched_init_smp();
    // padata_init comes with the job runner
    page_alloc_init_late();
    driver_init();
    do_initcalls();

    // the in-kernel test cases of the test image run here, when asked for:
    // after every init call, while boot-only code still exists
    if (ktest_requested()) {
        ktest_run(ktest_filter());
        kernel_power_off();
    }

    wait_for_initramfs();
    console_on_rootfs();

    if (init_eaccess(rdinit_program) != 0) {
        rdinit_program = nullptr;
        prepare_namespace();
    }
}

// Completed by rest_init once kthreadd exists.
static DECLARE_COMPLETION(kthreadd_done);

static int kernel_init(void *unused)
{
    // the first process may run as soon as the boot thread reschedules, but
    // needs kthreadd to create threads
    wait_for_completion(&kthreadd_done);
    kernel_init_freeable();
    // no init code may still be running anywhere
    async_synchronize_full();

    system_state = SYSTEM_FREEING_INITMEM;
    free_initmem();
    if (rodata_enabled) {
        mark_rodata_ro();
    } else {
        pr_info("Kernel memory protection disabled.\n");
    }
    system_state = SYSTEM_RUNNING;
    rcu_end_inkernel_boot();
    do_sysctl_args();

    if (rdinit_program) {
        int ret = run_init_process(rdinit_program);
        if (!ret)
            return 0;
        pr_err("Failed to execute %s (error %d)\n", rdinit_program, ret);
    }
    if (init_program) {
        int ret = run_init_process(init_program);
        if (!ret)
            return 0;
        panic("Requested init %s failed (error %d).", init_program, ret);
    }
    if (!try_to_run_init_process("/sbin/init") || !try_to_run_init_process("/etc/init") ||
        !try_to_run_init_process("/bin/init") || !try_to_run_init_process("/bin/sh"))
        return 0;
    panic("No working init found.  Try passing init= option to kernel. "
          "See Ovrel Documentation/admin-guide/init.rst for guidance.");
}

// The first process (pid 1) and the kernel-thread daemon (pid 2); the boot
// thread then becomes the boot CPU's idle loop. Kept out of the init text:
// the idle task comes back here after the first process may have freed it.
static noinline void rest_init(void)
{
    // other tasks are about to exist: RCU's waits stop ending at once
    rcu_scheduler_starting();
    pid_t pid = user_mode_thread(kernel_init, nullptr, CLONE_SHARE_FS);
    // the first process stays on the boot CPU until the others are up
    rcu_read_lock();
    task_struct *tsk = find_task_by_pid_ns(pid, &init_pid_ns);
    tsk->flags |= PF_NO_SETAFFINITY;
    (void)set_cpus_allowed_ptr(tsk, cpumask_of(smp_processor_id()));
    rcu_read_unlock();

    pid = kernel_thread(kthreadd, nullptr, nullptr, CLONE_SHARE_FS | CLONE_SHARE_FILES);
    rcu_read_lock();
    kthreadd_task = find_task_by_pid_ns(pid, &init_pid_ns);
    rcu_read_unlock();
    system_state = SYSTEM_SCHEDULING;
    complete(&kthreadd_done);
    schedule_preempt_disabled();
    cpu_startup_entry(CPUHP_ONLINE);
}

// Strips a boot configuration ("#BOOTCONFIG\n" trailer) from the end of the
// initial RAM disk; the configuration itself is not interpreted.
// The lowest usable page frame, set by the memory set-up.
extern unsigned long boot_min_frame;

// A disk that starts below the usable memory was overwritten by the memory
// set-up (unless its loader declared that place safe): forget it.
void __init initrd_check_overwritten(void)
{
    if (!initrd_start || initrd_below_start_ok)
        return;
    unsigned long frame = __pa(initrd_start) >> PAGE_SHIFT;
    if (frame < boot_min_frame) {
        pr_crit("initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n", frame, boot_min_frame);
        initrd_start = 0;
    }
}

static void __init get_boot_config_from_initrd(void)
{
    if (!initrd_start || initrd_end <= initrd_start)
        return;
    const char *end = (const char *)initrd_end;
    for (int pad = 0; pad < 4; pad++) {
        const char *magic = end - pad - 12;
        if ((unsigned long)magic < initrd_start + 8 || memcmp(magic, "#BOOTCONFIG\n", 12))
            continue;
        const u8 *hdr = (const u8 *)magic - 8;
        u32 size = hdr[0] | (hdr[1] << 8) | ((u32)hdr[2] << 16) | ((u32)hdr[3] << 24);
        u32 csum = hdr[4] | (hdr[5] << 8) | ((u32)hdr[6] << 16) | ((u32)hdr[7] << 24);
        const u8 *data = hdr - size;
        if ((unsigned long)data < initrd_start || size > (unsigned long)(hdr - (const u8 *)initrd_start)) {
            pr_err("bootconfig size %d is greater than initrd size %ld\n", size,
                   (long)(initrd_end - initrd_start));
            return;
        }
        u32 sum = 0;
        for (u32 i = 0; i < size; i++)
            sum += data[i];
        if (sum != csum) {
            pr_err("bootconfig checksum failed\n");
            return;
        }
        initrd_end = (unsigned long)data;
        return;
    }
}

extern "C" void __init start_kernel(void)
{
    char *command_line;

    set_task_stack_end_magic(&init_task);
    smp_setup_processor_id();

    local_irq_disable();
    early_boot_irqs_disabled = true;
    boot_cpu_init();

    pr_notice("%s", linux_banner);
    setup_arch(&command_line);
    get_boot_config_from_initrd();
    setup_command_line(command_line);
    setup_nr_cpu_ids();
    setup_per_cpu_areas();
    smp_prepare_boot_cpu();
    boot_cpu_hotplug_init();
    idle_thread_set_boot_cpu();
    build_all_zonelists(nullptr);
    page_alloc_init();

    pr_notice("Kernel command line: %s\n", saved_cmdline_text);
    parse_early_param();
    char *after_dashes = parse_args("Booting kernel", static_command_line, __start___param,
                                    __stop___param - __start___param, -1, -1, nullptr,
                                    unknown_bootoption);
    print_unknown_bootoptions();
    if (!IS_ERR_OR_NULL(after_dashes))
        // bad arguments are reported by the parser itself; init gets the others
        (void)parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr,
                         set_init_arg);

    random_init_early(command_line);
    setup_log_buf(0);
    vfs_caches_init_early();
    sort_main_extable();
    trap_init();
    init_mem_debugging_and_hardening();
    pr_info("mem auto-init: stack:%s, heap alloc:%s, heap free:%s\n", "off", init_on_alloc ? "on" : "off",
            init_on_free ? "on" : "off");
    if (init_on_free)
        pr_info("mem auto-init: clearing system memory may take some time...\n");
    stack_depot_early_init();
    mem_init();
    mem_init_print_info();
    kmem_cache_init();
    vmalloc_init();
    // the boot thread becomes the boot CPU's idle task; threads may be created from here on
    sched_init();
    rcu_init();

    if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
        local_irq_disable();
    radix_tree_init();
    maple_tree_init();
    workqueue_init_early();
    early_irq_init();
    init_IRQ();
    tick_init();
    init_timers();
    srcu_init();
    hrtimers_init();
    softirq_init();
    timekeeping_init();
    time_init();
    random_init();

    // stack protector guard: random, mixed with the version code, low byte 0
    u64 canary;
    get_random_bytes(&canary, sizeof(canary));
    canary ^= VMOVREL_VERSION_CODE;
    canary &= ~0xffUL;
    __stack_chk_guard = canary;
    init_task.stack_canary = canary;

    call_function_init();
    WARN(!irqs_disabled(), "Interrupts were enabled early\n");
    early_boot_irqs_disabled = false;
    local_irq_enable();

    kmem_cache_init_late();
    console_init();
    if (panic_later)
        panic("Too many boot %s vars at `%s'", panic_later, panic_param);
    initrd_check_overwritten();
    setup_per_cpu_pageset();
    sched_clock_init();
    calibrate_delay();
    pid_idr_init();
    anon_vma_init();
    fork_init();
    // the initial user namespace's limits bound the initial mount namespace
    rlimit_init();
    mm_cache_init();
    vma_cache_init();
    proc_caches_init();
    uts_ns_init();
    cred_init();
    vfs_caches_init();
    pagecache_init();
    signals_init();

    rest_init();
}
