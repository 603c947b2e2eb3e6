#pragma once
// Attribute containers: companion class devices, each with its own files,
// attached to every device that a container's match function accepts, so
// that a bus can carry per-device data it knows nothing about.
#include <ovrel/device.h>
#include <ovrel/klist.h>
#include <ovrel/list.h>

struct attribute_container {
    list_head node;                // in the global container list, newest last
    klist containers;              // internal_container records
    class_ *class_;                // class of the created class devices
    const attribute_group *grp;    // the files of each class device, or
    device_attribute **attrs;      // a null-ended array of them (never both)
    int (*match)(attribute_container *cont, device *dev);
    unsigned long flags;
};

// Only the trigger functions run, with a null class device.
#define ATTRIBUTE_CONTAINER_NO_CLASSDEVS 0x01

static inline int attribute_container_no_classdevs(const attribute_container *atc)
{
    return atc->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}
static inline void attribute_container_set_no_classdevs(attribute_container *atc)
{
    atc->flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

typedef int (*attribute_container_fn)(attribute_container *cont, device *dev, device *classdev);

int attribute_container_register(attribute_container *cont);
// -EBUSY while class devices remain.
[[nodiscard]] int attribute_container_unregister(attribute_container *cont);
void attribute_container_add_device(device *dev, attribute_container_fn fn);
void attribute_container_remove_device(device *dev, void (*fn)(attribute_container *cont,
                                                                device *dev, device *classdev));
void attribute_container_device_trigger(device *dev, attribute_container_fn fn);
[[nodiscard]] int attribute_container_device_trigger_safe(device *dev, attribute_container_fn fn,
                                                          attribute_container_fn undo);
void attribute_container_trigger(device *dev, int (*fn)(attribute_container *cont, device *dev));
[[nodiscard]] int attribute_container_add_class_device(device *classdev);
int attribute_container_add_class_device_adapter(attribute_container *cont, device *dev,
                                                 device *classdev);
void attribute_container_remove_attrs(device *classdev);
void attribute_container_class_device_del(device *classdev);
attribute_container *attribute_container_classdev_to_container(device *classdev);
device *attribute_container_find_class_device(attribute_container *cont, device *dev);
