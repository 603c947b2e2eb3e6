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

// Fixed mappings: one level-2 table covers the top gigabyte; two 2 MB blocks
// hold the device tree and one level-3 table gives 4 KB slots for early I/O.
#define FIXMAP_BASE 0xffffffffc0000000UL
#define FIX_FDT_BASE 0xffffffffff000000UL
#define FIX_FDT_SIZE (4UL << 20)
#define FIX_PTE_BASE 0xffffffffff400000UL
enum fixed_addresses {
    FIX_EARLYCON_MEM_BASE,
    FIX_EARLY_DEBUG,
    __end_of_fixed_addresses,
};
#define __fix_to_virt(idx) (FIX_PTE_BASE + ((unsigned long)(idx) << 12))

extern "C" u64 kimage_voffset;
extern "C" u64 kimage_vaddr;
#define __pa_symbol(x) ((phys_addr_t)(unsigned long)(x) - kimage_voffset)
#define __phys_to_kimg(x) ((unsigned long)((x) + kimage_voffset))
