#pragma once
// The driver core: the generic device object, its types, attributes,
// lookup and messages; classes are in <ovrel/device/class.h>.
#include <ovrel/types.h>
#include <ovrel/gfp.h>
#include <ovrel/list.h>
#include <ovrel/spinlock.h>
#include <ovrel/mutex.h>
#include <ovrel/compiler.h>
#include <ovrel/kobject.h>
#include <ovrel/klist.h>
#include <ovrel/uidgid.h>
#include <ovrel/err.h>
#include <ovrel/dynamic_debug.h>
#include <stdarg.h>

// Start-up and probing as start-up code sees them.
// Brings up the driver core (devtmpfs, /sys/devices, buses, classes...).
void driver_init(void);
void wait_for_device_probe(void);
int driver_probe_done(void);
int devtmpfs_mount(void);
int devtmpfs_init(void);
int devtmpfs_create_node(struct device *dev);
int devtmpfs_delete_node(struct device *dev);

#define NUMA_NO_NODE (-1)

struct device;
struct device_node;
struct dma_map_ops;
struct fwnode_handle;
struct bus_type;
struct device_driver;
struct class_; // "class" is a keyword: the device class record is class_
struct module;
struct dev_pm_ops;
struct dev_pm_domain;
struct device_private_record;
struct device_physical_location;
struct device_dma_parameters;
struct bus_dma_region;
struct iommu_group;
struct dev_iommu;
struct irq_domain;
struct bin_attribute;

// A kind of device: name (DEVTYPE), files, uevent variables, node name
// and release.
struct device_type {
    const char *name;
    const attribute_group **groups;
    int (*uevent)(const device *dev, kobj_uevent_env *env);
    char *(*devnode)(const device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid);
    void (*release)(device *dev);
    const dev_pm_ops *pm;
};

// Where a device stands with its suppliers and consumers (device links).
enum dl_dev_state {
    DL_DEV_NO_DRIVER = 0,
    DL_DEV_PROBING,
    DL_DEV_DRIVER_BOUND,
    DL_DEV_UNBINDING,
};
struct dev_links_info {
    list_head suppliers;
    list_head consumers;
    list_head defer_sync;
    enum dl_dev_state status;
};

// Power-management state of a device.
// FIXME: the device power-management core fills this record in.
struct dev_pm_info {
    unsigned int can_wakeup : 1;
    unsigned int is_prepared : 1;
    unsigned int is_suspended : 1;
    list_head entry; // in the PM device list
};

// Removable state of a device.
enum device_removable {
    DEVICE_REMOVABLE_NOT_SUPPORTED = 0,
    DEVICE_REMOVABLE_UNKNOWN,
    DEVICE_FIXED,
    DEVICE_REMOVABLE,
};

// The generic device object that every bus device, class device and
// virtual device embeds.
struct device {
    kobject kobj;
    device *parent;
    device_private_record *p;       // created by device_add
    const char *init_name;          // the device's name until it has a kobject name
    const device_type *type;
    const bus_type *bus;
    device_driver *driver;          // the bound driver
    void *board_data;               // board data for the driver
    void *driver_data;              // the driver's per-device data
    struct mutex mutex;             // the device lock: probe/remove, "uevent", online
    dev_links_info links;
    dev_pm_info power;
    dev_pm_domain *pm_domain;
    irq_domain *msi_domain;
    u64 *dma_mask;                  // streaming DMA mask; null: the device does no DMA
    u64 coherent_dma_mask;          // highest bus address of coherent memory
    u64 bus_dma_limit;              // highest bus address the interconnect passes, 0: none
    const bus_dma_region *dma_range_map;
    device_dma_parameters *dma_parms;
    list_head dma_pools;            // DMA pools of the device, under the pools-list lock
    const struct dma_map_ops *dma_ops; // an IOMMU's or bounce layer's; null: direct mapping
    void *dma_io_tlb_mem;           // bounce-buffer pool
    device_node *of_node;
    fwnode_handle *fwnode;          // primary firmware node
    int numa_node;                  // NUMA node, NUMA_NO_NODE for none
    dev_t devt;                     // device number; 0: none
    u32 id;                         // instance number for bus-generated names
    spinlock devres_lock;           // protects devres_list; taken with interrupts off
    list_head devres_list;          // managed resources, oldest first
    const struct class_ *class_;    // class of a class device
    const attribute_group **groups; // extra files of this device (null-ended)
    void (*release)(device *dev);   // preferred over the type's and the class's
    iommu_group *iommu_group;
    dev_iommu *iommu;
    device_physical_location *physical_location;
    enum device_removable removable;
    bool offline_disabled : 1;
    bool offline : 1;
    bool of_node_reused : 1;
    bool state_synced : 1;
    bool match_seen : 1;
    bool dma_coherent : 1;          // DMA snoops the CPU caches: no cache maintenance
    bool probe_ready;               // set by device_add before the first probe attempt
};

