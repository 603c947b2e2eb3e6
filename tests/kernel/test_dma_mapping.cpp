// A device's DMA set-up on the running CPUs: their writeback granule is
// within the DMA alignment, so a non-coherent device is set up quietly.
#include <ovrel/ktest.h>
#include <ovrel/device.h>
#include <ovrel/panic.h>
#include <asm/cache.h>
#include <asm/cpufeature.h>
#include <asm/dma-mapping.h>

KTEST(mm_arch_setup_dma_ops)
{
    device dev = {};
    device_initialize(&dev);
    dev.init_name = "ktest-dma";
    unsigned int cwg = (read_sanitised_ftr_reg(SYS_CTR_EL0) >> CTR_EL0_CWG_SHIFT) & 0xf;
    KASSERT(cwg && (4 << cwg) <= ARCH_DMA_MINALIGN);
    bool tainted = test_taint(TAINT_CPU_OUT_OF_SPEC);
    arch_setup_dma_ops(&dev, 0, 1ULL << 32, nullptr, false);
    KEXPECT(!dev.dma_coherent);
    KEXPECT(test_taint(TAINT_CPU_OUT_OF_SPEC) == tainted);
    arch_setup_dma_ops(&dev, 0, 1ULL << 32, nullptr, true);
    KEXPECT(dev.dma_coherent);
    arch_teardown_dma_ops(&dev);
    KEXPECT(dev.dma_ops == nullptr);
}
