// Stand-ins of DMA mapping (DMA, IOMMU and buffer sharing).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/of_reserved_mem.h>
#include <ovrel/errno.h>

// no contiguous areas or coherent pools yet: reserved regions stay reserved
STANDIN int rmem_cma_setup(reserved_mem *rmem) { return -ENOENT; }
STANDIN int rmem_dma_setup(reserved_mem *rmem) { return -ENOENT; }
