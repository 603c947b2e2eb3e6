// The driver core in the running kernel: class devices, their place in the
// tree, numbers, uevent variables, device nodes in devtmpfs, class
// interfaces and device messages.
#include <ovrel/ktest.h>
#include <ovrel/device.h>
#include <ovrel/device/class.h>
#include <ovrel/kobject.h>
#include <ovrel/init_syscalls.h>
#include <ovrel/stat.h>
#include <ovrel/fs_masks.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/sprintf.h>
#include <ovrel/task_work.h>
#include <uapi/ovrel/fcntl.h>
#include <ovrel/init.h>
#include "ktest_log.h"
#include "ktest_user.h"
#include "../../drivers/base/base.h"

// Device nodes of the test class get mode 0640; names with '!' get '/'.
static char *kobj_test_devnode(const device *dev, umode_t *mode)
{
    // The mode pointer is optional, so a caller that wants only a node name can pass null.
    if (mode)
        *mode = 0640;
    // Null means no name of its own: the node is named after the device, so "kobjdir!node" appears
    // as kobjdir/node.
    return nullptr;
}

// Shared by the tests below and left registered when they end. A test must therefore remove its
// own devices, because others check that the class's directories are gone.
static class_ kobj_test_class = {
    .name = "kobjtest",
    .devnode = kobj_test_devnode,
};

// Registers the class on first use and succeeds at once afterwards, so the tests can run alone or
// in any order.
static bool kobj_class_ready(void)
{
    if (class_is_registered(&kobj_test_class))
        return true;
    return class_register(&kobj_test_class) == 0;
}

// The uevent variables of the devices kset hook for dev, joined by spaces.
static bool kobj_env_has(device *dev, const char *var)
{
    // Zeroed memory makes envp_idx start at 0, so the loop below sees just the entries the hook
    // adds.
    auto *env = (kobj_uevent_env *)kzalloc(sizeof(kobj_uevent_env), GFP_KERNEL);
    // A failed allocation reads as "variable absent", which makes the caller's expectation fail
    // instead of crashing.
    if (!env)
        return false;
    (void)devices_kset->uevent_ops->uevent(&dev->kobj, env);
    bool found = false;
    // Whole entries are compared, name and value together, so "MINOR=6" would not match an entry
    // "MINOR=64".
    for (int i = 0; i < env->envp_idx; i++)
        found |= strcmp(env->envp[i], var) == 0;
    kfree(env);
    return found;
}

// Creates one numbered class device and checks it from three sides: its path in the tree, the
// variables its uevent would carry, and the lookup by number. The lookup must fail once the device
// is destroyed.
KTEST(kobj_class_device_place_and_variables)
{
    KASSERT(kobj_class_ready());
    device *dev = device_create(&kobj_test_class, nullptr, MKDEV(240, 64), nullptr, "kobj%d", 7);
    KASSERT(!IS_ERR(dev));
    KEXPECT(strcmp(dev_name(dev), "kobj7") == 0);
    // a class device without parent: /sys/devices/virtual/<class>/<name>
    char *path = kobject_get_path(&dev->kobj, GFP_KERNEL);
    KEXPECT(path && strcmp(path, "/devices/virtual/kobjtest/kobj7") == 0);
    // The path string was allocated for the caller, who has to free it; kfree accepts null if the
    // allocation failed.
    kfree(path);
    KEXPECT(kobj_env_has(dev, "MAJOR=240"));
    KEXPECT(kobj_env_has(dev, "MINOR=64"));
    KEXPECT(kobj_env_has(dev, "DEVNAME=kobj7"));
    KEXPECT(kobj_env_has(dev, "DEVMODE=0640"));
    KEXPECT(class_find_device_by_devt(&kobj_test_class, MKDEV(240, 64)) == dev);
    put_device(dev); // the find's reference

    device_destroy(&kobj_test_class, MKDEV(240, 64));
    KEXPECT(class_find_device_by_devt(&kobj_test_class, MKDEV(240, 64)) == nullptr);
}

