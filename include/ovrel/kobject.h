#pragma once
// Kernel objects: named, reference-counted records shown as sysfs
// directories, sitting in a parent/child tree and gathered in sets (ksets)
// that carry the uevent hooks of their members.
#include <ovrel/types.h>
#include <ovrel/list.h>
#include <ovrel/kref.h>
#include <ovrel/spinlock.h>
#include <ovrel/uidgid.h>
#include <ovrel/gfp.h>
#include <ovrel/compiler.h>
#include <stdarg.h>
#include <ovrel/sysfs.h> // attribute, attribute_group, sysfs_ops

struct kobject;
struct kset;
struct kernfs_node;
struct sock;

// Namespace types that split sysfs directories by tag; only the network
// namespace exists besides "none".
enum kobj_ns_type {
    KOBJ_NS_TYPE_NONE = 0,
    KOBJ_NS_TYPE_NET = 1,
    KOBJ_NS_TYPES = 2,
};

// The operations of one namespace type (registered once per type).
struct kobj_ns_type_operations {
    enum kobj_ns_type type;
    bool (*current_may_mount)(void);
    void *(*grab_current_ns)(void);
    const void *(*netlink_ns)(sock *sk);
    const void *(*initial_ns)(void);
    void (*drop_ns)(void *ns);
};

// A kind of kobject: its release on the last reference, its file
// operations, the files every directory of the kind has (null-ended), the
// namespace of its children and of itself, and the owner of its files.
struct kobj_type {
    void (*release)(kobject *kobj);
    const sysfs_ops *sysfs_ops;
    const attribute_group **default_groups;
    const kobj_ns_type_operations *(*child_ns_type)(const kobject *kobj);
    const void *(*namespace_)(const kobject *kobj);
    void (*get_ownership)(const kobject *kobj, kuid_t *uid, kgid_t *gid);
};

struct kobject {
    const char *name;       // never contains '/'
    list_head entry;        // in the member list of its kset
    kobject *parent;        // counted while the object is added
    kset *kset;
    const kobj_type *ktype;
    kernfs_node *sd;        // its sysfs directory while added
    struct kref kref;
    unsigned int state_initialized : 1;
    unsigned int state_in_sysfs : 1;
    unsigned int state_add_uevent_sent : 1;
    unsigned int state_remove_uevent_sent : 1;
    unsigned int uevent_suppress : 1;
};

// Uevent actions; the value indexes the action strings.
enum kobject_action {
    KOBJ_ADD,
    KOBJ_REMOVE,
    KOBJ_CHANGE,
    KOBJ_MOVE,
    KOBJ_ONLINE,
    KOBJ_OFFLINE,
    KOBJ_BIND,
    KOBJ_UNBIND,
};

#define UEVENT_NUM_ENVP 64     // variables per event
#define UEVENT_BUFFER_SIZE 2048 // bytes of all variables of one event

// The variables of one event, KEY=VALUE strings packed back to back in buf.
struct kobj_uevent_env {
    char *argv[3];
    char *envp[UEVENT_NUM_ENVP];
    int envp_idx;
    char buf[UEVENT_BUFFER_SIZE];
    int buflen;
};

// Uevent hooks of a kset for its members: filter (0 drops the event), the
// subsystem name, and extra variables (nonzero ends the event).
struct kset_uevent_ops {
    int (*filter)(const kobject *kobj);
    const char *(*name)(const kobject *kobj);
    int (*uevent)(const kobject *kobj, kobj_uevent_env *env);
};

// A set of kobjects, itself a kobject (a directory).
struct kset {
    list_head list;
    spinlock list_lock;
    kobject kobj;
    const kset_uevent_ops *uevent_ops;
};

// A file of a plain kobject directory.
struct kobj_attribute {
    attribute attr;
    ssize_t (*show)(kobject *kobj, kobj_attribute *attr, char *buf);
    ssize_t (*store)(kobject *kobj, kobj_attribute *attr, const char *buf, size_t count);
};
// Dispatches a file's show/store to its kobj_attribute; -EIO when missing.
extern const sysfs_ops kobj_sysfs_ops;

