// DMA set-up of a device: its coherence and its DMA operations.
#include <asm/dma-mapping.h>
#include <asm/cache.h>
#include <asm/cpufeature.h>
#include <ovrel/bug.h>
#include <ovrel/device.h>
#include <ovrel/panic.h>

// The cache writeback granule the system's CTR_EL0 reports, 0 when unknown.
static int cache_writeback_granule(void)
{
    unsigned int cwg = (read_sanitised_ftr_reg(SYS_CTR_EL0) >> CTR_EL0_CWG_SHIFT) & 0xf;
    return cwg ? 4 << cwg : 0;
}

void arch_setup_dma_ops(device *dev, u64 dma_base, u64 size, const iommu_ops *iommu,
                        bool coherent)
{
    int cls = cache_writeback_granule();
    WARN_TAINT(!coherent && cls > ARCH_DMA_MINALIGN, TAINT_CPU_OUT_OF_SPEC,
               "%s %s: ARCH_DMA_MINALIGN smaller than CTR_EL0.CWG (%d < %d)",
               dev_driver_string(dev), dev_name(dev), ARCH_DMA_MINALIGN, cls);
    dev->dma_coherent = coherent;
    // FIXME: with IOMMU operations the device's DMA goes through the IOMMU's
    // DMA layer over [dma_base, dma_base + size - 1] (IOMMU subsystem), and
    // a Xen guest that must bounce its buffers installs the Xen DMA
    // operations (Xen subsystem); neither exists yet, so devices use direct
    // mapping.
}

void arch_teardown_dma_ops(device *dev) { dev->dma_ops = nullptr; }
