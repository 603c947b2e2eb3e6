#pragma once
// The kernel side of a user-space fault handler's answers: fill holes of a
// range registered with a userfaultfd context by copying a page from the
// handler's buffer, by mapping the zero page, or by mapping a page already
// in the shared-memory cache (continue), and switch write protection of a
// range on or off. Fills never replace a present entry (-EEXIST). Start and
// length are page-aligned and non-zero (the descriptor layer checks them).
// mmap_changing is non-zero while a non-cooperative event (a remap of the
// range) is being delivered: every operation then answers -EAGAIN.
#include <ovrel/types.h>
#include <ovrel/atomic.h>

struct mm_struct;
struct vm_area_struct;
struct page;

// mcopy_atomic mode: map the copied pages write-protected.
#define MCOPY_MODE_WP 0x2UL

// Bytes filled (> 0), or an error when nothing was.
[[nodiscard]] ssize_t mcopy_atomic(mm_struct *mm, unsigned long dst_start, unsigned long src_start,
                                   unsigned long len, atomic_t *mmap_changing, unsigned long mode);
[[nodiscard]] ssize_t mfill_zeropage(mm_struct *mm, unsigned long start, unsigned long len,
                                     atomic_t *mmap_changing);
[[nodiscard]] ssize_t mcopy_continue(mm_struct *mm, unsigned long start, unsigned long len,
                                     atomic_t *mmap_changing);
[[nodiscard]] int mwriteprotect_range(mm_struct *mm, unsigned long start, unsigned long len, bool enable,
                                      atomic_t *mmap_changing);
// Changes the write protection of [start, start + len) of vma (the mmap
// lock is held).
void uffd_wp_range(mm_struct *mm, vm_area_struct *vma, unsigned long start, unsigned long len, bool enable);
// Maps pg at addr: 0, -EEXIST for a present entry, -EFAULT past the end of
// a shared-memory file.
[[nodiscard]] int mfill_atomic_install_pte(mm_struct *mm, u64 *pmd, vm_area_struct *vma, unsigned long addr,
                                           page *pg, bool newly_allocated, bool wp_copy);
