#pragma once
// The per-CPU allocator is built into this test program over simulated boot
// memory, pages and vmalloc space. The shared host library has a per-CPU
// allocator and boot-memory front ends of its own, so these names are
// renamed here; the static per-CPU section is a buffer of the test.
#include <stddef.h>
#define __alloc_percpu pcpu_test___alloc_percpu
#define __alloc_percpu_gfp pcpu_test___alloc_percpu_gfp
#define __alloc_reserved_percpu pcpu_test___alloc_reserved_percpu
#define free_percpu pcpu_test_free_percpu
#define is_kernel_percpu_address pcpu_test_is_kernel_percpu_address
#define __is_kernel_percpu_address pcpu_test___is_kernel_percpu_address
#define memblock_alloc pcpu_test_memblock_alloc
#define memblock_free pcpu_test_memblock_free
// the vmalloc space and pages under the allocator are this test's own model
#define pcpu_get_vm_areas pcpu_test_get_vm_areas
#define pcpu_free_vm_areas pcpu_test_free_vm_areas
#define vm_area_register_early pcpu_test_vm_area_register_early
#define vmap_pages_range_noflush pcpu_test_vmap_pages_range_noflush
#define vunmap_range_noflush pcpu_test_vunmap_range_noflush
#define vmalloc_to_page pcpu_test_vmalloc_to_page
#define alloc_pages_node pcpu_test_alloc_pages_node
#define __cond_resched pcpu_test___cond_resched
#define flush_tlb_kernel_range pcpu_test_flush_tlb_kernel_range
#define __vmalloc pcpu_test___vmalloc

extern char pcpu_test_static[];
extern size_t pcpu_test_static_size;
extern unsigned long pcpu_test_vmalloc_total;
#define PCPU_STATIC_START pcpu_test_static
#define PCPU_STATIC_END (pcpu_test_static + pcpu_test_static_size)
#define VMALLOC_TOTAL pcpu_test_vmalloc_total
