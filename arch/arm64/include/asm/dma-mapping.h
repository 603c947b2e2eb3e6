#pragma once
// The architecture's part in setting up a device for DMA.
#include <ovrel/types.h>

struct device;
struct iommu_ops;

// Records whether the device's DMA is cache-coherent and picks its DMA
// operations (an IOMMU's over [dma_base, dma_base + size - 1] when given).
// A non-coherent device on a CPU whose cache writeback granule exceeds the
// DMA buffer alignment warns and taints the kernel: buffers sharing a
// granule could be corrupted by cache maintenance.
void arch_setup_dma_ops(device *dev, u64 dma_base, u64 size, const iommu_ops *iommu,
                        bool coherent);
void arch_teardown_dma_ops(device *dev);