static inline device *kobj_to_dev(kobject *kobj) { return container_of(kobj, device, kobj); }
static inline const device *kobj_to_dev(const kobject *kobj) { return container_of(kobj, const device, kobj); }

// The record made by device_initialize is ready for device_add; the device
// holds one reference afterwards.
void device_initialize(device *dev);
[[nodiscard]] int device_add(device *dev);
// device_initialize + device_add; after a failure the caller still puts.
[[nodiscard]] int device_register(device *dev);
void device_del(device *dev);
void device_unregister(device *dev);
device *get_device(device *dev);
void put_device(device *dev);
[[nodiscard]] __printf(2, 3) int dev_set_name(device *dev, const char *name, ...);
static inline int dev_to_node(const device *dev) { return dev->numa_node; }
static inline void set_dev_node(device *dev, int node) { dev->numa_node = node; }
static inline void *dev_get_drvdata(const device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(device *dev, void *data) { dev->driver_data = data; }
static inline void *dev_get_platdata(const device *dev) { return dev->board_data; }
static inline bool device_is_registered(const device *dev) { return dev->kobj.state_in_sysfs; }
static inline void device_lock(device *dev) __no_thread_safety_analysis /* the device mutex is per record */
{
    mutex_lock(&dev->mutex);
}
static inline void device_unlock(device *dev) __no_thread_safety_analysis /* see device_lock */
{
    mutex_unlock(&dev->mutex);
}
[[nodiscard]] static inline int device_trylock(device *dev) __no_thread_safety_analysis /* see device_lock */
{
    return mutex_trylock(&dev->mutex);
}
static inline void dev_uevent_suppress(device *dev, int val) { dev->kobj.uevent_suppress = val; }

// Class devices: a device of cls with number devt under parent, named by
// fmt; an error pointer on failure.
__printf(5, 6) device *device_create(const class_ *cls, device *parent, dev_t devt, void *drvdata,
                                     const char *fmt, ...);
__printf(6, 7) device *device_create_with_groups(const class_ *cls, device *parent, dev_t devt,
                                                 void *drvdata, const attribute_group **groups,
                                                 const char *fmt, ...);
void device_destroy(const class_ *cls, dev_t devt);

// Root devices: directly under /sys/devices.
device *__root_device_register(const char *name, module *owner);
#define root_device_register(name) __root_device_register(name, nullptr)
void root_device_unregister(device *root);

[[nodiscard]] int device_rename(device *dev, const char *new_name);
// Orders for device_move.
enum dpm_order {
    DPM_ORDER_NONE,
    DPM_ORDER_DEV_AFTER_PARENT,
    DPM_ORDER_PARENT_BEFORE_DEV,
    DPM_ORDER_DEV_LAST,
};
[[nodiscard]] int device_move(device *dev, device *new_parent, enum dpm_order dpm_order);
[[nodiscard]] int device_change_owner(device *dev, kuid_t kuid, kgid_t kgid);
[[nodiscard]] int device_offline(device *dev);
[[nodiscard]] int device_online(device *dev);
void lock_device_hotplug(void);
void unlock_device_hotplug(void);
[[nodiscard]] int lock_device_hotplug_sysfs(void);
void device_shutdown(void);
// The node name of the device (tmp holds a copy the caller frees), or null.
const char *device_get_devnode(const device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid,
                               const char **tmp);
void devices_kset_move_last(device *dev);

// /sys/devices, /sys/dev and its block and char directories
extern kset *devices_kset;
extern kobject *sysfs_dev_block_kobj;
extern kobject *sysfs_dev_char_kobj;
// Creates /sys/devices, /sys/dev, /sys/dev/block and /sys/dev/char.
int devices_init(void);

// Device attributes (files in the device's sysfs directory).
struct device_attribute {
    attribute attr;
    ssize_t (*show)(device *dev, device_attribute *attr, char *buf);
    ssize_t (*store)(device *dev, device_attribute *attr, const char *buf, size_t count);
};
// An attribute over a variable, for the generic show/store functions.
struct dev_ext_attribute {
    device_attribute attr;
    void *var;
};
#define __ATTR(_name, _mode, _show, _store)     { .attr = { .name = #_name, .mode = (umode_t)(_mode) }, .show = _show, .store = _store }
#define __ATTR_RO(_name) __ATTR(_name, 0444, _name##_show, nullptr)
#define __ATTR_WO(_name) __ATTR(_name, 0200, nullptr, _name##_store)
#define __ATTR_RW(_name) __ATTR(_name, 0644, _name##_show, _name##_store)
#define DEVICE_ATTR(_name, _mode, _show, _store)     device_attribute dev_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define DEVICE_ATTR_RO(_name) device_attribute dev_attr_##_name = __ATTR_RO(_name)
#define DEVICE_ATTR_WO(_name) device_attribute dev_attr_##_name = __ATTR_WO(_name)
#define DEVICE_ATTR_RW(_name) device_attribute dev_attr_##_name = __ATTR_RW(_name)

ssize_t device_show_ulong(device *dev, device_attribute *attr, char *buf);
ssize_t device_store_ulong(device *dev, device_attribute *attr, const char *buf, size_t count);
ssize_t device_show_int(device *dev, device_attribute *attr, char *buf);
ssize_t device_store_int(device *dev, device_attribute *attr, const char *buf, size_t count);
ssize_t device_show_bool(device *dev, device_attribute *attr, char *buf);
ssize_t device_store_bool(device *dev, device_attribute *attr, const char *buf, size_t count);

[[nodiscard]] int device_create_file(device *dev, const device_attribute *attr);
void device_remove_file(device *dev, const device_attribute *attr);
bool device_remove_file_self(device *dev, const device_attribute *attr);
[[nodiscard]] int device_create_bin_file(device *dev, const bin_attribute *attr);
void device_remove_bin_file(device *dev, const bin_attribute *attr);
[[nodiscard]] int device_add_groups(device *dev, const attribute_group **groups);
void device_remove_groups(device *dev, const attribute_group **groups);
[[nodiscard]] static inline int device_add_group(device *dev, const attribute_group *grp)
{
    const attribute_group *groups[] = {grp, nullptr};
    return device_add_groups(dev, groups);
}
static inline void device_remove_group(device *dev, const attribute_group *grp)
{
    const attribute_group *groups[] = {grp, nullptr};
    device_remove_groups(dev, groups);
}
[[nodiscard]] int devm_device_add_group(device *dev, const attribute_group *grp);
[[nodiscard]] int devm_device_add_groups(device *dev, const attribute_group **groups);
void devm_device_remove_group(device *dev, const attribute_group *grp);
void devm_device_remove_groups(device *dev, const attribute_group **groups);

// Children and matching.
int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data));
int device_for_each_child_reverse(device *parent, void *data, int (*fn)(device *dev, void *data));
device *device_find_child(device *parent, void *data, int (*match)(device *dev, void *data));
device *device_find_child_by_name(device *parent, const char *name);
device *device_find_any_child(device *parent);
int device_match_name(device *dev, const void *name);
int device_match_of_node(device *dev, const void *np);
int device_match_fwnode(device *dev, const void *fwnode);
int device_match_devt(device *dev, const void *pdevt);
int device_match_acpi_dev(device *dev, const void *adev);
int device_match_acpi_handle(device *dev, const void *handle);
int device_match_any(device *dev, const void *unused);

