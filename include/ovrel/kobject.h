#pragma once
// Kernel objects: named, reference-counted records shown as sysfs
// directories, gathered in sets (driver core). Only what users outside the
// driver core need so far.
#include <ovrel/types.h>
#include <ovrel/list.h>
#include <ovrel/kref.h>
#include <ovrel/compiler.h>
#include <ovrel/sysfs.h> // attribute, attribute_group, sysfs_ops

struct kobject;
struct kset;

// A kind of kobject: its release on the last reference, its file
// operations and the files every directory of the kind has (null-ended).
struct kobj_type {
    void (*release)(kobject *kobj);
    const sysfs_ops *sysfs_ops;
    const attribute_group **default_groups;
};

struct kobject {
    const char *name;
    list_head entry;
    kobject *parent;
    kset *kset;
    const kobj_type *ktype;
    kernfs_node *sd; // the directory, once added
    kref kref;
    unsigned int state_initialized : 1;
    unsigned int state_in_sysfs : 1;
};

struct kset {
    list_head list;
    kobject kobj;
    const void *uevent_ops;
};

// /sys/kernel
extern kobject *kernel_kobj;

void kobject_init(kobject *kobj, const kobj_type *ktype);
// Initialises and adds the kobject under its kset (or parent) with the
// formatted name; 0 or a negative error.
__printf(4, 5) int kobject_init_and_add(kobject *kobj, const kobj_type *ktype, kobject *parent,
                                        const char *fmt, ...);
void kobject_del(kobject *kobj);
// The owner and group of the object's sysfs entries (root unless its type
// says otherwise); declared ahead of its implementation.
void kobject_get_ownership(kobject *kobj, kuid_t *uid, kgid_t *gid);
kobject *kobject_get(kobject *kobj);
void kobject_put(kobject *kobj);
// A new set shown as a directory under parent, or null.
[[nodiscard]] kset *kset_create_and_add(const char *name, const void *uevent_ops,
                                        kobject *parent_kobj);
