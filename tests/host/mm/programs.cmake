# The page allocator, the slab allocator and the per-CPU allocator compiled
# into their own programs over simulated memory (the shared host library has
# its own page and object allocators under the same names).
host_test_group(mm_pagealloc pagealloc_build.cpp vmstat_proc_build.cpp test_page_alloc.cpp
                test_page_alloc_wmark.cpp test_mm_init.cpp test_mm_init_hash.cpp test_show_mem.cpp
                test_vmstat_proc.cpp test_vmstat.cpp)
host_test_group(mm_slab slab_build.cpp test_slub.cpp test_slub_debug.cpp test_slub_sysfs.cpp)
host_test_group(mm_percpu percpu_build.cpp percpu_check.cpp test_percpu.cpp test_percpu-first.cpp)
# The memory-area code with the reverse map and population reduced to
# nothing (no pages are ever mapped on the host).
host_test_group(mm_vma vma_build.cpp test_vma.cpp test_mmap_layout.cpp)
# The reverse map and pin counting over single-threaded locks and a local
# statistics table.
host_test_group(mm_rmap rmap_build.cpp test_rmap.cpp test_anon_vma_tree.cpp test_gup_pin.cpp)
