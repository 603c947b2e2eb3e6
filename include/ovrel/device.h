#pragma once
// The driver core as start-up code sees it.
void wait_for_device_probe(void);
int driver_probe_done(void);
int devtmpfs_mount(void);

// Device-managed resources and device messages (the driver core).
#include <ovrel/types.h>
#include <ovrel/gfp.h>
#include <ovrel/list.h>
#include <ovrel/spinlock.h>
#include <ovrel/compiler.h>
#include <ovrel/kobject.h>
#include <stdarg.h>

#define NUMA_NO_NODE (-1)

struct device_node;
struct dma_map_ops;

// The generic device object. Only the members that managed resources and
// DMA pools use exist so far; the rest of the record (kobject, bus, driver,
// class, power state, links) joins it with the rest of the driver core.
struct device {
    device *parent;
    const char *init_name;          // the device's name until it has a kobject name
    void *driver_data;
    u64 *dma_mask;                  // streaming DMA mask; null: the device does no DMA
    u64 coherent_dma_mask;          // highest bus address of coherent memory
    u64 bus_dma_limit;              // highest bus address the interconnect passes, 0: none
    list_head dma_pools;            // DMA pools of the device, under the pools-list lock
    const struct dma_map_ops *dma_ops; // an IOMMU's or bounce layer's; null: direct mapping
    bool dma_coherent;              // DMA snoops the CPU caches: no cache maintenance
    device_node *of_node;
    int numa_node;                  // NUMA node, NUMA_NO_NODE for none
    spinlock devres_lock;           // protects devres_list; taken with interrupts off
    list_head devres_list;          // managed resources, oldest first
    void (*release)(device *dev);
};

// Prepares a device record: empty managed-resource and DMA-pool lists, no
// NUMA node.
void device_initialize(device *dev);
static inline int dev_to_node(const device *dev) { return dev->numa_node; }
static inline void set_dev_node(device *dev, int node) { dev->numa_node = node; }
static inline void *dev_get_drvdata(const device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(device *dev, void *data) { dev->driver_data = data; }
device *get_device(device *dev);
void put_device(device *dev);

// Device attributes (files in the device's sysfs directory).
struct device_attribute {
    attribute attr;
    ssize_t (*show)(device *dev, device_attribute *attr, char *buf);
    ssize_t (*store)(device *dev, device_attribute *attr, const char *buf, size_t count);
};
[[nodiscard]] int device_create_file(device *dev, const device_attribute *attr);
void device_remove_file(device *dev, const device_attribute *attr);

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

const char *dev_name(const device *dev);
// The name of the device's driver, else of its bus or class, else "".
const char *dev_driver_string(const device *dev);
// A log message about a device: the record carries the device's subsystem
// and name for readers of the log; level is a number (LOGLEVEL_*).
__printf(3, 4) int dev_printk_emit(int level, const device *dev, const char *fmt, ...);
void _dev_err(const device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_warn(const device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_info(const device *dev, const char *fmt, ...) __printf(2, 3);
#define dev_err(dev, fmt, ...) _dev_err(dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) _dev_warn(dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) _dev_info(dev, fmt, ##__VA_ARGS__)
