#pragma once
// Shared by the sysfs files.
#include <ovrel/sysfs.h>
#include <ovrel/kobject.h>
#include <ovrel/spinlock.h>

// Orders the clearing of a kobject's directory against link creation and
// deletion, which read a target kobject's directory.
extern spinlock_t sysfs_symlink_target_lock;

// "sysfs: cannot create duplicate filename '<parent path>/<name>'" and a
// stack dump.
void sysfs_warn_dup(kernfs_node *parent, const char *name);
int sysfs_create_link_sd_warn(kernfs_node *kn, kobject *target, const char *name, bool warn);
int sysfs_internal_change_owner(kernfs_node *kn, kuid_t kuid, kgid_t kgid);
