// Stand-ins of the driver core and neighbours it serves.
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/kobject.h>
#include <ovrel/cpu.h>

// --- kernel sysfs directory ---
// /sys/kernel is made by the kernel's own sysfs files; until then its
// kobject starts as a fixed, never-added record.
static kobject standin_kernel_kobj = {
    .name = "kernel",
    .kref = KREF_INIT(1),
    .state_initialized = 1,
};
STANDIN kobject *kernel_kobj = &standin_kernel_kobj;
// Until then the stand-in makes the directory itself, early, so that sets
// hung under it (the slab caches) have a place in sysfs.
static int standin_kernel_kobj_init(void)
{
    if (kernel_kobj != &standin_kernel_kobj)
        return 0;
    kobject *kobj = kobject_create_and_add("kernel", nullptr);
    if (kobj)
        kernel_kobj = kobj;
    return 0;
}
core_initcall(standin_kernel_kobj_init);
