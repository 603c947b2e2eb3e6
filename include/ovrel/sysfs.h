#pragma once
// sysfs: kobjects shown as directories of a kernfs tree mounted on /sys;
// their attributes are files read through show and written through store,
// groups are sets of files made together, relations are symbolic links.
#include <ovrel/types.h>
#include <ovrel/compiler.h>
#include <ovrel/uidgid.h>
#include <ovrel/kernfs.h>

struct kobject;
struct file;
struct address_space;
struct vm_area_struct;

// A mode bit outside the permissions: the file's buffer is allocated at
// open and reads go through it instead of seq_file.
constexpr umode_t SYSFS_PREALLOC = 010000;
// Magic number reported by statfs.
constexpr unsigned long SYSFS_MAGIC = 0x62656572;

// One text file of a sysfs directory.
struct attribute {
    const char *name;
    umode_t mode;
};

// One binary file: size 0 means unbounded; reads and writes take a
// position and count within it.
struct bin_attribute {
    attribute attr;
    size_t size;
    void *private_;
    address_space *(*f_mapping)(void);
    ssize_t (*read)(struct file *file, kobject *kobj, bin_attribute *attr, char *buf, loff_t pos,
                    size_t count);
    ssize_t (*write)(struct file *file, kobject *kobj, bin_attribute *attr, char *buf, loff_t pos,
                     size_t count);
    int (*mmap)(struct file *file, kobject *kobj, bin_attribute *attr, vm_area_struct *vma);
};

// Files created together, in a subdirectory when name is set; is_visible
// gives the mode to use (0 hides the file). attrs and bin_attrs end with a
// null entry.
struct attribute_group {
    const char *name;
    umode_t (*is_visible)(kobject *kobj, attribute *attr, int n);
    umode_t (*is_bin_visible)(kobject *kobj, bin_attribute *attr, int n);
    attribute **attrs;
    bin_attribute **bin_attrs;
};

// How the text files of a kind of kobject are read and written: show
// fills a 4096-byte buffer and answers the length; store answers the
// bytes consumed; both may answer a negative error.
struct sysfs_ops {
    ssize_t (*show)(kobject *kobj, attribute *attr, char *buf);
    ssize_t (*store)(kobject *kobj, attribute *attr, const char *buf, size_t count);
};

// The root directory of sysfs (parent of parentless kobjects).
extern kernfs_node *sysfs_root_kn;
extern kernfs_root *sysfs_root;

// ---- directories ----
[[nodiscard]] int sysfs_create_dir_ns(kobject *kobj, const void *ns);
void sysfs_remove_dir(kobject *kobj);
[[nodiscard]] int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const void *new_ns);
[[nodiscard]] int sysfs_move_dir_ns(kobject *kobj, kobject *new_parent_kobj, const void *new_ns);
[[nodiscard]] int sysfs_create_mount_point(kobject *parent_kobj, const char *name);
void sysfs_remove_mount_point(kobject *parent_kobj, const char *name);

// ---- files ----
[[nodiscard]] int sysfs_create_file_ns(kobject *kobj, const attribute *attr, const void *ns);
[[nodiscard]] static inline int sysfs_create_file(kobject *kobj, const attribute *attr)
{
    return sysfs_create_file_ns(kobj, attr, nullptr);
}
[[nodiscard]] int sysfs_create_files(kobject *kobj, const attribute *const *attrs);
[[nodiscard]] int sysfs_add_file_mode_ns(kernfs_node *parent, const attribute *attr, umode_t mode,
                                         kuid_t uid, kgid_t gid, const void *ns);
[[nodiscard]] int sysfs_add_bin_file_mode_ns(kernfs_node *parent, const bin_attribute *battr,
                                             umode_t mode, kuid_t uid, kgid_t gid, const void *ns);
