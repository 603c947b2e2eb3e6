# Portable files of arch/arm64/mm: the builder of kernel mappings, the
# page-table dump, transitional tables, zone limits, protections and the
# ASID allocator, tested on the host over a simulated
# physical arena (program host_arch).
set(PORTABLE pgtable_build.cpp ptdump.cpp zone_limits.cpp pgprot.cpp context.cpp trans_pgd.cpp
    fault_esr.cpp hugetlbpage.cpp dma-mapping.cpp)