// Two devices of one class under the same parent share a directory named after the class. It has
// to outlive the first device and go with the second, which is followed through the class's list
// of such directories.
KTEST(kobj_glue_directory_shared_and_dropped)
{
    KASSERT(kobj_class_ready());
    device *parent = root_device_register("kobjroot");
    KASSERT(!IS_ERR(parent));
    // Device number 0 means the device has no number. It is removed through its pointer with
    // device_unregister, since device_destroy looks a device up by number.
    device *a = device_create(&kobj_test_class, parent, 0, nullptr, "kobja");
    device *b = device_create(&kobj_test_class, parent, 0, nullptr, "kobjb");
    KASSERT(!IS_ERR(a) && !IS_ERR(b));
    // both sit in one directory named after the class, under the parent
    KEXPECT(a->kobj.parent == b->kobj.parent);
    KEXPECT(strcmp(kobject_name(a->kobj.parent), "kobjtest") == 0);
    KEXPECT(a->kobj.parent->parent == &parent->kobj);
    // The list head belongs to the class, so it stays valid after both devices are gone, when
    // a->kobj.parent can no longer be followed.
    list_head *glue_dirs = &kobj_test_class.p->glue_dirs.list;
    device_unregister(a);
    KEXPECT(!list_empty(glue_dirs));
    device_unregister(b);
    // This holds only if no other device of the class is left with such a directory, so a device
    // leaked by an earlier test would fail here.
    KEXPECT(list_empty(glue_dirs)); // gone with the last device
    root_device_unregister(parent);
}

// Builds a device by hand to check how device_add chooses a name. The first call fails for lack of
// one, and the same object is then given a name and added again.
KTEST(kobj_device_names)
{
    device *dev = (device *)kzalloc(sizeof(device), GFP_KERNEL);
    KASSERT(dev);
    device_initialize(dev);
    // neither a name nor a bus prefix: refused, private part freed
    KEXPECT(device_add(dev) == -EINVAL);
    // With the private part gone, the object is back in a state from which device_add can be
    // repeated.
    KEXPECT(dev->p == nullptr);
    dev->init_name = "kobj!sub";
    // The device came from kzalloc, so its release frees it when the last reference is dropped.
    // After device_unregister the pointer must not be used.
    dev->release = [](device *d) { kfree(d); };
    KEXPECT(device_add(dev) == 0);
    KEXPECT(strcmp(dev_name(dev), "kobj!sub") == 0);
    // The name now lives in the kobject, and init_name is cleared so that later code reads it
    // through dev_name.
    KEXPECT(dev->init_name == nullptr);
    device_unregister(dev);

    // No class gives an error pointer, not null, so the result is decoded with PTR_ERR.
    KEXPECT(PTR_ERR(device_create(nullptr, nullptr, 0, nullptr, "x")) == -ENODEV);
}

// Counts of the interface callbacks, reset by the test just before it registers the interface.
static int kobj_intf_added, kobj_intf_removed;
static int kobj_intf_add(device *dev, class_interface *intf)
{
    kobj_intf_added++;
    return 0;
}
static void kobj_intf_remove(device *dev, class_interface *intf) { kobj_intf_removed++; }

// An interface registered late is still told about devices that already exist, then about later
// arrivals and departures. Unregistering it reports a removal for the devices still present.
KTEST(kobj_class_interface_sees_every_device)
{
    KASSERT(kobj_class_ready());
    device *a = device_create(&kobj_test_class, nullptr, 0, nullptr, "kobjia");
    device *b = device_create(&kobj_test_class, nullptr, 0, nullptr, "kobjib");
    KASSERT(!IS_ERR(a) && !IS_ERR(b));
    // The interface lives on this stack frame, so it must be unregistered before the test returns.
    class_interface intf = {.class_ = &kobj_test_class, .add_dev = kobj_intf_add, .remove_dev = kobj_intf_remove};
    kobj_intf_added = kobj_intf_removed = 0;
    KASSERT(class_interface_register(&intf) == 0);
    // Both calls are for a and b, which were created before the interface was registered.
    KEXPECT(kobj_intf_added == 2);
    device *c = device_create(&kobj_test_class, nullptr, 0, nullptr, "kobjic");
    KASSERT(!IS_ERR(c));
    KEXPECT(kobj_intf_added == 3);
    device_unregister(c);
    KEXPECT(kobj_intf_removed == 1);
    class_interface_unregister(&intf);
    // One removal came from c; unregistering the interface adds one for a and one for b, 1 + 2 =
    // 3. Both devices therefore have to be still registered at this point.
    KEXPECT(kobj_intf_removed == 3);
    device_unregister(a);
    device_unregister(b);
}

