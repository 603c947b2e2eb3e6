// The pseudo file systems built on the in-memory library: debugfs entries
// created by kernel code and used through a user mount, its creation
// errors, and removal.
#include "ktest_user.h"
#include <ovrel/atomic.h>
#include <ovrel/dcache.h>
#include <ovrel/debugfs.h>
#include <ovrel/err.h>
#include <ovrel/device.h>
#include <ovrel/errno.h>
#include <ovrel/seq_file.h>
#include <ovrel/completion.h>
#include <ovrel/delay.h>
#include <ovrel/file.h>
#include <ovrel/kthread.h>
#include <ovrel/fs_super.h>
#include <ovrel/mount.h>
#include <ovrel/libfs.h>
#include <ovrel/simple_attr.h>
#include <ovrel/ktest.h>
#include <ovrel/printk.h>
#include <ovrel/gfp.h>
#include <ovrel/init.h>
#include <ovrel/memblock.h>
#include <ovrel/mm.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/tracefs.h>

namespace {
int pseudofs_run(const char *name, unsigned long arg)
{
    int status = -1;
    if (ktest_user_run_named_arg(name, arg, &status) != 0)
        return -1;
    if (status != 0)
        pr_err("ktest: user program %s(%lu): status %#x (check %d)\n", name, arg, status,
               ktest_wexitstatus(status));
    return status;
}
} // namespace

static int pseudofs_devseq_show(seq_file *s, void *data)
{
    seq_printf(s, "dev %s\n", dev_name((device *)s->private_data)); // the device comes in the sequence file
    return 0;
}

KTEST(pseudofs_debugfs_files)
{
    static u32 v32;
    static u8 v8;
    static bool flag;
    static atomic_t at;
    static char blob_text[] = "blob!";
    static debugfs_blob_wrapper blob = {blob_text, 5};
    v32 = 42;
    v8 = 5;
    flag = true;
    atomic_set(&at, -3);

    KEXPECT(debugfs_initialized());
    dentry *dir = debugfs_create_dir("pseudofs", nullptr);
    KASSERT(!IS_ERR(dir));
    debugfs_create_u32("u32", 0644, dir, &v32);
    debugfs_create_x8("x8", 0444, dir, &v8);
    debugfs_create_bool("flag", 0644, dir, &flag);
    debugfs_create_atomic_t("atomic", 0644, dir, &at);
    KEXPECT(!IS_ERR(debugfs_create_blob("blob", 0444, dir, &blob)));
    KEXPECT(!IS_ERR(debugfs_create_file("empty", 0644, dir, nullptr, nullptr)));
    static u8 small;
    static u16 v16;
    static char *text = (char *)"some text";
    static char *no_text = nullptr;
    static u32 elems[] = {1, 2, 3};
    static debugfs_u32_array arr = {elems, 3}, none = {elems, 0};
    small = 1;
    v16 = 0xab;
    debugfs_create_u8("u8", 0644, dir, &small);
    debugfs_create_x16("x16", 0444, dir, &v16);
    static u32 regs_mem[2] = {1, 0xdeadbeef};
    static const debugfs_reg32 regs[] = {{"r0", 0}, {"r1", 4}};
    static debugfs_regset32 regset = {regs, 2, regs_mem, nullptr};
    debugfs_create_regset32("regs", 0444, dir, &regset);
    device *dev = root_device_register("pseudofs");
    KASSERT(!IS_ERR(dev));
    debugfs_create_devm_seqfile(dev, "devseq", dir, pseudofs_devseq_show);
    debugfs_create_str("str", 0644, dir, &text);
    debugfs_create_u32_array("array", 0444, dir, &arr);
    debugfs_create_u32_array("noarray", 0444, dir, &none);
    (void)no_text; // a null string warns: not exercised here, warnings fail the boot

    // creation errors: a name taken, a parent that is an error value
    KEXPECT(PTR_ERR(debugfs_create_dir("pseudofs", nullptr)) == -EEXIST);
    KEXPECT(PTR_ERR(debugfs_create_file("u32", 0644, dir, nullptr, nullptr)) == -EEXIST);
    KEXPECT(PTR_ERR(debugfs_create_dir("x", (dentry *)ERR_PTR(-EIO))) == -EIO);

    // renaming: onto a taken name fails, to a free one moves the entry
    dentry *x16 = debugfs_lookup("x16", dir);
    KASSERT(x16 != nullptr);
    KEXPECT(PTR_ERR(debugfs_rename(dir, x16, dir, "u32")) == -EINVAL);
    KEXPECT(debugfs_rename(dir, x16, dir, "x16b") == x16);
    dput(x16);

    KEXPECT(pseudofs_run("pseudofs_debugfs", 0) == 0);
    // the device's record goes with it: remove the file first
    debugfs_lookup_and_remove("devseq", dir);
    root_device_unregister(dev);
    // what user space wrote reached the variables
    KEXPECT(v32 == 16);
    KEXPECT(!flag);
    KEXPECT(atomic_read(&at) == -7);
    KEXPECT(v8 == 5);
    KEXPECT(small == 44);

    dentry *found = debugfs_lookup("u32", dir);
    KEXPECT(found != nullptr);
    if (found)
        dput(found);
    debugfs_lookup_and_remove("u32", dir);
    KEXPECT(debugfs_lookup("u32", dir) == nullptr);
    KEXPECT(debugfs_lookup(nullptr, dir) == nullptr);
    debugfs_remove(dir);
    KEXPECT(debugfs_lookup("pseudofs", nullptr) == nullptr);
    // the name is free again
    dir = debugfs_create_dir("pseudofs", nullptr);
    KEXPECT(!IS_ERR(dir));
    debugfs_remove(dir);
    debugfs_remove(nullptr);
    debugfs_remove((dentry *)ERR_PTR(-ENOMEM));
}

