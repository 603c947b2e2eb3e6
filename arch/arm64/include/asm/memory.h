#pragma once
// The kernel's virtual address layout (4 KB pages, 48-bit addresses).
#include <ovrel/types.h>

#define VA_BITS 48
#define PAGE_OFFSET 0xffff000000000000UL
#define KIMAGE_VADDR 0xffff800008000000UL
#define MODULES_VSIZE 0x80000000UL
#define BOOT_CPU_MODE_EL1 0xe11
#define BOOT_CPU_MODE_EL2 0xe12
#define BOOT_CPU_FLAG_E2H (1UL << 32)


extern "C" u64 kimage_voffset;
extern "C" u64 kimage_vaddr;
#define __pa_symbol(x) ((phys_addr_t)(unsigned long)(x) - kimage_voffset)
#define __phys_to_kimg(x) ((unsigned long)((x) + kimage_voffset))

// The linear map: all memory at (physical - memstart_addr) | PAGE_OFFSET,
// in the lower half of the kernel addresses (bit 47 clear).
#define LINEAR_MAP_BASE PAGE_OFFSET
#define LINEAR_MAP_SIZE (1UL << (VA_BITS - 1))
#define PAGE_END (PAGE_OFFSET + LINEAR_MAP_SIZE)
// Physical addresses are limited to 48 bits.
#define PHYS_MASK_SHIFT 48
// The memory map: one 64-byte page descriptor per frame.
#define VMEMMAP_START 0xfffffc0000000000UL
#define VMEMMAP_END 0xfffffe0000000000UL
#define STRUCT_PAGE_SIZE 64
// Physical address that LINEAR_MAP_BASE maps.
extern "C" s64 memstart_addr;
#define PHYS_OFFSET ((phys_addr_t)memstart_addr)
// Kernel virtual <-> physical for linear-map and kernel-image addresses.
void *phys_to_virt(phys_addr_t phys);
phys_addr_t virt_to_phys(const void *virt);
#ifndef VMOVREL_HOST
#define __is_lm_address(addr) (((u64)(addr) - PAGE_OFFSET) < LINEAR_MAP_SIZE)
#define __lm_to_phys(addr) ((phys_addr_t)(((u64)(addr) & ~PAGE_OFFSET) + PHYS_OFFSET))
#define __kimg_to_phys(addr) ((phys_addr_t)((u64)(addr) - kimage_voffset))
#define __pa(x) (__is_lm_address(x) ? __lm_to_phys(x) : __kimg_to_phys(x))
#define __va(x) ((void *)(((phys_addr_t)(x) - PHYS_OFFSET) | PAGE_OFFSET))
// The linear-map alias of a kernel-image address (writable while the image
// itself is mapped read-only).
#define lm_alias(x) __va(__pa_symbol(x))
// The memory map's base: the descriptor of frame 0 (which need not exist).
struct page;
#define vmemmap ((page *)VMEMMAP_START - (memstart_addr >> 12))
#endif
#define __phys_to_pfn(p) ((unsigned long)((p) >> 12))
#define __pfn_to_phys(pfn) ((phys_addr_t)(pfn) << 12)