// devtmpfs mounted by the test: nodes appear with the class's mode and the
// device's number, in subdirectories for names with '!', and go with the
// device.
KTEST(kobj_devtmpfs_nodes)
{
    KASSERT(kobj_class_ready());
    int err = init_mkdir("/kobjdev", 0755);
    KASSERT(err == 0 || err == -EEXIST);
    err = init_mount("devtmpfs", "/kobjdev", "devtmpfs", 0, nullptr);
    // -ENODEV from the mount means that the filesystem type is unknown to this kernel, which is a
    // reason to skip, not a failure.
    if (err == -ENODEV)
        KSKIP("devtmpfs is not running");
    KASSERT(err == 0);

    device *dev = device_create(&kobj_test_class, nullptr, MKDEV(241, 5), nullptr, "kobjdir!node");
    KASSERT(!IS_ERR(dev));
    kstat st;
    // The stat follows device_create directly, so the node must already exist when that call
    // returns.
    KASSERT(init_stat("/kobjdev/kobjdir/node", &st, 0) == 0);
    KEXPECT(S_ISCHR(st.mode));
    // The mask 07777 also covers the set-id and sticky bits, so the mode must be exactly the 0640
    // from the devnode callback.
    KEXPECT((st.mode & 07777) == 0640);
    KEXPECT(st.rdev == MKDEV(241, 5));
    KEXPECT(init_stat("/kobjdev/kobjdir", &st, 0) == 0 && S_ISDIR(st.mode) && (st.mode & 0777) == 0755);

    device_destroy(&kobj_test_class, MKDEV(241, 5));
    KEXPECT(init_stat("/kobjdev/kobjdir/node", &st, 0) == -ENOENT);
    KEXPECT(init_stat("/kobjdev/kobjdir", &st, 0) == -ENOENT); // empty: removed too

    // a directory made by somebody else stays
    KASSERT(init_mkdir("/kobjdev/kobjmine", 0700) == 0);
    dev = device_create(&kobj_test_class, nullptr, MKDEV(241, 6), nullptr, "kobjmine!n");
    KASSERT(!IS_ERR(dev));
    device_destroy(&kobj_test_class, MKDEV(241, 6));
    KEXPECT(init_stat("/kobjdev/kobjmine", &st, 0) == 0);
    // rmdir refuses a directory that still has entries, so success also shows that the node "n"
    // was removed from it.
    KEXPECT(init_rmdir("/kobjdev/kobjmine") == 0);
    KEXPECT(init_umount("/kobjdev", 0) == 0);
}

// The probe helpers return the error they were given, so a driver can log and return in one
// statement. Ordinary errors are logged with their symbolic name, while -ENOMEM and -EPROBE_DEFER
// pass through without these messages appearing in the log.
KTEST(kobj_dev_err_probe_messages)
{
    device *dev = root_device_register("kobjprobe");
    KASSERT(!IS_ERR(dev));
    u64 mark = ktest_log_mark();
    KEXPECT(dev_err_probe(dev, -EIO, "reading %s\n", "id") == -EIO);
    KEXPECT(ktest_log_has(mark, "kobjprobe: error -EIO: reading id"));
    // A fresh mark limits the two absence checks to records written from here on.
    mark = ktest_log_mark();
    KEXPECT(dev_err_probe(dev, -ENOMEM, "no memory\n") == -ENOMEM);
    KEXPECT(dev_err_probe(dev, -EPROBE_DEFER, "supplier missing\n") == -EPROBE_DEFER);
    KEXPECT(!ktest_log_has(mark, "no memory"));
    KEXPECT(!ktest_log_has(mark, "supplier missing"));
    mark = ktest_log_mark();
    KEXPECT(dev_warn_probe(dev, -EINVAL, "bad\n") == -EINVAL);
    KEXPECT(ktest_log_has(mark, "error -EINVAL: bad"));
    root_device_unregister(dev);
}

// ---- through a mount of sysfs ----

static const char *const KOBJ_SYS = "/kobjsys";

