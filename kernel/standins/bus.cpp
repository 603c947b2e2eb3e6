// Stand-ins of the bus side of the driver core (buses, drivers, the platform bus).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/device/bus.h>
#include <ovrel/device/driver.h>

// --- bus ---
// No bus keeps a list yet: devices are made but never matched or probed,
// and lookups find nothing.
STANDIN device platform_bus;
STANDIN extern const bus_type platform_bus_type;
const bus_type platform_bus_type = {.name = "platform"};
STANDIN int bus_register(const bus_type *bus) { return 0; }
STANDIN int driver_register(device_driver *drv) { return 0; }
STANDIN void driver_unregister(device_driver *drv) {}
STANDIN int driver_set_override(device *dev, const char **override, const char *s, size_t len) { return -EINVAL; }
STANDIN device *bus_find_device(const bus_type *bus, device *start, const void *data,
                                int (*match)(device *dev, const void *data))
{
    return nullptr;
}
STANDIN platform_device *platform_device_alloc(const char *name, int id)
{
    platform_device *pdev = (platform_device *)kzalloc(sizeof(*pdev), GFP_KERNEL);
    if (!pdev)
        return nullptr;
    pdev->name = name;
    pdev->id = id;
    device_initialize(&pdev->dev);
    return pdev;
}
STANDIN void platform_device_put(platform_device *pdev)
{
    if (pdev)
        put_device(&pdev->dev);
}
STANDIN void platform_device_unregister(platform_device *pdev) {}