// Firmware nodes.
void set_primary_fwnode(device *dev, fwnode_handle *fwnode);
void set_secondary_fwnode(device *dev, fwnode_handle *fwnode);
void device_set_of_node_from_dev(device *dev, const device *dev2);
void device_set_node(device *dev, fwnode_handle *fwnode);
static inline fwnode_handle *dev_fwnode(const device *dev) { return dev->fwnode; }

// Managed resources: each record carries the function that undoes the
// acquisition; the list is released newest first when the driver detaches.
typedef void (*dr_release_t)(device *dev, void *res);
typedef int (*dr_match_t)(device *dev, void *res, void *match_data);
// `name` is the kind of resource, shown only when tracing; without one the
// record is anonymous.
void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid,
                          const char *name = nullptr);
#define devres_alloc(release, size, gfp) \
    __devres_alloc_node(release, size, gfp, NUMA_NO_NODE, #release)
#define devres_alloc_node(release, size, gfp, nid) \
    __devres_alloc_node(release, size, gfp, nid, #release)
void devres_add(device *dev, void *res);
void devres_free(void *res);
void devres_for_each_res(device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(device *dev, void *res, void *data), void *data);
void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data);
void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data);
void *devres_remove(device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data);
// Releases every managed resource of the device; answers how many.
int devres_release_all(device *dev);

// Groups bracket resources so that they can be released or forgotten
// together; a null id names the newest open group.
void *devres_open_group(device *dev, void *id, gfp_t gfp);
void devres_close_group(device *dev, void *id);
void devres_remove_group(device *dev, void *id);
int devres_release_group(device *dev, void *id);

