// Misc devices: single character devices sharing major 10, each with a node
// in the class "misc". Opening a node hands the file to the device's own
// operations.
#include <ovrel/miscdevice.h>
#include <ovrel/bitmap.h>
#include <ovrel/bitops.h>
#include <ovrel/bug.h>
#include <ovrel/cdev.h>
#include <ovrel/device.h>
#include <ovrel/device/class.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/find.h>
#include <ovrel/fs.h>
#include <ovrel/init.h>
#include <ovrel/mutex.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/stat.h>

// Registered devices, newest first, and the dynamic minors in use: bit i
// stands for minor 127 - i. Both under misc_mtx, held during registration,
// removal and the whole of open.
static LIST_HEAD(misc_list);
static DEFINE_MUTEX(misc_mtx);
#define DYNAMIC_MINORS 128
static DECLARE_BITMAP(misc_minors, DYNAMIC_MINORS);

static class_ *misc_class;

static int misc_open(inode *inode, struct file *file)
{
    unsigned int minor = iminor(inode);
    const file_operations *new_fops = nullptr;
    miscdevice *c = nullptr, *iter;

    mutex_lock(&misc_mtx);
    list_for_each_entry(iter, &misc_list, list) {
        if (iter->minor != (int)minor)
            continue;
        c = iter;
        new_fops = iter->fops;
        break;
    }
    // FIXME: loading a module for an unknown minor comes with modules
    int err = -ENODEV;
    if (!new_fops)
        goto fail;

    // the driver's open can find its record here
    file->private_data = c;
    err = 0;
    file->f_op = new_fops;
    if (file->f_op->open)
        err = file->f_op->open(inode, file);
fail:
    mutex_unlock(&misc_mtx);
    return err;
}

static const file_operations misc_fops = {
    .llseek = noop_llseek,
    .open = misc_open,
};

int misc_register(miscdevice *misc)
{
    bool is_dynamic = misc->minor == MISC_DYNAMIC_MINOR;
    int err = 0;

    INIT_LIST_HEAD(&misc->list);
    mutex_lock(&misc_mtx);
    if (is_dynamic) {
        unsigned long i = find_first_zero_bit(misc_minors, DYNAMIC_MINORS);
        if (i >= DYNAMIC_MINORS) {
            err = -EBUSY;
            goto out;
        }
        misc->minor = DYNAMIC_MINORS - i - 1;
        __set_bit(i, misc_minors);
    } else {
        miscdevice *c;
        list_for_each_entry(c, &misc_list, list) {
            if (c->minor == misc->minor) {
                err = -EBUSY;
                goto out;
            }
        }
    }

    misc->this_device = device_create_with_groups(misc_class, misc->parent, MKDEV(MISC_MAJOR, misc->minor), misc,
                                                  misc->groups, "%s", misc->name);
    if (IS_ERR(misc->this_device)) {
        if (is_dynamic) {
            int i = DYNAMIC_MINORS - misc->minor - 1;
            if (i < DYNAMIC_MINORS && i >= 0)
                __clear_bit(i, misc_minors);
            misc->minor = MISC_DYNAMIC_MINOR;
        }
        err = PTR_ERR(misc->this_device);
        goto out;
    }
    // later registrations are found first
    list_add(&misc->list, &misc_list);
out:
    mutex_unlock(&misc_mtx);
    return err;
}

void misc_deregister(miscdevice *misc)
{
    if (WARN_ON(list_empty(&misc->list)))
        return;
    mutex_lock(&misc_mtx);
    list_del(&misc->list);
    device_destroy(misc_class, MKDEV(MISC_MAJOR, misc->minor));
    int i = DYNAMIC_MINORS - misc->minor - 1;
    if (i < DYNAMIC_MINORS && i >= 0)
        __clear_bit(i, misc_minors);
    mutex_unlock(&misc_mtx);
}

static char *misc_devnode(const device *dev, umode_t *mode)
{
    miscdevice *c = (miscdevice *)dev_get_drvdata(dev);
    if (mode && c->mode)
        *mode = c->mode;
    if (c->nodename)
        return kstrdup(c->nodename, GFP_KERNEL);
    return nullptr;
}

static int __init misc_init(void)
{
    // FIXME: the /proc/misc listing comes with procfs
    misc_class = class_create("misc");
    if (IS_ERR(misc_class))
        return PTR_ERR(misc_class);
    if (register_chrdev(MISC_MAJOR, "misc", &misc_fops)) {
        pr_err("unable to get major %d for misc devices\n", MISC_MAJOR);
        class_destroy(misc_class);
        return -EIO;
    }
    misc_class->devnode = misc_devnode;
    return 0;
}
subsys_initcall(misc_init);
