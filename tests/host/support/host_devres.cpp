// Host devices over the driver core's own managed-resource code.
#include <host/devres.h>
#include <ovrel/device.h>
#include <ovrel/list.h>

device *host_device_create(const char *name)
{
    device *dev = new device{};
    device_initialize(dev);
    // Only the pointer is stored, so name must outlive the device.
    dev->init_name = name;
    return dev;
}

void host_device_destroy(device *dev)
{
    // Must precede the delete, because the records hang off a list inside dev.
    devres_release_all(dev);
    delete dev;
}

int host_device_records(device *dev)
{
    int n = 0;
    list_head *pos;
    list_for_each(pos, &dev->devres_list)
        n++;
    return n;
}
