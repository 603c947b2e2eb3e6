// Transport classes: a bus driver calls the five steps below for each of
// its devices; every transport container that matches the device gives it
// a class device with the container's files, and the transport class's
// hooks run at set-up, configure and remove. Anonymous classes make no
// class devices, only the hooks run.
#include <ovrel/transport_class.h>
#include <ovrel/sysfs.h>
#include <ovrel/bug.h>

// Connects transport classes to the attribute containers that match a device. Each exported step
// hands the container code a static callback, which recovers the transport class and transport
// container from the generic container and calls the matching hook if one is set. A device goes
// through set-up, add, configure, remove and destroy in that order: add makes the class device
// visible, remove takes it down, and destroy drops the last reference held here. Anonymous classes
// pass through the same callbacks and are told apart by a null class device or by their remove
// hook.
int transport_class_register(transport_class *tclass)
{
    return class_register(&tclass->class_);
}

void transport_class_unregister(transport_class *tclass)
{
    class_unregister(&tclass->class_);
}

// Besides doing nothing, this function is a marker: the remove and destroy callbacks compare
// tclass->remove with its address to learn that a class has no class device.
static int anon_transport_dummy_function(transport_container *tc, device *dev, device *cdev)
{
    return 0;
}

int anon_transport_class_register(anon_transport_class *atc)
{
    // The callbacks reach the transport class through the container's class_ pointer, so it is
    // set, along with the no-classdevs flag, before the container is registered.
    atc->container.class_ = &atc->tclass.class_;
    attribute_container_set_no_classdevs(&atc->container);
    int error = attribute_container_register(&atc->container);
    if (error)
        return error;
    atc->tclass.setup = anon_transport_dummy_function;
    atc->tclass.remove = anon_transport_dummy_function;
    return 0;
}

void anon_transport_class_unregister(anon_transport_class *atc)
{
    if (unlikely(attribute_container_unregister(&atc->container)))
        WARN(1, "anon_transport_class_unregister failed\n");
}

static int transport_setup_classdev(attribute_container *cont, device *dev, device *classdev)
{
    transport_class *tclass = class_to_transport_class(cont->class_);
    transport_container *tcont = attribute_container_to_transport_container(cont);

    if (tclass->setup)
        tclass->setup(tcont, dev, classdev);
    return 0;
}

void transport_setup_device(device *dev)
{
    attribute_container_add_device(dev, transport_setup_classdev);
}

// On failure it undoes its own work in reverse order, then runs the remove hook to balance the
// earlier setup hook. The class device itself is not released here.
static int transport_add_class_device(attribute_container *cont, device *dev, device *classdev)
{
    transport_class *tclass = class_to_transport_class(cont->class_);
    transport_container *tcont = attribute_container_to_transport_container(cont);

    // an anonymous class has no class device to add
    if (!classdev)
        return 0;
    int error = attribute_container_add_class_device(classdev);
    if (error)
        goto err_remove;
    if (tcont->statistics) {
        error = sysfs_create_group(&classdev->kobj, tcont->statistics);
        // The class device is already added at this point, so its attributes and the device must
        // go before the remove hook runs; a failed add skips straight to the hook.
        if (error)
            goto err_del;
    }
    return 0;

err_del:
    attribute_container_remove_attrs(classdev);
    device_del(classdev);
err_remove:
    if (tclass->remove)
        tclass->remove(tcont, dev, classdev);
    return error;
}

// Also serves as the undo step of transport_add_device. The hook runs first, while the class
// device and its files still exist.
static int transport_remove_classdev(attribute_container *cont, device *dev, device *classdev)
{
    transport_container *tcont = attribute_container_to_transport_container(cont);
    transport_class *tclass = class_to_transport_class(cont->class_);

    if (tclass->remove)
        tclass->remove(tcont, dev, classdev);

    // Without this test an anonymous class would reach &classdev->kobj with no class device behind
    // it.
    if (tclass->remove != anon_transport_dummy_function) {
        if (tcont->statistics)
            sysfs_remove_group(&classdev->kobj, tcont->statistics);
        attribute_container_class_device_del(classdev);
    }
    return 0;
}

int transport_add_device(device *dev)
{
    return attribute_container_device_trigger_safe(dev, transport_add_class_device,
                                                   transport_remove_classdev);
}

static int transport_configure(attribute_container *cont, device *dev, device *cdev)
{
    transport_class *tclass = class_to_transport_class(cont->class_);
    transport_container *tcont = attribute_container_to_transport_container(cont);

    if (tclass->configure)
        tclass->configure(tcont, dev, cdev);
    return 0;
}

void transport_configure_device(device *dev)
{
    attribute_container_device_trigger(dev, transport_configure);
}

void transport_remove_device(device *dev)
{
    attribute_container_device_trigger(dev, transport_remove_classdev);
}

// Removal only deletes the class device; the reference is dropped here, so the memory stays valid
// between the two steps.
static void transport_destroy_classdev(attribute_container *cont, device *dev, device *classdev)
{
    transport_class *tclass = class_to_transport_class(cont->class_);

    if (tclass->remove != anon_transport_dummy_function)
        put_device(classdev);
}

void transport_destroy_device(device *dev)
{
    attribute_container_remove_device(dev, transport_destroy_classdev);
}
