// Restart, halt and power-off sequences and the registry of drivers'
// restart and power-off handlers (sys-off handlers).
//
// Restart and power-off handler chains are atomic chains: they run with
// interrupts off and the other CPUs stopped. The prepare chains are blocking
// chains called while the system can still sleep.
#define pr_fmt(fmt) "reboot: " fmt

#include <ovrel/reboot.h>
#include <ovrel/bug.h>
#include <ovrel/cmdline.h>
#include <ovrel/device.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/kmsg_dump.h>
#include <ovrel/kstrtox.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/workqueue.h>

enum reboot_mode reboot_mode = REBOOT_COLD;
enum reboot_mode panic_reboot_mode = REBOOT_UNDEFINED;
enum reboot_type reboot_type = BOOT_ACPI;
int reboot_default = 1; // cleared by every explicit setting
int reboot_cpu;
int reboot_force;
int C_A_D = 1;
void (*pm_power_off)(void);

static BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
static ATOMIC_NOTIFIER_HEAD(restart_handler_list);
static ATOMIC_NOTIFIER_HEAD(power_off_handler_list);
static BLOCKING_NOTIFIER_HEAD(restart_prep_handler_list);
static BLOCKING_NOTIFIER_HEAD(power_off_prep_handler_list);

int register_reboot_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

int unregister_reboot_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

int register_restart_handler(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&restart_handler_list, nb);
}

int unregister_restart_handler(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

// Runs the restart handlers; called by the architecture's restart.
void do_kernel_restart(char *cmd)
{
    atomic_notifier_call_chain(&restart_handler_list, reboot_mode, cmd);
}

// FIXME: with CPU hot-plug and affinity this pins the task to reboot_cpu;
// only the boot CPU runs kernel code so far.
void migrate_to_reboot_cpu(void) {}

// ---- sys-off handlers -------------------------------------------------------

struct sys_off_handler {
    struct notifier_block nb;
    int (*sys_off_cb)(struct sys_off_data *data);
    void *cb_data;
    enum sys_off_mode mode;
    bool blocking;
    void *list;
};

// The one platform handler (priority SYS_OFF_PRIO_PLATFORM) is static: it
// may be registered before allocation works.
static struct sys_off_handler platform_sys_off_handler;

static struct sys_off_handler *alloc_sys_off_handler(int priority)
{
    struct sys_off_handler *handler;

    if (priority == SYS_OFF_PRIO_PLATFORM) {
        handler = &platform_sys_off_handler;
        if (handler->cb_data)
            return (struct sys_off_handler *)ERR_PTR(-EBUSY);
    } else {
        gfp_t flags = system_state > SYSTEM_RUNNING ? GFP_ATOMIC : GFP_KERNEL;
        handler = (struct sys_off_handler *)kzalloc(sizeof(*handler), flags);
        if (!handler)
            return (struct sys_off_handler *)ERR_PTR(-ENOMEM);
    }
    return handler;
}

static void free_sys_off_handler(struct sys_off_handler *handler)
{
    if (handler == &platform_sys_off_handler)
        memset(handler, 0, sizeof(*handler));
    else
        kfree(handler);
}

static int sys_off_notify(struct notifier_block *nb, unsigned long mode, void *cmd)
{
    struct sys_off_handler *handler = container_of(nb, struct sys_off_handler, nb);
    struct sys_off_data data = {
        .mode = (int)mode,
        .cb_data = handler->cb_data,
        .cmd = (const char *)cmd,
    };
    return handler->sys_off_cb(&data);
}

struct sys_off_handler *register_sys_off_handler(enum sys_off_mode mode, int priority,
                                                 int (*callback)(struct sys_off_data *data),
                                                 void *cb_data)
{
    struct sys_off_handler *handler = alloc_sys_off_handler(priority);
    int err;

    if (IS_ERR(handler))
        return handler;

    switch (mode) {
    case SYS_OFF_MODE_POWER_OFF_PREPARE:
        handler->list = &power_off_prep_handler_list;
        handler->blocking = true;
        break;
    case SYS_OFF_MODE_POWER_OFF:
        handler->list = &power_off_handler_list;
        break;
    case SYS_OFF_MODE_RESTART_PREPARE:
        handler->list = &restart_prep_handler_list;
        handler->blocking = true;
        break;
    case SYS_OFF_MODE_RESTART:
        handler->list = &restart_handler_list;
        break;
    default:
        free_sys_off_handler(handler);
        return (struct sys_off_handler *)ERR_PTR(-EINVAL);
    }

    handler->nb.notifier_call = sys_off_notify;
    handler->nb.priority = priority;
    handler->sys_off_cb = callback;
    handler->cb_data = cb_data;
    handler->mode = mode;

    // Only the default priority may be shared.
    if (handler->blocking) {
        auto *list = (struct blocking_notifier_head *)handler->list;
        if (priority == SYS_OFF_PRIO_DEFAULT)
            err = blocking_notifier_chain_register(list, &handler->nb);
        else
            err = blocking_notifier_chain_register_unique_prio(list, &handler->nb);
    } else {
        auto *list = (struct atomic_notifier_head *)handler->list;
        if (priority == SYS_OFF_PRIO_DEFAULT)
            err = atomic_notifier_chain_register(list, &handler->nb);
        else
            err = atomic_notifier_chain_register_unique_prio(list, &handler->nb);
    }
    if (err) {
        free_sys_off_handler(handler);
        return (struct sys_off_handler *)ERR_PTR(err);
    }
    return handler;
}

void unregister_sys_off_handler(struct sys_off_handler *handler)
{
    int err;

    if (IS_ERR_OR_NULL(handler))
        return;
    if (handler->blocking)
        err = blocking_notifier_chain_unregister((struct blocking_notifier_head *)handler->list,
                                                 &handler->nb);
    else
        err = atomic_notifier_chain_unregister((struct atomic_notifier_head *)handler->list,
                                               &handler->nb);
    // sanity check: the handler was registered
    WARN_ON(err);
    free_sys_off_handler(handler);
}

static int platform_power_off_notify(struct sys_off_data *data)
{
    void (*platform_power_power_off_cb)(void) = (void (*)(void))data->cb_data;
    platform_power_power_off_cb();
    return NOTIFY_DONE;
}

static struct sys_off_handler *platform_power_off_handler;

int register_platform_power_off(void (*power_off)(void))
{
    struct sys_off_handler *handler =
        register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_PLATFORM,
                                 platform_power_off_notify, (void *)power_off);
    if (IS_ERR(handler))
        return PTR_ERR(handler);
    platform_power_off_handler = handler;
    return 0;
}

