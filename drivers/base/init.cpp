// Driver-core start-up: the sysfs directories that devices, buses and
// classes hang under, then the buses every system has.
#include <ovrel/auxiliary_bus.h>
#include <ovrel/cpu_device.h>
#include <ovrel/device.h>
#include <ovrel/device/bus.h>
#include <ovrel/device/class.h>
#include <ovrel/device/driver.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/kobject.h>
#include <ovrel/memory.h>
#include <ovrel/node.h>
#include "base.h"

kobject *firmware_kobj;
kobject *hypervisor_kobj;

static int __init firmware_init(void)
{
    firmware_kobj = kobject_create_and_add("firmware", nullptr);
    return firmware_kobj ? 0 : -ENOMEM;
}

static int __init hypervisor_init(void)
{
    hypervisor_kobj = kobject_create_and_add("hypervisor", nullptr);
    return hypervisor_kobj ? 0 : -ENOMEM;
}

// Called once by the first kernel thread, after the other CPUs are up and
// before the start-up calls; a failed step leaves its directory missing and
// later registrations under it fail.
void __init driver_init(void)
{
    // FIXME: the no-op backing device joins with the writeback layer
    (void)devtmpfs_init();
    (void)devices_init();
    (void)buses_init();
    (void)classes_init();
    (void)firmware_init();
    (void)hypervisor_init();
    // FIXME: the device-tree core's sysfs view joins with it
    (void)platform_bus_init();
    auxiliary_bus_init();
    cpu_dev_init();
    (void)memory_dev_init();
    (void)node_dev_init();
    container_dev_init();
}
