// "sysctl." settings on the kernel command line, applied once start-up is
// complete by writing each value to its /proc/sys file through a private
// proc mount, as an administrator at a shell would.
#include "internal.h"

#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/fs_super.h>
#include <ovrel/init.h>
#include <ovrel/moduleparam.h>
#include <ovrel/mount.h>
#include <ovrel/panic.h>
#include <ovrel/path.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/string_helpers.h>
#include <ovrel/sysctl.h>
#include <uapi/ovrel/fcntl.h>

extern char *saved_cmdline_text; // init/main.cpp

// Older boot parameters that stand for a sysctl setting.
static const struct sysctl_alias {
    const char *kernel_param;
    const char *sysctl_param;
} sysctl_aliases[] = {
    {"hardlockup_all_cpu_backtrace", "kernel.hardlockup_all_cpu_backtrace"},
    {"hung_task_panic", "kernel.hung_task_panic"},
    {"numa_zonelist_order", "vm.numa_zonelist_order"},
    {"softlockup_all_cpu_backtrace", "kernel.softlockup_all_cpu_backtrace"},
    {},
};

static const char *sysctl_find_alias(const char *param)
{
    for (const sysctl_alias *alias = sysctl_aliases; alias->kernel_param; alias++) {
        if (strcmp(alias->kernel_param, param) == 0)
            return alias->sysctl_param;
    }
    return nullptr;
}

bool sysctl_is_alias(const char *param) { return sysctl_find_alias(param) != nullptr; }

static file *file_open_root_mnt(vfsmount *mnt, const char *name, int flags, umode_t mode)
{
    path root = {mnt, mnt->mnt_root};
    return file_open_root(&root, name, flags, mode);
}

// One name and value of the command line. Every accepted name answers 0,
// whether the setting took effect or not; the reasons are logged.
static int process_sysctl_arg(char *param, char *val, const char *unused, void *arg)
{
    vfsmount **proc_mnt = (vfsmount **)arg;
    const char *name;
    if (strncmp(param, "sysctl", sizeof("sysctl") - 1) == 0) {
        param += sizeof("sysctl") - 1;
        if (param[0] != '/' && param[0] != '.')
            return 0;
        name = param + 1;
    } else {
        name = sysctl_find_alias(param);
        if (!name)
            return 0;
    }
    if (!val)
        return -EINVAL;
    size_t len = strlen(val);
    if (len == 0)
        return -EINVAL;

    // on the first use; a failed mount is kept so it is not retried
    if (!*proc_mnt) {
        file_system_type *proc_fs_type = get_fs_type("proc");
        if (!proc_fs_type) {
            pr_err("Failed to find procfs to set sysctl from command line\n");
            return 0;
        }
        *proc_mnt = kern_mount(proc_fs_type);
        put_filesystem(proc_fs_type);
    }
    if (IS_ERR(*proc_mnt)) {
        pr_err("Failed to mount procfs to set sysctl from command line\n");
        return 0;
    }

    // every "." becomes "/", so the name cannot climb out of sys/
    char *path = kasprintf(GFP_KERNEL, "sys/%s", name);
    if (!path)
        panic("%s: Failed to allocate path for %s\n", __func__, name);
    strreplace(path, '.', '/');

    file *file = file_open_root_mnt(*proc_mnt, path, O_WRONLY, 0);
    if (IS_ERR(file)) {
        long err = PTR_ERR(file);
        if (err == -ENOENT)
            pr_err("Failed to set sysctl parameter '%s=%s': parameter not found\n", name, val);
        else if (err == -EACCES)
            pr_err("Failed to set sysctl parameter '%s=%s': permission denied (read-only?)\n", name, val);
        else
            pr_err("Error %pe opening proc file to set sysctl parameter '%s=%s'\n", file, name, val);
        kfree(path);
        return 0;
    }
    loff_t pos = 0;
    ssize_t wret = kernel_write(file, val, len, &pos);
    if (wret < 0) {
        if (wret == -EINVAL)
            pr_err("Failed to set sysctl parameter '%s=%s': invalid value\n", name, val);
        else
            pr_err("Error %pe writing to proc file to set sysctl parameter '%s=%s'\n", ERR_PTR(wret), name, val);
    } else if ((size_t)wret != len) {
        pr_err("Wrote only %zd bytes of %d writing to proc file %s to set sysctl parameter '%s=%s\n", wret,
               (int)len, path, name, val);
    }
    int err = filp_close(file, nullptr);
    if (err)
        pr_err("Error %pe closing proc file to set sysctl parameter '%s=%s\n", ERR_PTR(err), name, val);
    kfree(path);
    return 0;
}

void do_sysctl_args(void)
{
    vfsmount *proc_mnt = nullptr;
    char *command_line = kstrdup(saved_cmdline_text, GFP_KERNEL);
    if (!command_line)
        panic("%s: Failed to allocate copy of command line\n", __func__);
    char *rest = parse_args("Setting sysctl args", command_line, nullptr, 0, -1, -1, &proc_mnt, process_sysctl_arg);
    (void)rest; // the text after "--" belongs to init
    if (!IS_ERR_OR_NULL(proc_mnt))
        kern_unmount(proc_mnt);
    kfree(command_line);
}
