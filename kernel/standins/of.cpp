// Stand-ins of the live device tree (device tree).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/of_device.h>
#include <ovrel/of_irq.h>

// device tree: no live tree is built yet, so no phandle resolves

STANDIN int __of_parse_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name,
                                         int cell_count, int index, phandle_args *out_args)
{
    return -ENOENT;
}
STANDIN device_node *of_get_parent(const device_node *node) { return nullptr; }
STANDIN int of_property_read_string(const device_node *np, const char *propname, const char **out_string)
{
    return -EINVAL;
}
STANDIN platform_device *of_find_device_by_node(device_node *np) { return nullptr; }

// --- of (for the platform bus) -------------------------------------------------------
// No device is made from the tree yet: no node matches, maps an interrupt,
// describes DMA or gives a module alias.
STANDIN int of_irq_get(device_node *dev, int index) { return 0; }
STANDIN int of_irq_get_byname(device_node *dev, const char *name) { return -EINVAL; }
STANDIN const of_device_id *of_match_device(const of_device_id *matches, const device *dev) { return nullptr; }
STANDIN int of_device_uevent_modalias(const device *dev, kobj_uevent_env *env) { return -ENODEV; }
STANDIN int of_dma_configure_id(device *dev, device_node *np, bool force_dma, const u32 *id) { return 0; }
STANDIN ssize_t of_device_modalias(device *dev, char *str, ssize_t len) { return -ENODEV; }
// --- of (for the driver core) ---
// No device-tree variables in device uevents until the device-tree core
// provides them.
#include <ovrel/of_device.h>
STANDIN void of_device_uevent(const device *dev, kobj_uevent_env *env) {}