[[nodiscard]] int sysfs_add_file_to_group(kobject *kobj, const attribute *attr, const char *group);
[[nodiscard]] int sysfs_chmod_file(kobject *kobj, const attribute *attr, umode_t mode);
kernfs_node *sysfs_break_active_protection(kobject *kobj, const attribute *attr);
void sysfs_unbreak_active_protection(kernfs_node *kn);
void sysfs_remove_file_ns(kobject *kobj, const attribute *attr, const void *ns);
static inline void sysfs_remove_file(kobject *kobj, const attribute *attr)
{
    sysfs_remove_file_ns(kobj, attr, nullptr);
}
bool sysfs_remove_file_self(kobject *kobj, const attribute *attr);
void sysfs_remove_files(kobject *kobj, const attribute *const *attrs);
void sysfs_remove_file_from_group(kobject *kobj, const attribute *attr, const char *group);
[[nodiscard]] int sysfs_create_bin_file(kobject *kobj, const bin_attribute *attr);
void sysfs_remove_bin_file(kobject *kobj, const bin_attribute *attr);
void sysfs_notify(kobject *kobj, const char *dir, const char *attr);

// ---- links ----
[[nodiscard]] int sysfs_create_link(kobject *kobj, kobject *target, const char *name);
[[nodiscard]] int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name);
[[nodiscard]] int sysfs_create_link_sd(kernfs_node *kn, kobject *target, const char *name);
void sysfs_remove_link(kobject *kobj, const char *name);
void sysfs_delete_link(kobject *kobj, kobject *target, const char *name);
[[nodiscard]] int sysfs_rename_link_ns(kobject *kobj, kobject *target, const char *old_name,
                                       const char *new_name, const void *new_ns);
[[nodiscard]] int compat_only_sysfs_link_entry_to_kobj(kobject *kobj, kobject *target_kobj,
                                                       const char *target_name,
                                                       const char *symlink_name);

// ---- groups ----
[[nodiscard]] int sysfs_create_group(kobject *kobj, const attribute_group *grp);
[[nodiscard]] int sysfs_create_groups(kobject *kobj, const attribute_group **groups);
[[nodiscard]] int sysfs_update_group(kobject *kobj, const attribute_group *grp);
[[nodiscard]] int sysfs_update_groups(kobject *kobj, const attribute_group **groups);
void sysfs_remove_group(kobject *kobj, const attribute_group *grp);
void sysfs_remove_groups(kobject *kobj, const attribute_group **groups);
[[nodiscard]] int sysfs_merge_group(kobject *kobj, const attribute_group *grp);
void sysfs_unmerge_group(kobject *kobj, const attribute_group *grp);
[[nodiscard]] int sysfs_add_link_to_group(kobject *kobj, const char *group_name, kobject *target,
                                          const char *link_name);
void sysfs_remove_link_from_group(kobject *kobj, const char *group_name, const char *link_name);

// ---- ownership ----
[[nodiscard]] int sysfs_change_owner(kobject *kobj, kuid_t kuid, kgid_t kgid);
[[nodiscard]] int sysfs_file_change_owner(kobject *kobj, const char *name, kuid_t kuid, kgid_t kgid);
[[nodiscard]] int sysfs_link_change_owner(kobject *kobj, kobject *targ, const char *name, kuid_t kuid,
                                          kgid_t kgid);
[[nodiscard]] int sysfs_group_change_owner(kobject *kobj, const attribute_group *groups, kuid_t kuid,
                                           kgid_t kgid);
[[nodiscard]] int sysfs_groups_change_owner(kobject *kobj, const attribute_group **groups, kuid_t kuid,
                                            kgid_t kgid);

// ---- show buffers ----
// Formats into a show buffer (4096 bytes, page aligned): the characters
// stored, 0 (with a warning) for a buffer that is not a show buffer.
__printf(2, 3) int sysfs_emit(char *buf, const char *fmt, ...);
// The same at offset at (0..4095) of the show buffer.
__printf(3, 4) int sysfs_emit_at(char *buf, int at, const char *fmt, ...);

// Boot: the sysfs hierarchy and the "sysfs" file-system type.
[[nodiscard]] int sysfs_init(void);
