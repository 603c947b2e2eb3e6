#pragma once
// Transitional page tables for hibernation resume and kexec: a writable
// copy of a range of the kernel's mappings and a one-page identity map,
// built from pages of the caller's allocator.
#include <ovrel/types.h>

struct trans_pgd_info {
    // one zeroed page (linear address), or null
    void *(*trans_alloc_page)(void *arg);
    void *trans_alloc_arg;
};

// Copies the mappings of [start, end) from the table `src_pgd`; leaf
// entries become writable. 0 or -ENOMEM.
[[nodiscard]] int trans_pgd_copy_from(trans_pgd_info *info, const u64 *src_pgd, u64 **dst_pgdp,
                                      unsigned long start, unsigned long end);
// The same from the kernel's table.
[[nodiscard]] int trans_pgd_create_copy(trans_pgd_info *info, u64 **dst_pgdp, unsigned long start,
                                        unsigned long end);
// Maps the page at its physical address, read-only executable: answers the
// table base and the translation size field (64 - address bits).
int trans_pgd_idmap_page(trans_pgd_info *info, phys_addr_t *trans_ttbr0, unsigned long *t0sz,
                         void *page);

// The 2 KB hypervisor stub vectors (16 slots of 128 bytes) that serve the
// set-vectors (x0 = 0) and soft-restart (x0 = 1) calls at EL2 while the
// kernel's own EL2 code is replaced.
#define TRANS_PGD_VECTORS_SIZE 2048
extern "C" const char trans_pgd_stub_vectors[];
// Copies the stub vectors into a page of the caller's allocator, cleaned to
// the point of coherence: 0 with its physical address, or -ENOMEM.
[[nodiscard]] int trans_pgd_copy_el2_vectors(trans_pgd_info *info, phys_addr_t *el2_vectors);