void unregister_platform_power_off(void (*power_off)(void))
{
    if (platform_power_off_handler && platform_power_off_handler->cb_data == (void *)power_off) {
        unregister_sys_off_handler(platform_power_off_handler);
        platform_power_off_handler = nullptr;
    }
}

static int legacy_pm_power_off(struct sys_off_data *data)
{
    if (pm_power_off)
        pm_power_off();
    return NOTIFY_DONE;
}

// Runs the power-off handlers (and the legacy callback); called by the
// architecture's power-off.
void do_kernel_power_off(void)
{
    struct sys_off_handler *sys_off = nullptr;

    // The legacy callback runs as a temporary handler of default priority.
    if (pm_power_off)
        sys_off = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT,
                                           legacy_pm_power_off, nullptr);
    atomic_notifier_call_chain(&power_off_handler_list, 0, nullptr);
    unregister_sys_off_handler(sys_off);
}

bool kernel_can_power_off(void)
{
    return !atomic_notifier_call_chain_is_empty(&power_off_handler_list) || pm_power_off;
}

// ---- device-managed registrations -----------------------------------------------

static void devm_unregister_sys_off_handler(void *data)
{
    unregister_sys_off_handler((struct sys_off_handler *)data);
}

int devm_register_sys_off_handler(struct device *dev, enum sys_off_mode mode, int priority,
                                  int (*callback)(struct sys_off_data *data), void *cb_data)
{
    struct sys_off_handler *handler = register_sys_off_handler(mode, priority, callback, cb_data);
    if (IS_ERR(handler))
        return (int)PTR_ERR(handler);
    return devm_add_action_or_reset(dev, devm_unregister_sys_off_handler, handler);
}

int devm_register_power_off_handler(struct device *dev, int (*callback)(struct sys_off_data *data),
                                    void *cb_data)
{
    return devm_register_sys_off_handler(dev, SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT,
                                         callback, cb_data);
}

