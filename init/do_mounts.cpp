// Root device names ("root=" and friends) and the choice of the initial
// root's file system.
#include <ovrel/init.h>
#include <ovrel/init_syscalls.h>
#include <ovrel/kernel.h>
#include <ovrel/kstrtox.h>
#include <ovrel/printk.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>

// Block-device lookups of the block layer: a whole disk or partition by
// name, or partition `part` of the disk of that name; 0 when unknown.
dev_t blk_lookup_devt(const char *name, int part);

char root_name_text[64];
const char *root_device_text;
dev_t root_device_number;
int root_mount_flags = MS_RDONLY | MS_SILENT;
char *root_mount_options;
char *root_fs_types;
int root_wait_flag;
int root_delay_secs;
int initrd_node_wanted = 1;
bool rootfs_is_tmpfs;

static int __init readonly(char *str)
{
    if (*str)
        return 0;
    root_mount_flags |= MS_RDONLY;
    return 1;
}
static int __init readwrite(char *str)
{
    if (*str)
        return 0;
    root_mount_flags &= ~MS_RDONLY;
    return 1;
}
__setup("ro", readonly);
__setup("rw", readwrite);

static int __init root_dev_setup(char *line)
{
    strscpy(root_name_text, line, sizeof(root_name_text));
    return 1;
}
__setup("root=", root_dev_setup);

static int __init rootwait_setup(char *str)
{
    if (*str)
        return 0;
    root_wait_flag = 1;
    return 1;
}
__setup("rootwait", rootwait_setup);

static int __init root_data_setup(char *str)
{
    root_mount_options = str;
    return 1;
}
__setup("rootflags=", root_data_setup);

static int __init fs_names_setup(char *str)
{
    root_fs_types = str;
    return 1;
}
__setup("rootfstype=", fs_names_setup);

static int __init root_delay_setup(char *str)
{
    root_delay_secs = (int)simple_strtoul(str, nullptr, 0);
    return 1;
}
__setup("rootdelay=", root_delay_setup);

static int __init no_initrd(char *str)
{
    initrd_node_wanted = 0;
    return 1;
}
__setup("noinitrd", no_initrd);

static int __init load_ramdisk(char *str)
{
    pr_warn("ignoring the deprecated load_ramdisk= option\n");
    return 1;
}
__setup("load_ramdisk=", load_ramdisk);

// "PARTUUID=<uuid>[/PARTNROFF=<n>]" and "PARTLABEL=<label>": found by the
// block layer's iteration over its devices; 0 when no device matches.
dev_t devt_from_partuuid_text(const char *uuid, size_t len, int offset, bool has_offset);
dev_t devt_from_partlabel_text(const char *label);

// Decimal number at p (advancing p); false when there is none.
static bool __init take_number(const char *&p, long *v)
{
    bool neg = false;
    if (*p == '-' || *p == '+')
        neg = *p++ == '-';
    if (*p < '0' || *p > '9')
        return false;
    unsigned long n = 0;
    while (*p >= '0' && *p <= '9')
        n = n * 10 + (*p++ - '0');
    *v = neg ? -(long)n : (long)n;
    return true;
}

