#pragma once
// The auxiliary bus: a driver publishes parts of its device as devices named
// "MODULE.NAME.ID", and drivers (possibly in other modules) bind to them by
// "MODULE.NAME" without any firmware description.
#include <ovrel/device.h>
#include <ovrel/device/driver.h>
#include <ovrel/module.h>

#define AUXILIARY_NAME_SIZE 32
#define AUXILIARY_MODULE_PREFIX "auxiliary:"

struct auxiliary_id_entry {
    char name[AUXILIARY_NAME_SIZE]; // "MODULE.NAME"; an empty name ends a table
    unsigned long driver_data;
};

struct auxiliary_device {
    device dev;
    const char *name; // the sub-function name
    u32 id;           // unique per module and name
};

struct auxiliary_driver {
    int (*probe)(auxiliary_device *auxdev, const auxiliary_id_entry *id);
    void (*remove)(auxiliary_device *auxdev);
    void (*shutdown)(auxiliary_device *auxdev);
    int (*suspend)(auxiliary_device *auxdev, pm_message_t state);
    int (*resume)(auxiliary_device *auxdev);
    const char *name; // optional sub-function name
    device_driver driver;
    const auxiliary_id_entry *id_list;
};

static inline auxiliary_device *to_auxiliary_dev(device *dev) { return container_of(dev, auxiliary_device, dev); }
static inline auxiliary_driver *to_auxiliary_drv(const device_driver *drv)
{
    return container_of(const_cast<device_driver *>(drv), auxiliary_driver, driver);
}
static inline void *auxiliary_get_drvdata(auxiliary_device *auxdev) { return dev_get_drvdata(&auxdev->dev); }
static inline void auxiliary_set_drvdata(auxiliary_device *auxdev, void *data)
{
    dev_set_drvdata(&auxdev->dev, data);
}

[[nodiscard]] int auxiliary_device_init(auxiliary_device *auxdev);
[[nodiscard]] int __auxiliary_device_add(auxiliary_device *auxdev, const char *modname);
#define auxiliary_device_add(auxdev) __auxiliary_device_add(auxdev, KBUILD_MODNAME)
static inline void auxiliary_device_uninit(auxiliary_device *auxdev) { put_device(&auxdev->dev); }
static inline void auxiliary_device_delete(auxiliary_device *auxdev) { device_del(&auxdev->dev); }

[[nodiscard]] int __auxiliary_driver_register(auxiliary_driver *auxdrv, module *owner, const char *modname);
#define auxiliary_driver_register(auxdrv) __auxiliary_driver_register(auxdrv, THIS_MODULE, KBUILD_MODNAME)
void auxiliary_driver_unregister(auxiliary_driver *auxdrv);

device *auxiliary_find_device(device *start, const void *data, int (*match)(device *dev, const void *data));
void auxiliary_bus_init(void);
