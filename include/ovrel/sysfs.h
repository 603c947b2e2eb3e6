#pragma once
// sysfs: files and links of kobject directories (pseudo file systems).
#include <ovrel/kobject.h>

[[nodiscard]] int sysfs_create_group(kobject *kobj, const attribute_group *grp);
// A link called name in kobj's directory to target's; 0 or an error.
[[nodiscard]] int sysfs_create_link(kobject *kobj, kobject *target, const char *name);
// Removes the link if there is one.
void sysfs_remove_link(kobject *kobj, const char *name);