// Removal while a file is open: the control file's write removes the
// victim; the open victim then fails its reads and still gets its release.
namespace {
dentry *victim;
int victim_releases;

ssize_t victim_read(file *f, char __user *buf, size_t len, loff_t *ppos)
{
    return simple_read_from_buffer(buf, len, ppos, "v\n", 2);
}
int victim_release(inode *, file *)
{
    victim_releases++;
    return 0;
}
const file_operations victim_fops = {.read = victim_read, .open = simple_open, .release = victim_release};

ssize_t ctl_write(file *f, const char __user *buf, size_t len, loff_t *ppos)
{
    debugfs_remove(victim);
    victim = nullptr;
    return (ssize_t)len;
}
const file_operations ctl_fops = {.write = ctl_write, .open = simple_open};

// A read that sleeps inside the creator's operation: removal from another
// thread must wait for it to return.
dentry *sleeper;
DECLARE_COMPLETION(sleeper_in_read);
DECLARE_COMPLETION(sleeper_go);
DECLARE_COMPLETION(sleeper_removed);
bool removed_while_reading;
bool remove_done;

ssize_t sleeper_read(file *f, char __user *buf, size_t len, loff_t *ppos)
{
    complete_all(&sleeper_in_read); // both helper threads wait for this
    wait_for_completion(&sleeper_go);
    return simple_read_from_buffer(buf, len, ppos, "s\n", 2);
}
const file_operations sleeper_fops = {.read = sleeper_read, .open = simple_open};

int sleeper_remover(void *)
{
    wait_for_completion(&sleeper_in_read);
    debugfs_remove(sleeper);
    __atomic_store_n(&remove_done, true, __ATOMIC_RELEASE);
    complete(&sleeper_removed);
    return 0;
}

int sleeper_releaser(void *)
{
    wait_for_completion(&sleeper_in_read);
    msleep(100);
    removed_while_reading = __atomic_load_n(&remove_done, __ATOMIC_ACQUIRE);
    complete(&sleeper_go);
    return 0;
}

// An automount directory grafting a tracefs submount.
vfsmount *pseudofs_automount(dentry *mountpoint, void *data)
{
    file_system_type *type = get_fs_type("tracefs");
    if (!type)
        return (vfsmount *)ERR_PTR(-ENODEV);
    vfsmount *m = vfs_submount(mountpoint, type, "tracefs", nullptr);
    if (!IS_ERR(m))
        mntget(m); // the caller's reference
    return m;
}
} // namespace

KTEST(pseudofs_debugfs_remove_waits)
{
    dentry *dir = debugfs_create_dir("pseudofs", nullptr);
    KASSERT(!IS_ERR(dir));
    sleeper = debugfs_create_file("sleeper", 0600, dir, nullptr, &sleeper_fops);
    KASSERT(!IS_ERR(sleeper));
    KEXPECT(!IS_ERR(kthread_run(sleeper_releaser, nullptr, "pseudofs-rel")));
    KEXPECT(!IS_ERR(kthread_run(sleeper_remover, nullptr, "pseudofs-rm")));
    KEXPECT(pseudofs_run("pseudofs_debugfs", 2) == 0);
    wait_for_completion(&sleeper_removed);
    KEXPECT(!removed_while_reading);
    debugfs_remove(dir);
}

