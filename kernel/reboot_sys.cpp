// The reboot system call: restart, halt and power-off from user space, the
// Ctrl-Alt-Del policy switch. The sequences themselves are in reboot.cpp.
#define pr_fmt(fmt) "reboot: " fmt
#include <ovrel/pid_namespace.h>
#include <ovrel/capability.h>
#include <ovrel/errno.h>
#include <ovrel/mutex.h>
#include <ovrel/pid.h>
#include <ovrel/reboot.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <ovrel/user_namespace.h>

// Magic numbers that guard the call against stray arguments.
#define REBOOT_MAGIC1 0xfee1deadU
#define REBOOT_MAGIC2 0x28121969U
#define REBOOT_MAGIC2A 0x05121996U
#define REBOOT_MAGIC2B 0x16041998U
#define REBOOT_MAGIC2C 0x20112000U

// Commands.
#define REBOOT_CMD_RESTART 0x01234567U
#define REBOOT_CMD_HALT 0xcdef0123U
#define REBOOT_CMD_CAD_ON 0x89abcdefU
#define REBOOT_CMD_CAD_OFF 0x00000000U
#define REBOOT_CMD_POWER_OFF 0x4321fedcU
#define REBOOT_CMD_RESTART2 0xa1b2c3d4U
#define REBOOT_CMD_SW_SUSPEND 0xd000fce2U
#define REBOOT_CMD_KEXEC 0x45584543U

// Serialises the commands.
// FIXME: shared with suspend and hibernation once power management exists.
static DEFINE_MUTEX(reboot_transition_mutex);

static bool reboot_magic_ok(unsigned int magic1, unsigned int magic2)
{
    return magic1 == REBOOT_MAGIC1 && (magic2 == REBOOT_MAGIC2 || magic2 == REBOOT_MAGIC2A ||
                                       magic2 == REBOOT_MAGIC2B || magic2 == REBOOT_MAGIC2C);
}

SYSCALL_DEFINE4(reboot, int, magic1, int, magic2, unsigned int, cmd, void __user *, arg)
{
    pid_namespace *pid_ns = task_active_pid_ns(current);
    // the initial PID namespace records no owner: it is the initial user namespace's
    if (!ns_capable(pid_ns->user_ns ? pid_ns->user_ns : &init_user_ns, CAP_SYS_BOOT))
        return -EPERM;
    if (!reboot_magic_ok((unsigned int)magic1, (unsigned int)magic2))
        return -EINVAL;
    // inside a child pid namespace the commands end the namespace's init
    if (pid_ns != &init_pid_ns)
        return reboot_pid_ns(pid_ns, (int)cmd);
    if (cmd == REBOOT_CMD_POWER_OFF && !kernel_can_power_off())
        cmd = REBOOT_CMD_HALT;

    long ret = 0;
    char buffer[256];
    mutex_lock(&reboot_transition_mutex);
    switch (cmd) {
    case REBOOT_CMD_RESTART:
        kernel_restart(nullptr);
        break;
    case REBOOT_CMD_CAD_ON:
        C_A_D = 1;
        break;
    case REBOOT_CMD_CAD_OFF:
        C_A_D = 0;
        break;
    case REBOOT_CMD_HALT:
        kernel_halt();
        do_exit(0);
    case REBOOT_CMD_POWER_OFF:
        kernel_power_off();
        do_exit(0);
    case REBOOT_CMD_RESTART2: {
        long n = strncpy_from_user(buffer, (const char __user *)arg, sizeof(buffer) - 1);
        if (n < 0) {
            ret = -EFAULT;
            break;
        }
        buffer[sizeof(buffer) - 1] = '\0';
        buffer[n] = '\0';
        kernel_restart(buffer);
        break;
    }
    // FIXME: no kexec image can be loaded and there is no hibernation yet;
    // both commands are refused as unknown ones are.
    case REBOOT_CMD_KEXEC:
    case REBOOT_CMD_SW_SUSPEND:
    default:
        ret = -EINVAL;
        break;
    }
    mutex_unlock(&reboot_transition_mutex);
    return ret;
}