int devm_register_restart_handler(struct device *dev, int (*callback)(struct sys_off_data *data),
                                  void *cb_data)
{
    return devm_register_sys_off_handler(dev, SYS_OFF_MODE_RESTART, SYS_OFF_PRIO_DEFAULT,
                                         callback, cb_data);
}

static void devm_unregister_reboot_notifier(void *data)
{
    WARN_ON(unregister_reboot_notifier((struct notifier_block *)data));
}

int devm_register_reboot_notifier(struct device *dev, struct notifier_block *nb)
{
    int ret = register_reboot_notifier(nb);
    if (ret)
        return ret;
    return devm_add_action_or_reset(dev, devm_unregister_reboot_notifier, nb);
}

// ---- the shutdown sequences -----------------------------------------------------

// FIXME: user-mode helpers are disabled and system-core devices shut down
// in these sequences once user-mode helpers and system-core operations exist.
static void kernel_shutdown_prepare(enum system_states state)
{
    blocking_notifier_call_chain(&reboot_notifier_list,
                                 (state == SYSTEM_HALT) ? SYS_HALT : SYS_POWER_OFF, nullptr);
    system_state = state;
    device_shutdown();
}

void kernel_restart_prepare(char *cmd)
{
    blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, cmd);
    system_state = SYSTEM_RESTART;
    device_shutdown();
}

void kernel_restart(char *cmd)
{
    kernel_restart_prepare(cmd);
    blocking_notifier_call_chain(&restart_prep_handler_list, 0, nullptr);
    migrate_to_reboot_cpu();
    if (!cmd)
        pr_emerg("Restarting system\n");
    else
        pr_emerg("Restarting system with command '%s'\n", cmd);
    kmsg_dump(KMSG_DUMP_SHUTDOWN);
    machine_restart(cmd);
}

void kernel_halt(void)
{
    kernel_shutdown_prepare(SYSTEM_HALT);
    migrate_to_reboot_cpu();
    pr_emerg("System halted\n");
    kmsg_dump(KMSG_DUMP_SHUTDOWN);
    machine_halt();
}

void kernel_power_off(void)
{
    kernel_shutdown_prepare(SYSTEM_POWER_OFF);
    blocking_notifier_call_chain(&power_off_prep_handler_list, 0, nullptr);
    migrate_to_reboot_cpu();
    pr_emerg("Power down\n");
    kmsg_dump(KMSG_DUMP_SHUTDOWN);
    machine_power_off();
}

// Restart at once, from any context (panic): no notifiers, no shutdown.
void emergency_restart(void)
{
    kmsg_dump(KMSG_DUMP_EMERG);
    system_state = SYSTEM_RESTART;
    machine_emergency_restart();
}

// ---- orderly power-off and reboot through user space ---------------------------

char poweroff_cmd[POWEROFF_CMD_PATH_LEN] = "/sbin/poweroff";
static const char reboot_cmd[] = "/sbin/reboot";

// Starts a command line as a user-mode helper, waiting only until the
// program was executed.
static int run_cmd(const char *cmd)
{
    int argc;
    char **argv = argv_split(GFP_KERNEL, cmd, &argc);
    if (!argv)
        return -ENOMEM;
    // FIXME: started with the environment "HOME=/" and
    // "PATH=/sbin:/bin:/usr/sbin:/usr/bin" once user-mode helpers exist;
    // until then no program can be started.
    int ret = -ENOENT;
    argv_free(argv);
    return ret;
}

// FIXME: file systems are synced in emergency mode here once they exist.
static void emergency_sync(void) {}

static int __orderly_poweroff(bool force)
{
    int ret = run_cmd(poweroff_cmd);
    if (ret && force) {
        pr_warn("Failed to start orderly shutdown: forcing the issue\n");
        // A user-space power-off that cannot start must still bring the
        // machine down.
        emergency_sync();
        kernel_power_off();
    }
    return ret;
}

static bool poweroff_force;

static void poweroff_work_func(struct work_struct *work) { __orderly_poweroff(poweroff_force); }

static struct work_struct poweroff_work = {
    .data = {0},
    .entry = LIST_HEAD_INIT(poweroff_work.entry),
    .func = poweroff_work_func,
};

void orderly_poweroff(bool force)
{
    if (force) // stays set: a later unforced request does not clear it
        poweroff_force = true;
    schedule_work(&poweroff_work);
}