KTEST(pseudofs_debugfs_remove_open)
{
    dentry *dir = debugfs_create_dir("pseudofs", nullptr);
    KASSERT(!IS_ERR(dir));
    victim = debugfs_create_file("victim", 0600, dir, nullptr, &victim_fops);
    KEXPECT(!IS_ERR(victim));
    KEXPECT(!IS_ERR(debugfs_create_file("ctl", 0200, dir, nullptr, &ctl_fops)));
    KEXPECT(!IS_ERR(debugfs_create_automount("auto", dir, pseudofs_automount, nullptr)));
    victim_releases = 0;
    KEXPECT(pseudofs_run("pseudofs_debugfs", 1) == 0);
    KEXPECT(victim == nullptr && victim_releases == 1);
    debugfs_remove(dir);
}

// The "debugfs" boot switch: "off" refuses creation (-EPERM), "no-mount"
// leaves the file system unregistered (-ENOENT); run by the scenarios that
// boot with them.
KTEST(pseudofs_debugfs_switch)
{
    const char *cmdline = saved_cmdline_text ? saved_cmdline_text : "";
    int want = 0;
    if (strstr(cmdline, "debugfs=off"))
        want = -EPERM;
    else if (strstr(cmdline, "debugfs=no-mount"))
        want = -ENOENT;
    KEXPECT(debugfs_initialized() == (want == 0));
    dentry *d = debugfs_create_dir("pseudofs-switch", nullptr);
    KEXPECT(want ? PTR_ERR(d) == want : !IS_ERR(d));
    debugfs_remove(d);
}

// ---- tracefs ----

namespace {
dentry *trace_instances;
dentry *trace_one;   // the instance the user program makes
int trace_mkdir_calls;

int pseudofs_trace_mkdir(const char *name)
{
    trace_mkdir_calls++;
    if (strcmp(name, "one") != 0)
        return -EINVAL;
    trace_one = tracefs_create_dir(name, trace_instances);
    if (!trace_one)
        return -ENOMEM;
    (void)tracefs_create_file("trace", 0640, trace_one, nullptr, nullptr); // checked from user space
    return 0;
}

int pseudofs_trace_rmdir(const char *name)
{
    if (strcmp(name, "one") != 0 || !trace_one)
        return -ENOENT;
    tracefs_remove(trace_one);
    trace_one = nullptr;
    return 0;
}
} // namespace

KTEST(pseudofs_tracefs)
{
    KEXPECT(tracefs_initialized());
    dentry *dir = tracefs_create_dir("pfs", nullptr);
    KASSERT(dir != nullptr);
    KEXPECT(tracefs_create_file("f", 0644, dir, nullptr, nullptr) != nullptr);
    KEXPECT(tracefs_create_file("f", 0644, dir, nullptr, nullptr) == nullptr); // taken: null, no message
    trace_instances = tracefs_create_instance_dir("instances", nullptr, pseudofs_trace_mkdir, pseudofs_trace_rmdir);
    KASSERT(trace_instances != nullptr);

    KEXPECT(pseudofs_run("pseudofs_tracefs", 0) == 0);
    KEXPECT(trace_mkdir_calls == 2);
    KEXPECT(trace_one == nullptr);
    tracefs_remove(dir);
    tracefs_remove(trace_instances);
    tracefs_remove(nullptr);
}

// ---- file access advice ----

KTEST(pseudofs_fadvise_user) { KEXPECT(pseudofs_run("pseudofs_fadvise", 0) == 0); }

// ---- /proc/kmsg and the page-frame files ----

u64 stable_page_flags(page *p);

KTEST(pseudofs_proc_files)
{
    pr_info("pseudofs: kmsg marker\n");
    KEXPECT(pseudofs_run("pseudofs_proc", PHYS_PFN(memblock_start_of_DRAM())) == 0);
}

KTEST(pseudofs_page_flags)
{
    KEXPECT(stable_page_flags(nullptr) == 1ULL << 20); // no page: exactly KPF_NOPAGE
    void *obj = kmalloc(64, GFP_KERNEL);
    KASSERT(obj);
    KEXPECT(stable_page_flags(virt_to_page(obj)) & (1ULL << 7)); // KPF_SLAB
    kfree(obj);
    page *pg = alloc_page(GFP_KERNEL);
    KASSERT(pg);
    u64 f = stable_page_flags(pg);
    KEXPECT(!(f & (1ULL << 10)) && !(f & (1ULL << 7))); // in use: neither buddy nor slab
    __free_page(pg);
}
