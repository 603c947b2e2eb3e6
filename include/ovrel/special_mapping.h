#pragma once
// Special mappings: areas that show a fixed set of kernel pages in a user
// address space (the vDSO code and data pages, signal-return pages). They
// never merge, split or grow, and fault their pages in from a page array or
// a provider's fault routine.
#include <ovrel/mm.h>
#include <ovrel/mm_types.h>

// Provided and owned by the caller, for the life of every mapping of it.
struct vm_special_mapping {
    const char *name;   // the area's name where areas are listed
    page **pages;       // pages in order, ended by a null entry (when fault is absent)
    // supplies the pages itself: a fault result
    vm_fault_t (*fault)(const vm_special_mapping *sm, vm_area_struct *vma, vm_fault *vmf);
    // told when the area moves: 0 or a negative error
    int (*mremap)(const vm_special_mapping *sm, vm_area_struct *new_vma);
};

// Installs [addr, addr + len) as a mapping of `spec` with area flags
// `vm_flags`; the caller holds the mmap lock for writing. The new area or
// an error value (-ENOMEM also when the range is taken).
[[nodiscard]] vm_area_struct *_install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
                                                       unsigned long vm_flags, const vm_special_mapping *spec)
    __requires(mm->mmap_lock);
// The same for a bare page array (null-ended): 0 or a negative error.
[[nodiscard]] int install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
                                          unsigned long vm_flags, page **pages) __requires(mm->mmap_lock);
// Whether `vma` is a mapping of `sm`.
bool vma_is_special_mapping(const vm_area_struct *vma, const vm_special_mapping *sm);
