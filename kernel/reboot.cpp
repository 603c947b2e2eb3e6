// Restart, halt and power-off sequences and the registry of drivers'
// restart and power-off handlers (sys-off handlers).
//
// Restart and power-off handler chains are atomic chains: they run with
// interrupts off and the other CPUs stopped. The prepare chains are blocking
// chains called while the system can still sleep.
#define pr_fmt(fmt) "reboot: " fmt

#include <ovrel/reboot.h>
#include <ovrel/bug.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/kstrtox.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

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

// ---- the shutdown sequences -----------------------------------------------------

// FIXME: user-mode helpers, device shutdown, system-core shutdown and the
// log dumpers (kmsg_dump) join these sequences when their subsystems exist.
static void kernel_shutdown_prepare(enum system_states state)
{
    blocking_notifier_call_chain(&reboot_notifier_list,
                                 (state == SYSTEM_HALT) ? SYS_HALT : SYS_POWER_OFF, nullptr);
    system_state = state;
}

void kernel_restart_prepare(char *cmd)
{
    blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, cmd);
    system_state = SYSTEM_RESTART;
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
    machine_restart(cmd);
}

void kernel_halt(void)
{
    kernel_shutdown_prepare(SYSTEM_HALT);
    migrate_to_reboot_cpu();
    pr_emerg("System halted\n");
    machine_halt();
}

void kernel_power_off(void)
{
    kernel_shutdown_prepare(SYSTEM_POWER_OFF);
    blocking_notifier_call_chain(&power_off_prep_handler_list, 0, nullptr);
    migrate_to_reboot_cpu();
    pr_emerg("Power down\n");
    machine_power_off();
}

// Restart at once, from any context (panic): no notifiers, no shutdown.
void emergency_restart(void)
{
    system_state = SYSTEM_RESTART;
    machine_emergency_restart();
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