static int __orderly_reboot(void)
{
    int ret = run_cmd(reboot_cmd);
    if (ret) {
        pr_warn("Failed to start orderly reboot: forcing the issue\n");
        emergency_sync();
        kernel_restart(nullptr);
    }
    return ret;
}

static void reboot_work_func(struct work_struct *work) { __orderly_reboot(); }

static struct work_struct reboot_work = {
    .data = {0},
    .entry = LIST_HEAD_INIT(reboot_work.entry),
    .func = reboot_work_func,
};

void orderly_reboot(void) { schedule_work(&reboot_work); }

// ---- hardware protection ----------------------------------------------------------

// The delayed fallback of hw_protection_shutdown: the orderly power-off
// did not finish in time.
void hw_failure_emergency_poweroff_func(struct work_struct *work)
{
    pr_emerg("Hardware protection timed-out. Trying forced poweroff\n");
    kernel_power_off();
    // The power-off returned: restarting at least stops the hardware.
    pr_emerg("Hardware protection shutdown failed. Trying emergency restart\n");
    emergency_restart();
}

static atomic_t hw_protection_allow_proceed = ATOMIC_INIT(1);

void hw_protection_shutdown(const char *reason, int ms_until_forced)
{
    pr_emerg("HARDWARE PROTECTION shutdown (%s)\n", reason);
    // Once per boot: later callers only report their reason.
    if (atomic_dec_return(&hw_protection_allow_proceed) != 0)
        return;
    // FIXME: with ms_until_forced > 0, hw_failure_emergency_poweroff_func
    // is queued as delayed work on the system workqueue after that many
    // milliseconds, once delayed work (timers) exists.
    (void)ms_until_forced;
    orderly_poweroff(true);
}

// ---- Ctrl-Alt-Del -------------------------------------------------------------

static void deferred_cad(struct work_struct *work) { kernel_restart(nullptr); }

static struct work_struct cad_work = {
    .data = {0},
    .entry = LIST_HEAD_INIT(cad_work.entry),
    .func = deferred_cad,
};

// Called by the keyboard code: restart at once, or tell the process that
// handles it.
void ctrl_alt_del(void)
{
    if (C_A_D)
        schedule_work(&cad_work);
    // FIXME: else SIGINT goes to the Ctrl-Alt-Del process (kill_cad_pid)
    // once signals exist.
}

// ---- "reboot=" --------------------------------------------------------------

int __init reboot_setup(char *str)
{
    for (;;) {
        enum reboot_mode *mode;

        // Having anything passed on the command line via reboot= will
        // cause us to disable the defaults.
        reboot_default = 0;
        if (!strncmp(str, "panic_", 6)) {
            mode = &panic_reboot_mode;
            str += 6;
        } else {
            mode = &reboot_mode;
        }

        switch (*str) {
        case 'w':
            *mode = REBOOT_WARM;
            break;
        case 'c':
            *mode = REBOOT_COLD;
            break;
        case 'h':
            *mode = REBOOT_HARD;
            break;
        case 's': {
            // "s" or "smp" followed by a CPU number selects the reboot CPU
            int offset = (str[1] >= '0' && str[1] <= '9') ? 1 : 0;
            if (!strncmp(str, "smp", 3) && str[3] >= '0' && str[3] <= '9')
                offset = 3;
            if (offset) {
                // Compared unsigned: a huge number must not wrap to a
                // negative CPU that passes the bound.
                unsigned long cpu = simple_strtoul(str + offset, nullptr, 0);
                if (cpu >= nr_cpu_ids) {
                    pr_err("Ignoring the CPU number in reboot= option. CPU %lu exceeds possible cpu number %d\n",
                           cpu, (int)nr_cpu_ids);
                    break;
                }
                reboot_cpu = (int)cpu;
            } else {
                *mode = REBOOT_SOFT;
            }
            break;
        }
        case 'g':
            *mode = REBOOT_GPIO;
            break;
        case 'b':
        case 'a':
        case 'k':
        case 't':
        case 'e':
        case 'p':
            reboot_type = (enum reboot_type)*str;
            break;
        case 'f':
            reboot_force = 1;
            break;
        }

        str = strchr(str, ',');
        if (str)
            str++;
        else
            break;
    }
    return 1;
}
__setup("reboot=", reboot_setup);
