#pragma once
// Early I/O and memory remapping: temporary mappings in the fixed-address
// window for firmware tables and device registers, before vmalloc exists.
// Seven slots of up to 65 pages each; a mapping is undone with the same
// size it was made with. Boot CPU only.
#include <ovrel/types.h>
#include <ovrel/compiler.h>

void early_ioremap_setup(void);
void early_ioremap_init(void);
// The final page tables are in place.
void early_ioremap_reset(void);
[[nodiscard]] void __iomem *early_ioremap(phys_addr_t phys_addr, unsigned long size);
[[nodiscard]] void *early_memremap(phys_addr_t phys_addr, unsigned long size);
[[nodiscard]] void *early_memremap_ro(phys_addr_t phys_addr, unsigned long size);
[[nodiscard]] void *early_memremap_prot(phys_addr_t phys_addr, unsigned long size,
                                        unsigned long prot_val);
void early_iounmap(void __iomem *addr, unsigned long size);
void early_memunmap(void *addr, unsigned long size);
u64 early_memremap_pgprot_adjust(phys_addr_t phys_addr, unsigned long size, u64 prot);
void copy_from_early_mem(void *dest, phys_addr_t src, unsigned long size);
// Late check: warns about mappings never undone; 1 if there were any.
int check_early_ioremap_leak(void);
