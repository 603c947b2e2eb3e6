# Portable files of mm: boot memory and early remapping (program host_mm);
# memory pools and DMA pools (program host_pools).
set(PORTABLE memblock.cpp early_ioremap.cpp mempool.cpp dmapool.cpp)
