#pragma once
// Transport classes: an attribute container plus a device class with
// set-up, configure and remove hooks, giving each device of a bus a
// companion "transport" device. Anonymous transport classes have no class
// devices; only their hooks run.
#include <ovrel/attribute_container.h>
#include <ovrel/device/class.h>

struct transport_container;

struct transport_class {
    class_ class_;
    int (*setup)(transport_container *tc, device *dev, device *classdev);
    int (*configure)(transport_container *tc, device *dev, device *classdev);
    int (*remove)(transport_container *tc, device *dev, device *classdev);
};

struct transport_container {
    attribute_container ac;
    const attribute_group *statistics; // made in addition on each class device
};

struct anon_transport_class {
    transport_class tclass;
    attribute_container container;
};

static inline transport_class *class_to_transport_class(const class_ *cls)
{
    return container_of(const_cast<class_ *>(cls), transport_class, class_);
}
static inline transport_container *attribute_container_to_transport_container(attribute_container *ac)
{
    return container_of(ac, transport_container, ac);
}

[[nodiscard]] int transport_class_register(transport_class *tclass);
void transport_class_unregister(transport_class *tclass);
[[nodiscard]] int anon_transport_class_register(anon_transport_class *atc);
void anon_transport_class_unregister(anon_transport_class *atc);

void transport_setup_device(device *dev);
[[nodiscard]] int transport_add_device(device *dev);
void transport_configure_device(device *dev);
void transport_remove_device(device *dev);
void transport_destroy_device(device *dev);
