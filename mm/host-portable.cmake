# Portable files of mm: boot memory and early remapping (program host_mm);
# memory pools and DMA pools (program host_mm).
set(PORTABLE memblock.cpp early_ioremap.cpp mempool.cpp dmapool.cpp)
# The vmalloc allocator; its page-table work is simulated on the host (program host_mm).
list(APPEND PORTABLE vmap_area.cpp vmalloc.cpp vmap_block.cpp vmalloc_info.cpp)
# Helpers on top of kmalloc (duplicates, arrays), over the host kmalloc.
list(APPEND PORTABLE util.cpp)
# Range arithmetic of page-table walks (flush plans, freeing bounds, fault-around).
list(APPEND PORTABLE pgtable_range.cpp)
# The interval tree of a file's areas and the overcommit arithmetic (program host_mm).
list(APPEND PORTABLE interval_tree.cpp overcommit.cpp)
# The decisions of range faults for device mirroring (what each entry becomes).
list(APPEND PORTABLE hmm_core.cpp)
