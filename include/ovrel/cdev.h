#pragma once
// Character devices: the registry of reserved device-number ranges and the
// map from numbers to cdev objects, which carry a driver's file operations.
#include <ovrel/types.h>
#include <ovrel/kobject.h>
#include <ovrel/list.h>

struct file_operations;
struct inode;
struct file;
struct module;
struct device;
struct seq_file;

// Majors run from 0 to CHRDEV_MAJOR_MAX - 1; ranges hash by major.
#define CHRDEV_MAJOR_MAX 512
#define CHRDEV_MAJOR_HASH_SIZE 255
// Dynamic majors are taken from these two bands, highest first.
#define CHRDEV_MAJOR_DYN_END 234
#define CHRDEV_MAJOR_DYN_EXT_START 511
#define CHRDEV_MAJOR_DYN_EXT_END 384

// A driver's character device: its operations for a range of numbers.
struct cdev {
    kobject kobj;
    module *owner;
    const file_operations *ops;
    list_head list; // inodes pointing at this cdev
    dev_t dev;      // first number
    unsigned int count;
};

[[nodiscard]] int register_chrdev_region(dev_t from, unsigned count, const char *name);
[[nodiscard]] int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count,
                                      const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);
// Registers a range with a cdev on fops: 0, the chosen major when major
// was 0, or an error.
[[nodiscard]] int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                                    const char *name, const file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char *name);
static inline int register_chrdev(unsigned int major, const char *name,
                                  const file_operations *fops)
{
    return __register_chrdev(major, 0, 256, name, fops);
}
static inline void unregister_chrdev(unsigned int major, const char *name)
{
    __unregister_chrdev(major, 0, 256, name);
}

[[nodiscard]] cdev *cdev_alloc(void);
void cdev_init(cdev *cdev, const file_operations *fops);
[[nodiscard]] int cdev_add(cdev *p, dev_t dev, unsigned count);
void cdev_del(cdev *p);
void cdev_set_parent(cdev *p, kobject *kobj);
// FIXME: cdev_device_add and cdev_device_del come once the driver core's
// device record carries a device number and a kobject.
void cdev_put(cdev *p);
// Unlinks an inode from its cdev (eviction).
void cd_forget(struct inode *inode);
// The open method of every character-device inode.
int chrdev_open(struct inode *inode, struct file *filp);
// The character part of /proc/devices for one major.
void chrdev_show(seq_file *f, unsigned int major);
void chrdev_init(void);

// The operations installed on character-device inodes.
extern const file_operations def_chr_fops;
