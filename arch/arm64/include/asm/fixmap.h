#pragma once
// Fixed virtual mappings used before the kernel's own page tables exist: the
// device tree and single pages of early I/O (the early console).
#include <asm/memory.h>

#define PROT_DEVICE_nGnRE 0x0060000000000413UL // valid page, AF, attr 4, PXN, UXN
#define PROT_NORMAL_BLOCK 0x00e8000000000701UL // valid block, AF, inner shareable, attr 0, PXN, UXN

void early_fixmap_init(void);
void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, u64 prot);
#define set_fixmap_io(idx, phys) __set_fixmap(idx, phys, PROT_DEVICE_nGnRE)
#define fix_to_virt(idx) __fix_to_virt(idx)
// Maps the device tree (up to 2 MB, anywhere) and answers its virtual address.
void *fixmap_remap_fdt(phys_addr_t dt_phys, int *size);
extern "C" void early_fdt_map(u64 dt_phys);
void *get_early_fdt_ptr(void);
