#pragma once
// Device classes: devices grouped by what they do, shown as
// /sys/class/NAME, and the interfaces told about every device of a class.
// "class" is a keyword here, so the record is class_.
#include <ovrel/device.h>

struct subsys_private;
struct lock_class_key;

struct class_ {
    const char *name;
    module *owner;
    const attribute_group **class_groups; // files of the class directory
    const attribute_group **dev_groups;   // files of every class device
    kobject *dev_kobj;                    // /sys/dev directory of its numbers; default /sys/dev/char
    int (*dev_uevent)(const device *dev, kobj_uevent_env *env);
    char *(*devnode)(const device *dev, umode_t *mode);
    void (*class_release)(class_ *cls);
    void (*dev_release)(device *dev);
    int (*shutdown_pre)(device *dev);
    const kobj_ns_type_operations *ns_type;
    const void *(*namespace_)(const device *dev);
    void (*get_ownership)(const device *dev, kuid_t *uid, kgid_t *gid);
    const dev_pm_ops *pm;
    subsys_private *p;
};

// A file of a class directory.
struct class_attribute {
    attribute attr;
    ssize_t (*show)(const class_ *cls, const class_attribute *attr, char *buf);
    ssize_t (*store)(const class_ *cls, const class_attribute *attr, const char *buf, size_t count);
};
#define CLASS_ATTR_RW(_name) class_attribute class_attr_##_name = __ATTR_RW(_name)
#define CLASS_ATTR_RO(_name) class_attribute class_attr_##_name = __ATTR_RO(_name)
#define CLASS_ATTR_WO(_name) class_attribute class_attr_##_name = __ATTR_WO(_name)

// A class attribute showing a constant string.
struct class_attribute_string {
    class_attribute attr;
    const char *str;
};
ssize_t show_class_attr_string(const class_ *cls, const class_attribute *attr, char *buf);

// Told about every device of its class, present and future.
struct class_interface {
    list_head node;
    const class_ *class_;
    int (*add_dev)(device *dev, class_interface *intf);
    void (*remove_dev)(device *dev, class_interface *intf);
};

// Walks the devices of a class, optionally only those of one type.
struct class_dev_iter {
    klist_iter ki;
    const device_type *type;
};

// /sys/class
extern kset *class_kset;
int classes_init(void);

[[nodiscard]] int __class_register(class_ *cls, lock_class_key *key);
#define class_register(cls) __class_register(cls, nullptr)
void class_unregister(class_ *cls);
// A new class (error pointer on failure) that class_destroy frees.
class_ *__class_create(module *owner, const char *name, lock_class_key *key);
#define class_create(name) __class_create(nullptr, name, nullptr)
void class_destroy(class_ *cls);
// Whether the class has been registered.
bool class_is_registered(const class_ *cls);

[[nodiscard]] int class_create_file_ns(const class_ *cls, const class_attribute *attr, const void *ns);
void class_remove_file_ns(const class_ *cls, const class_attribute *attr, const void *ns);
[[nodiscard]] static inline int class_create_file(const class_ *cls, const class_attribute *attr)
{
    return class_create_file_ns(cls, attr, nullptr);
}
static inline void class_remove_file(const class_ *cls, const class_attribute *attr)
{
    class_remove_file_ns(cls, attr, nullptr);
}

void class_dev_iter_init(class_dev_iter *iter, const class_ *cls, const device *start,
                         const device_type *type);
device *class_dev_iter_next(class_dev_iter *iter);
void class_dev_iter_exit(class_dev_iter *iter);
int class_for_each_device(const class_ *cls, const device *start, void *data,
                          int (*fn)(device *dev, void *data));
// The first device match accepts, with a reference, or null.
device *class_find_device(const class_ *cls, const device *start, const void *data,
                          int (*match)(device *dev, const void *data));
static inline device *class_find_device_by_devt(const class_ *cls, dev_t devt)
{
    return class_find_device(cls, nullptr, &devt, device_match_devt);
}
static inline device *class_find_device_by_name(const class_ *cls, const char *name)
{
    return class_find_device(cls, nullptr, name, device_match_name);
}

[[nodiscard]] int class_interface_register(class_interface *intf);
void class_interface_unregister(class_interface *intf);

// Compatibility directories of plain links under /sys/class.
struct class_compat;
class_compat *class_compat_register(const char *name);
void class_compat_unregister(class_compat *cls);
[[nodiscard]] int class_compat_create_link(class_compat *cls, device *dev, device *device_link);
void class_compat_remove_link(class_compat *cls, device *dev, device *device_link);
