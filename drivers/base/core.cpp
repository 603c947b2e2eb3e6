// Device records: initialisation of the parts that exist so far.
#include <ovrel/device.h>

void device_initialize(device *dev)
{
    INIT_LIST_HEAD(&dev->dma_pools);
    dev->numa_node = NUMA_NO_NODE;
    spin_lock_init(&dev->devres_lock);
    INIT_LIST_HEAD(&dev->devres_list);
}