// Managed memory, pages, per-CPU areas and actions.
[[nodiscard]] void *devm_kmalloc(device *dev, size_t size, gfp_t gfp);
[[nodiscard]] static inline void *devm_kzalloc(device *dev, size_t size, gfp_t gfp)
{
    return devm_kmalloc(dev, size, gfp | __GFP_ZERO);
}
[[nodiscard]] static inline void *devm_kmalloc_array(device *dev, size_t n, size_t size, gfp_t gfp)
{
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return devm_kmalloc(dev, bytes, gfp);
}
[[nodiscard]] static inline void *devm_kcalloc(device *dev, size_t n, size_t size, gfp_t gfp)
{
    return devm_kmalloc_array(dev, n, size, gfp | __GFP_ZERO);
}
[[nodiscard]] void *devm_krealloc(device *dev, void *ptr, size_t new_size, gfp_t gfp);
void devm_kfree(device *dev, const void *p);
[[nodiscard]] char *devm_kstrdup(device *dev, const char *s, gfp_t gfp);
const char *devm_kstrdup_const(device *dev, const char *s, gfp_t gfp);
[[nodiscard]] void *devm_kmemdup(device *dev, const void *src, size_t len, gfp_t gfp);
char *devm_kvasprintf(device *dev, gfp_t gfp, const char *fmt, va_list ap) __printf(3, 0);
char *devm_kasprintf(device *dev, gfp_t gfp, const char *fmt, ...) __printf(3, 4);
unsigned long devm_get_free_pages(device *dev, gfp_t gfp, unsigned int order);
void devm_free_pages(device *dev, unsigned long addr);
[[nodiscard]] void *__devm_alloc_percpu(device *dev, size_t size, size_t align);
#define devm_alloc_percpu(dev, type) \
    ((__typeof__(type) *)__devm_alloc_percpu((dev), sizeof(type), __alignof__(type)))
void devm_free_percpu(device *dev, void *pdata);
[[nodiscard]] int devm_add_action(device *dev, void (*action)(void *), void *data);
void devm_remove_action(device *dev, void (*action)(void *), void *data);
void devm_release_action(device *dev, void (*action)(void *), void *data);
// Adds the action, or runs it at once when the record cannot be made.
[[nodiscard]] static inline int devm_add_action_or_reset(device *dev, void (*action)(void *),
                                                         void *data)
{
    int ret = devm_add_action(dev, action, data);
    if (ret)
        action(data);
    return ret;
}

// The device's name: its initial name until added, then its kobject's.
static inline const char *dev_name(const device *dev)
{
    if (dev->init_name)
        return dev->init_name;
    return dev->kobj.name ? dev->kobj.name : "";
}
// The name of the device's driver, else of its bus or class, else "".
const char *dev_driver_string(const device *dev);
// A log message about a device: "<driver> <name>: text" with the device's
// subsystem and key stored with the record; level is a number (LOGLEVEL_*).
__printf(3, 4) int dev_printk_emit(int level, const device *dev, const char *fmt, ...);
__printf(3, 0) int dev_vprintk_emit(int level, const device *dev, const char *fmt, va_list args);
// level is a level marker (KERN_*).
__printf(3, 4) void _dev_printk(const char *level, const device *dev, const char *fmt, ...);
void _dev_emerg(const device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_alert(const device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_crit(const device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_err(const device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_warn(const device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_notice(const device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_info(const device *dev, const char *fmt, ...) __printf(2, 3);
#define dev_printk(level, dev, fmt, ...) _dev_printk(level, dev, fmt, ##__VA_ARGS__)
#define dev_emerg(dev, fmt, ...) _dev_emerg(dev, fmt, ##__VA_ARGS__)
#define dev_alert(dev, fmt, ...) _dev_alert(dev, fmt, ##__VA_ARGS__)
#define dev_crit(dev, fmt, ...) _dev_crit(dev, fmt, ##__VA_ARGS__)
#define dev_err(dev, fmt, ...) _dev_err(dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) _dev_warn(dev, fmt, ##__VA_ARGS__)
#define dev_notice(dev, fmt, ...) _dev_notice(dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) _dev_info(dev, fmt, ##__VA_ARGS__)
#define dev_dbg(dev, fmt, ...) dynamic_dev_dbg(dev, fmt, ##__VA_ARGS__)
// Probe errors: -EPROBE_DEFER records the text as the deferral reason,
// -ENOMEM prints nothing, anything else prints "error %pe: ..."; returns err.
__printf(3, 4) int dev_err_probe(const device *dev, int err, const char *fmt, ...);
__printf(3, 4) int dev_warn_probe(const device *dev, int err, const char *fmt, ...);

#include <ovrel/device/class.h>