// Mounts sysfs once for the tests that look at it through paths, and leaves it mounted. A failed
// mount leaves the flag false, so the next caller tries again.
static bool kobj_mount_sysfs(void)
{
    static bool mounted;
    if (mounted)
        return true;
    int err = init_mkdir(KOBJ_SYS, 0755);
    if (err && err != -EEXIST)
        return false;
    mounted = init_mount("sysfs", KOBJ_SYS, "sysfs", 0, nullptr) == 0;
    return mounted;
}

// The first %s in fmt receives the mount point, and a and b fill further ones if present; printf
// ignores surplus arguments. Any stat error counts as "does not exist".
static bool kobj_exists(const char *fmt, const char *a = "", const char *b = "")
{
    char name[160];
    snprintf(name, sizeof(name), fmt, KOBJ_SYS, a, b);
    kstat st;
    return init_stat(name, &st, 0) == 0;
}

// Returns the byte count or a negative error. If the open fails, buf is left untouched, so callers
// must check the result before they look at the text.
static ssize_t kobj_read(const char *rel, char *buf, size_t size)
{
    char name[160];
    snprintf(name, sizeof(name), "%s%s", KOBJ_SYS, rel);
    file *f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    // One byte is held back for the terminator: a 256-byte buffer reads at most 255 bytes, and
    // buf[n] stays inside it.
    ssize_t n = kernel_read(f, buf, size - 1, &pos);
    buf[n > 0 ? n : 0] = 0;
    fput(f);
    // fput only queues the final close. Running the queued work here closes the file before
    // returning, so no open file lingers while the tests remove devices.
    task_work_run();
    flush_delayed_fput();
    return n;
}