static dev_t __init parse_partuuid(const char *uuid_str)
{
    const char *slash = strchr(uuid_str, '/');
    size_t len = slash ? (size_t)(slash - uuid_str) : strlen(uuid_str);
    int offset = 0;

    if (len == 0)
        goto fail;
    if (slash) {
        // "/PARTNROFF=" and a signed number with nothing after it
        const char *p = slash + 1;
        long v;
        if (strncmp(p, "PARTNROFF=", 10) != 0)
            goto fail;
        p += 10;
        if (!take_number(p, &v) || *p)
            goto fail;
        offset = (int)v;
    }
    return devt_from_partuuid_text(uuid_str, len, offset, slash != nullptr);
fail:
    pr_err("VFS: PARTUUID= is invalid.\n"
           "Expected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
    if (root_wait_flag)
        pr_err("Disabling rootwait; root= is invalid.\n");
    root_wait_flag = 0;
    return 0;
}

static dev_t __init devt_from_devname(const char *name)
{
    dev_t devt = 0;
    int part;
    char s[32];
    char *p;

    if (strlen(name) > 31)
        return 0;
    strcpy(s, name);
    for (p = s; *p; p++) {
        if (*p == '/')
            *p = '!';
    }
    devt = blk_lookup_devt(s, 0);
    if (devt)
        return devt;

    // Try non-existent, but valid partition, which may only exist after
    // opening the device, like partitioned md devices.
    while (p > s && p[-1] >= '0' && p[-1] <= '9')
        p--;
    if (p == s || !*p || *p == '0')
        return 0;

    // try disk name without <part number>
    part = (int)simple_strtoul(p, nullptr, 10);
    *p = '\0';
    devt = blk_lookup_devt(s, part);
    if (devt)
        return devt;

    // try disk name without p<part number>
    if (p < s + 2 || !(p[-2] >= '0' && p[-2] <= '9') || p[-1] != 'p')
        return 0;
    p[-1] = '\0';
    return blk_lookup_devt(s, part);
}

static dev_t __init devt_from_devnum(const char *name)
{
    unsigned int maj, min, offset;
    char *p, dummy;

    // "major:minor" with nothing after, or "major:minor:offset" (the offset
    // ignored) not followed by a colon and another character
    if (sscanf(name, "%u:%u%c", &maj, &min, &dummy) == 2 ||
        sscanf(name, "%u:%u:%u:%c", &maj, &min, &offset, &dummy) == 3) {
        // 12 bits of major, 20 of minor
        if (maj > 0xfff || min > MINORMASK)
            return 0;
        return MKDEV(maj, min);
    }

    unsigned long v = simple_strtoul(name, &p, 16);
    if (*p)
        return 0;
    // the old 32-bit encoding: major in bits 8-19, minor in 0-7 and 20-31
    return MKDEV((unsigned)((v >> 8) & 0xfff), (unsigned)((v & 0xff) | ((v >> 12) & 0xfff00)));
}

// Turns a root device text into a device number; 0 when it does not
// resolve (yet).
dev_t __init name_to_dev_t(const char *name)
{
    if (strcmp(name, "/dev/nfs") == 0)
        return MKDEV(0, 255);
    if (strcmp(name, "/dev/cifs") == 0)
        return MKDEV(0, 254);
    if (strcmp(name, "/dev/ram") == 0)
        return MKDEV(1, 0);
    if (strncmp(name, "PARTUUID=", 9) == 0)
        return parse_partuuid(name + 9);
    if (strncmp(name, "PARTLABEL=", 10) == 0)
        return devt_from_partlabel_text(name + 10);
    if (strncmp(name, "/dev/", 5) == 0)
        return devt_from_devname(name + 5);
    return devt_from_devnum(name);
}

// The initial root is tmpfs unless a root device or file system was named
// (or tmpfs was asked for).
#ifndef VMOVREL_HOST
static void register_rootfs_type(void);
#endif
void __init init_rootfs(void)
{
    rootfs_is_tmpfs = (!root_name_text[0] && !root_fs_types) ||
                      (root_fs_types && strstr(root_fs_types, "tmpfs"));
#ifndef VMOVREL_HOST
    register_rootfs_type();
#endif
}

// This configuration loads no old-style RAM disk; it still provides the
// node ("noinitrd" turns that off) and drops an image left in the initial
// root, whose memory would otherwise stay in use.
bool __init initrd_load(void)
{
    if (initrd_node_wanted) {
        init_unlink("/dev/ram");
        init_mknod("/dev/ram", S_IFBLK | 0600, new_encode_dev(MKDEV(1, 0)));
    }
    init_unlink("/initrd.image");
    return false;
}

#ifndef VMOVREL_HOST
// --- mounting the root file system -------------------------------------------
#include <ovrel/fs.h>
#include <ovrel/blkdev.h>
#include <ovrel/device.h>
#include <ovrel/async.h>
#include <ovrel/delay.h>
#include <ovrel/panic.h>
#include <ovrel/slab.h>
#include <ovrel/stat.h>
#include <ovrel/initrd.h>

static int __init do_mount_root(const char *name, const char *fs, const int flags,
                                const void *data)
{
    char *data_page = nullptr;
    if (data) {
        data_page = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
        if (!data_page)
            return -ENOMEM;
        strscpy(data_page, (const char *)data, PAGE_SIZE);
    }
    int ret = init_mount(name, "/root", fs, flags, data_page);
    if (!ret) {
        init_chdir("/root");
        struct kstat st;
        if (!init_stat(".", &st, 0))
            root_device_number = st.dev;
        pr_info("VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", fs,
                (flags & MS_RDONLY) ? " readonly" : "", MAJOR(root_device_number),
                MINOR(root_device_number));
    }
    kfree(data_page);
    return ret;
}

// The types to try: the "rootfstype=" list, or every registered file system
// that needs a block device; each name followed by a NUL, ended by an empty
// name. Empty names in the list (",ext4", "ext4,,xfs") are dropped: they
// would end the list early.
static void __init get_fs_names(char *page)
{
    if (root_fs_types) {
        strscpy(page, root_fs_types, PAGE_SIZE - 1);
        char *out = page;
        for (const char *in = page; *in; in++) {
            if (*in != ',')
                *out++ = *in;
            else if (out != page && out[-1] != '\0')
                *out++ = '\0';
        }
        // end the last name, then the list
        if (out != page && out[-1] != '\0')
            *out++ = '\0';
        *out = '\0';
    } else {
        list_bdev_fs_names(page, PAGE_SIZE);
    }
}

static void __init mount_block_root(const char *name, int flags)
{
    char b[32];
    char *fs_names = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
    if (!fs_names)
        panic("VFS: Unable to mount root fs on %s", "(no memory)");
    get_fs_names(fs_names);
    snprintf(b, sizeof(b), "unknown-block(%u,%u)", MAJOR(root_device_number),
             MINOR(root_device_number));
retry:
    for (char *p = fs_names; *p; p += strlen(p) + 1) {
        int err = do_mount_root(name, p, flags, root_mount_options);
        switch (err) {
        case 0:
            kfree(fs_names);
            return;
        case -EACCES:
        case -EINVAL:
            continue;
        }
        printk("VFS: Cannot open root device \"%s\" or %s: error %d\n", root_device_text ?: "",
               b, err);
        printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
        printk_all_partitions();
        panic("VFS: Unable to mount root fs on %s", b);
    }
    if (!(flags & MS_RDONLY)) {
        flags |= MS_RDONLY;
        goto retry;
    }
    printk("List of all partitions:\n");
    printk_all_partitions();
    printk("No filesystem could mount root, tried: ");
    for (char *p = fs_names; *p; p += strlen(p) + 1)
        printk(KERN_CONT " %s", p);
    printk(KERN_CONT "\n");
    panic("VFS: Unable to mount root fs on %s", b);
}

static void __init mount_root(void)
{
    if (!root_device_number && root_name_text[0] && root_fs_types) {
        // device-less file systems named by "rootfstype="
        char *fs_names = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
        if (fs_names) {
            get_fs_names(fs_names);
            for (char *p = fs_names; *p; p += strlen(p) + 1)
                if (!do_mount_root(root_device_text, p, root_mount_flags, root_mount_options)) {
                    kfree(fs_names);
                    return;
                }
            kfree(fs_names);
        }
    }
    init_unlink("/dev/root");
    int err = init_mknod("/dev/root", S_IFBLK | 0600, new_encode_dev(root_device_number));
    if (err < 0)
        pr_emerg("Failed to create /dev/root: %d\n", err);
    mount_block_root("/dev/root", root_mount_flags);
}

void __init prepare_namespace(void)
{
    if (root_delay_secs) {
        pr_info("Waiting %d sec before mounting root device...\n", root_delay_secs);
        msleep(root_delay_secs * 1000);
    }
    wait_for_device_probe();
    if (root_name_text[0]) {
        root_device_text = root_name_text;
        if (!strncmp(root_device_text, "mtd", 3) || !strncmp(root_device_text, "ubi", 3)) {
            mount_block_root(root_device_text, root_mount_flags);
            goto out;
        }
        root_device_number = name_to_dev_t(root_device_text);
        if (!strncmp(root_device_text, "/dev/", 5))
            root_device_text += 5;
    }
    initrd_load();
    if (!root_device_number && root_wait_flag) {
        pr_info("Waiting for root device %s...\n", root_device_text);
        while (driver_probe_done() != 0 || (root_device_number = name_to_dev_t(root_name_text)) == 0)
            msleep(5);
        async_synchronize_full();
    }
    mount_root();
out:
    devtmpfs_mount();
    init_mount(".", "/", nullptr, MS_MOVE, nullptr);
    init_chroot(".");
}
// --- the initial root file system type ---------------------------------------

#include <ovrel/fs_super.h>
#include <ovrel/fs_context.h>
#include <ovrel/ramfs.h>

static int rootfs_init_fs_context(fs_context *fc)
{
    // FIXME: a tmpfs root (rootfs_is_tmpfs) comes with tmpfs; until then
    // the initial root is always ramfs.
    return ramfs_init_fs_context(fc);
}

static file_system_type rootfs_fs_type = {
    .name = "rootfs",
    .init_fs_context = rootfs_init_fs_context,
    .kill_sb = kill_litter_super,
};

static void __init register_rootfs_type(void)
{
    // a failure shows when the initial mount tree cannot find the type
    (void)register_filesystem(&rootfs_fs_type);
}
#endif
