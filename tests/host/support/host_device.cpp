// Host service: the parts of the driver core that managed resources and DMA
// pools call besides their own (names, messages, device files, references).
// Weak, so that the driver core's own definitions win once they are portable.
#include <ovrel/device.h>
#include <ovrel/printk.h>
#include <ovrel/sprintf.h>
#include <host/device.h>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {
std::mutex files_lock;
std::map<std::pair<device *, std::string>, const device_attribute *> files;
} // namespace

#define HOST_DEV_MESSAGE(fn, level)                                  \
    __attribute__((weak)) void fn(const device *dev, const char *fmt, ...) \
    {                                                                \
        char text[512];                                              \
        va_list ap;                                                  \
        va_start(ap, fmt);                                           \
        vsnprintf(text, sizeof(text), fmt, ap);                      \
        va_end(ap);                                                  \
        printk(level "%s: %s", dev_name(dev), text);                 \
    }
HOST_DEV_MESSAGE(_dev_err, KERN_ERR)
HOST_DEV_MESSAGE(_dev_warn, KERN_WARNING)
HOST_DEV_MESSAGE(_dev_info, KERN_INFO)

// Drivers are not modelled: a device's driver string is empty unless a test
// names one.
const char *host_driver_string = "";
__attribute__((weak)) const char *dev_driver_string(const device *dev) { return host_driver_string; }
__attribute__((weak)) int dev_printk_emit(int level, const device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk_emit(0, level, nullptr, fmt, ap);
    va_end(ap);
    return n;
}

// The device record as managed resources and DMA pools need it: the
// kobject side of the driver core is not part of host programs.
__attribute__((weak)) void device_initialize(device *dev)
{
    INIT_LIST_HEAD(&dev->dma_pools);
    dev->numa_node = NUMA_NO_NODE;
    spin_lock_init(&dev->devres_lock);
    INIT_LIST_HEAD(&dev->devres_list);
}

__attribute__((weak)) device *get_device(device *dev) { return dev; }
__attribute__((weak)) void put_device(device *dev) {}

__attribute__((weak)) int device_create_file(device *dev, const device_attribute *attr)
{
    std::lock_guard<std::mutex> g(files_lock);
    auto key = std::make_pair(dev, std::string(attr->attr.name));
    if (files.count(key))
        return -17;
    files[key] = attr;
    return 0;
}

__attribute__((weak)) void device_remove_file(device *dev, const device_attribute *attr)
{
    std::lock_guard<std::mutex> g(files_lock);
    files.erase(std::make_pair(dev, std::string(attr->attr.name)));
}

const device_attribute *host_device_file(device *dev, const char *name)
{
    std::lock_guard<std::mutex> g(files_lock);
    auto it = files.find(std::make_pair(dev, std::string(name)));
    return it == files.end() ? nullptr : it->second;
}

// Host programs have no device tree of the driver core: nothing to shut
// down at restart or power-off.
__attribute__((weak)) void device_shutdown(void) {}

// Registration as code that publishes its objects needs it (the workqueue
// devices): no sysfs on the host, so a registered device is only
// initialised, and unregistering releases it as the last reference would.
__attribute__((weak)) int dev_set_name(device *dev, const char *name, ...) { return 0; }
__attribute__((weak)) int device_register(device *dev)
{
    device_initialize(dev);
    return 0;
}
__attribute__((weak)) void device_unregister(device *dev)
{
    if (dev->release)
        dev->release(dev);
}
__attribute__((weak)) int kobject_uevent(kobject *kobj, enum kobject_action action) { return 0; }