static ssize_t kobj_write(const char *rel, const char *text)
{
    char name[160];
    snprintf(name, sizeof(name), "%s%s", KOBJ_SYS, rel);
    file *f = filp_open(name, O_WRONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t n = kernel_write(f, text, strlen(text), &pos);
    fput(f);
    task_work_run();
    flush_delayed_fput();
    return n;
}

// Follows directories in sysfs through creation, renaming and the last put. Children are dropped
// before their parents: the renamed kobject, then the set, then the plain one.
KTEST(kobj_sysfs_kobjects_and_ksets)
{
    KASSERT(kobj_mount_sysfs());
    kobject *plain = kobject_create_and_add("kobjplain", nullptr);
    KASSERT(plain);
    kset *set = kset_create_and_add("kobjset", nullptr, plain);
    KASSERT(set);
    KEXPECT(kobj_exists("%s/kobjplain/kobjset"));
    // a name with a slash is shown with '!'
    kobject *slash = kobject_create_and_add("a/b", &set->kobj);
    KASSERT(slash);
    KEXPECT(kobj_exists("%s/kobjplain/kobjset/a!b"));
    KEXPECT(kobject_rename(slash, "renamed") == 0);
    KEXPECT(kobj_exists("%s/kobjplain/kobjset/renamed"));
    KEXPECT(!kobj_exists("%s/kobjplain/kobjset/a!b"));
    kobject_put(slash);
    KEXPECT(!kobj_exists("%s/kobjplain/kobjset/renamed"));
    kset_unregister(set);
    kobject_put(plain);
    KEXPECT(!kobj_exists("%s/kobjplain"));
}

// Checks that a class device can be reached through its class link, its number link and its own
// directory, that its files have the exact expected contents, and that all of these disappear with
// it.
KTEST(kobj_sysfs_class_device_files_and_links)
{
    KASSERT(kobj_mount_sysfs());
    KASSERT(kobj_class_ready());
    device *dev = device_create(&kobj_test_class, nullptr, MKDEV(242, 1), nullptr, "kobjs");
    KASSERT(!IS_ERR(dev));
    char buf[256];
    KEXPECT(kobj_exists("%s/class/kobjtest/kobjs"));
    KEXPECT(kobj_exists("%s/dev/char/242:1"));
    KEXPECT(kobj_exists("%s/devices/virtual/kobjtest/kobjs/subsystem"));
    KEXPECT(kobj_read("/devices/virtual/kobjtest/kobjs/dev", buf, sizeof(buf)) > 0 && strcmp(buf, "242:1\n") == 0);
    KEXPECT(kobj_read("/class/kobjtest/kobjs/uevent", buf, sizeof(buf)) > 0 &&
            strcmp(buf, "MAJOR=242\nMINOR=1\nDEVNAME=kobjs\nDEVMODE=0640\n") == 0);
    u64 seq = uevent_seqnum;
    // The write returns the full length, 7 bytes with the newline, and raises one event. The
    // sequence check assumes that no other uevent is sent in between.
    KEXPECT(kobj_write("/class/kobjtest/kobjs/uevent", "change\n") == 7);
    KEXPECT(uevent_seqnum == seq + 1);
    // The action must match as a whole word: "adder" begins with "add" but is refused.
    KEXPECT(kobj_write("/class/kobjtest/kobjs/uevent", "adder\n") == -EINVAL);

    device_destroy(&kobj_test_class, MKDEV(242, 1));
    KEXPECT(!kobj_exists("%s/class/kobjtest/kobjs"));
    KEXPECT(!kobj_exists("%s/dev/char/242:1"));
    // The class directory under virtual goes with its last device, so this also relies on earlier
    // tests having removed theirs.
    KEXPECT(!kobj_exists("%s/devices/virtual/kobjtest"));
}

// A user program lists /sys/class and /sys/devices and reads "dev" and
// "uevent" of a class device.
KTEST(kobj_user_reads_sysfs)
{
    KASSERT(kobj_class_ready());
    int err = init_mkdir("/sys", 0755);
    KASSERT(err == 0 || err == -EEXIST);
    KASSERT(init_mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0);
    device *dev = device_create(&kobj_test_class, nullptr, MKDEV(243, 2), nullptr, "kobju");
    KASSERT(!IS_ERR(dev));
    int status;
    KEXPECT(ktest_user_run_named("kobj_sysfs", &status) == 0);
    KEXPECT(ktest_wifexited(status) && ktest_wexitstatus(status) == 0);
    if (ktest_wexitstatus(status))
        printk("kobj_sysfs: check %d failed\n", ktest_wexitstatus(status));
    device_destroy(&kobj_test_class, MKDEV(243, 2));
    KEXPECT(init_umount("/sys", 0) == 0);
}

// Renaming a class device renames its link in the class directory; moving
// it under another parent moves its directory (into a glue directory there).
KTEST(kobj_rename_and_move)
{
    KASSERT(kobj_mount_sysfs());
    KASSERT(kobj_class_ready());
    device *root = root_device_register("kobjmvroot");
    KASSERT(!IS_ERR(root));
    device *dev = device_create(&kobj_test_class, nullptr, 0, nullptr, "kobjold");
    KASSERT(!IS_ERR(dev));
    KEXPECT(device_rename(dev, "kobjnew") == 0);
    KEXPECT(strcmp(dev_name(dev), "kobjnew") == 0);
    KEXPECT(kobj_exists("%s/class/kobjtest/kobjnew"));
    KEXPECT(!kobj_exists("%s/class/kobjtest/kobjold"));
    KEXPECT(kobj_exists("%s/devices/virtual/kobjtest/kobjnew"));

    KEXPECT(device_move(dev, root, DPM_ORDER_DEV_AFTER_PARENT) == 0);
    KEXPECT(dev->parent == root);
    KEXPECT(kobj_exists("%s/devices/kobjmvroot/kobjtest/kobjnew"));
    // The "device" link leads back to the parent, which the device has only since the move.
    KEXPECT(kobj_exists("%s/devices/kobjmvroot/kobjtest/kobjnew/device"));
    KEXPECT(!kobj_exists("%s/devices/virtual/kobjtest/kobjnew"));
    KEXPECT(device_find_any_child(root) == dev);
    put_device(dev); // the find's reference
    device_unregister(dev);
    // The device was the only one of its class under this parent, so the class directory goes too.
    // The root is unregistered last, once it has no children.
    KEXPECT(!kobj_exists("%s/devices/kobjmvroot/kobjtest"));
    root_device_unregister(root);
    KEXPECT(!kobj_exists("%s/devices/kobjmvroot"));
}

// With "devtmpfs.mount=1" (given to this test image) the start-up mount
// puts the instance on "dev" of the current root.
KTEST(kobj_devtmpfs_boot_mount)
{
    if (!strstr(saved_cmdline_text, "devtmpfs.mount=1"))
        KSKIP("devtmpfs.mount=1 not given");
    KASSERT(kobj_class_ready());
    int err = init_mkdir("/dev", 0755);
    KASSERT(err == 0 || err == -EEXIST);
    // The mount target is the relative path "dev", so the working directory has to be the root for
    // it to land on /dev.
    KASSERT(init_chdir("/") == 0);
    u64 mark = ktest_log_mark();
    KASSERT(devtmpfs_mount() == 0);
    KEXPECT(ktest_log_has(mark, "devtmpfs: mounted"));
    device *dev = device_create(&kobj_test_class, nullptr, MKDEV(244, 9), nullptr, "kobjboot");
    KASSERT(!IS_ERR(dev));
    kstat st;
    KEXPECT(init_stat("/dev/kobjboot", &st, 0) == 0 && S_ISCHR(st.mode) && st.rdev == MKDEV(244, 9));
    device_destroy(&kobj_test_class, MKDEV(244, 9));
    KEXPECT(init_stat("/dev/kobjboot", &st, 0) == -ENOENT);
    KEXPECT(init_umount("/dev", 0) == 0);
}

// The dev_info of the newest record since mark whose text holds needle.
static bool kobj_find_record(u64 mark, const char *needle, dev_printk_info *out)
{
    // Static storage keeps the buffers off the kernel stack, at the price that two callers cannot
    // use this function at the same time.
    static printk_info info;
    static char text[256];
    printk_record r;
    prb_rec_init_rd(&r, &info, text, sizeof(text));
    bool found = false;
    // The next position comes from the record actually read. If older records were overwritten,
    // the reader may return a later one than asked for, and seq + 1 could then read the same
    // record again.
    for (u64 seq = mark; prb_read_valid(prb, seq, &r); seq = info.seq + 1) {
        // text_len can exceed the buffer, so the terminator is clamped: a length of 300 puts it at
        // index 255, a length of 20 at index 20.
        text[info.text_len < sizeof(text) ? info.text_len : sizeof(text) - 1] = 0;
        if (strstr(text, needle)) {
            *out = info.dev_info;
            // The loop goes on after a match, so a later one overwrites out and the newest wins.
            // Without a match out is not written.
            found = true;
        }
    }
    return found;
}

// Device messages carry the subsystem and a key telling the device apart:
// the number for a device with one, else "+subsystem:name"; nothing for a
// device with neither class nor bus.
KTEST(kobj_message_context)
{
    KASSERT(kobj_class_ready());
    device *numbered = device_create(&kobj_test_class, nullptr, MKDEV(245, 3), nullptr, "kobjmsg1");
    device *plain = device_create(&kobj_test_class, nullptr, 0, nullptr, "kobjmsg2");
    device *bare = root_device_register("kobjmsg3");
    KASSERT(!IS_ERR(numbered) && !IS_ERR(plain) && !IS_ERR(bare));
    u64 mark = ktest_log_mark();
    dev_info(numbered, "first\n");
    dev_info(plain, "second\n");
    dev_info(bare, "third\n");
    dev_printk_info di;
    KEXPECT(kobj_find_record(mark, "kobjtest kobjmsg1: first", &di));
    // The key starts with "c" for a character device, followed by major:minor, so MKDEV(245, 3)
    // gives "c245:3".
    KEXPECT(strcmp(di.subsystem, "kobjtest") == 0 && strcmp(di.device, "c245:3") == 0);
    KEXPECT(kobj_find_record(mark, "kobjtest kobjmsg2: second", &di));
    KEXPECT(strcmp(di.subsystem, "kobjtest") == 0 && strcmp(di.device, "+kobjtest:kobjmsg2") == 0);
    // The needle starts with a space because the word before the device name, the class name in
    // the two cases above, is empty here.
    KEXPECT(kobj_find_record(mark, " kobjmsg3: third", &di));
    KEXPECT(di.subsystem[0] == 0 && di.device[0] == 0);
    device_destroy(&kobj_test_class, MKDEV(245, 3));
    device_unregister(plain);
    root_device_unregister(bare);
}
