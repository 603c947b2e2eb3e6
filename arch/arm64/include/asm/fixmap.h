#pragma once
// The fixed-address window: page slots at fixed virtual addresses, usable
// from the first instructions of the kernel on (before any page allocator)
// and afterwards for temporary mappings. Slot i is mapped at
// FIXADDR_TOP - i * 4096; slot 0 is a hole.
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <ovrel/kernel.h>

#define FIXADDR_TOP 0xfffffbfffe000000UL
// The device tree may be up to 2 MB and lie anywhere in a 2 MB block: its
// window is 4 MB, the 2 MB-aligned slots 1 to 1024.
#define MAX_FDT_SIZE SZ_2M

enum fixed_addresses {
    FIX_HOLE,
    FIX_FDT_END,
    FIX_FDT = FIX_FDT_END + (MAX_FDT_SIZE + SZ_2M) / 4096 - 1,
    FIX_EARLYCON_MEM_BASE,
    FIX_EARLY_DEBUG,
    // the writable alias through which kernel and module text is patched
    FIX_TEXT_POKE0,
    FIX_ENTRY_TRAMP_DATA = 1031,
    FIX_ENTRY_TRAMP_TEXT3,
    FIX_ENTRY_TRAMP_TEXT2,
    FIX_ENTRY_TRAMP_TEXT1,
    // early I/O remapping: 7 slots of 65 pages, from FIX_BTMAP_BEGIN down
    FIX_BTMAP_END,
    FIX_BTMAP_BEGIN = FIX_BTMAP_END + 7 * 65 - 1,
    // temporary windows onto page-table pages, one per level
    FIX_PTE,
    FIX_PMD,
    FIX_PUD,
    FIX_PGD,
    __end_of_fixed_addresses,
};
static_assert(FIX_FDT == 1024 && FIX_TEXT_POKE0 < FIX_ENTRY_TRAMP_DATA && FIX_BTMAP_END == 1035 &&
              FIX_BTMAP_BEGIN == 1489 && FIX_PGD == 1493);
#define NR_FIX_BTMAPS 65
#define FIX_BTMAPS_SLOTS 7
#define FIXADDR_SIZE ((unsigned long)__end_of_fixed_addresses << 12)
#define FIXADDR_START (FIXADDR_TOP - FIXADDR_SIZE)

#define __fix_to_virt(idx) (FIXADDR_TOP - ((unsigned long)(idx) << 12))
#define __virt_to_fix(x) ((FIXADDR_TOP - ((x) & PAGE_MASK)) >> 12)
#define fix_to_virt(idx) __fix_to_virt(idx)

#define FIXMAP_PAGE_NORMAL PAGE_KERNEL
#define FIXMAP_PAGE_RO PAGE_KERNEL_RO
#define FIXMAP_PAGE_IO PROT_DEVICE_nGnRE

// Makes the window usable with its static tables only.
void early_fixmap_init(void);
// Maps one page at the slot, or unmaps it when prot is 0.
void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, u64 prot);
#define set_fixmap_io(idx, phys) __set_fixmap(idx, phys, FIXMAP_PAGE_IO)
#define clear_fixmap(idx) __set_fixmap(idx, 0, 0)
// Maps the device tree (up to 2 MB, anywhere) and answers its virtual
// address, or null for a misplaced, misaligned or oversized tree.
void *fixmap_remap_fdt(phys_addr_t dt_phys, int *size, u64 prot = PAGE_KERNEL);
extern "C" void early_fdt_map(u64 dt_phys);
void *get_early_fdt_ptr(void);