// /sys/kernel, /sys/kernel/mm, /sys/hypervisor, /sys/power, /sys/firmware
extern kobject *kernel_kobj;
extern kobject *mm_kobj;
extern kobject *hypervisor_kobj;
extern kobject *power_kobj;
extern kobject *firmware_kobj;

// The number of the last uevent sent.
extern u64 uevent_seqnum;

void kobject_init(kobject *kobj, const kobj_type *ktype);
[[nodiscard]] __printf(2, 3) int kobject_set_name(kobject *kobj, const char *fmt, ...);
[[nodiscard]] __printf(2, 0) int kobject_set_name_vargs(kobject *kobj, const char *fmt, va_list vargs);
static inline const char *kobject_name(const kobject *kobj) { return kobj->name; }
// Names the object and adds it under parent (or its kset); 0 or an error.
[[nodiscard]] __printf(3, 4) int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...);
// Initialises and adds the kobject under its kset (or parent) with the
// formatted name; 0 or a negative error.
[[nodiscard]] __printf(4, 5) int kobject_init_and_add(kobject *kobj, const kobj_type *ktype,
                                                      kobject *parent, const char *fmt, ...);
void kobject_del(kobject *kobj);
// A new plain directory, or null.
[[nodiscard]] kobject *kobject_create_and_add(const char *name, kobject *parent);
[[nodiscard]] int kobject_rename(kobject *kobj, const char *new_name);
[[nodiscard]] int kobject_move(kobject *kobj, kobject *new_parent);
kobject *kobject_get(kobject *kobj);
[[nodiscard]] kobject *kobject_get_unless_zero(kobject *kobj);
void kobject_put(kobject *kobj);
// "/a/b/c" for the object and its ancestors, newly allocated, or null.
[[nodiscard]] char *kobject_get_path(const kobject *kobj, gfp_t flag);
void kobject_get_ownership(const kobject *kobj, kuid_t *uid, kgid_t *gid);
const void *kobject_namespace(const kobject *kobj);

static inline const kobj_type *get_ktype(const kobject *kobj) { return kobj->ktype; }

void kset_init(kset *k);
[[nodiscard]] int kset_register(kset *k);
void kset_unregister(kset *k);
// A new set shown as a directory under parent, or null.
[[nodiscard]] kset *kset_create_and_add(const char *name, const kset_uevent_ops *uevent_ops,
                                        kobject *parent_kobj);
// The member of that name with a reference, or null.
[[nodiscard]] kobject *kset_find_obj(kset *k, const char *name);
static inline kset *to_kset(kobject *kobj) { return kobj ? container_of(kobj, kset, kobj) : nullptr; }
static inline kset *kset_get(kset *k) { return k ? to_kset(kobject_get(&k->kobj)) : nullptr; }
static inline void kset_put(kset *k) { kobject_put(&k->kobj); }

// Namespace-type registry.
[[nodiscard]] int kobj_ns_type_register(const kobj_ns_type_operations *ops);
int kobj_ns_type_registered(enum kobj_ns_type type);
const kobj_ns_type_operations *kobj_child_ns_ops(const kobject *parent);
const kobj_ns_type_operations *kobj_ns_ops(const kobject *kobj);
bool kobj_ns_current_may_mount(enum kobj_ns_type type);
void *kobj_ns_grab_current(enum kobj_ns_type type);
const void *kobj_ns_netlink(enum kobj_ns_type type, sock *sk);
const void *kobj_ns_initial(enum kobj_ns_type type);
void kobj_ns_drop(enum kobj_ns_type type, void *ns);

// Uevents.
int kobject_uevent(kobject *kobj, enum kobject_action action);
int kobject_uevent_env(kobject *kobj, enum kobject_action action, char *envp[]);
// Parses a write to a "uevent" file and sends the event.
int kobject_synth_uevent(kobject *kobj, const char *buf, size_t count);
// Appends one formatted variable; 0 or -ENOMEM when the record is full.
[[nodiscard]] __printf(2, 3) int add_uevent_var(kobj_uevent_env *env, const char *format, ...);
