// Special mappings: kernel pages shown in user address spaces through areas
// that cannot merge, split or grow.
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/special_mapping.h>

// Nothing to do; its presence alone keeps the area from merging.
static void special_mapping_close(vm_area_struct *vma) {}

// Refuses every address, so an area using this operation stays in one piece and its handlers can
// rely on the layout set at installation.
static int special_mapping_split(vm_area_struct *vma, unsigned long addr) { return -EINVAL; }

static const char *special_mapping_name(vm_area_struct *vma)
{
    return ((const vm_special_mapping *)vma->vm_private_data)->name;
}

static int special_mapping_mremap(vm_area_struct *new_vma)
{
    const vm_special_mapping *sm = (const vm_special_mapping *)new_vma->vm_private_data;
    // moving another process's special pages is never meant
    if (new_vma->vm_mm != current->mm) {
        pr_warn_once("special mapping %s moved in another address space\n", sm->name);
        return -EFAULT;
    }
    // The mapping's own hook runs only after the address-space check above and may refuse the
    // move; without a hook the move is accepted.
    return sm->mremap ? sm->mremap(sm, new_vma) : 0;
}

// Declared early because the tables below point to it, while its body compares against the address
// of one of them.
static vm_fault_t special_mapping_fault(vm_fault *vmf);

static const vm_operations_struct special_mapping_vmops = {
    .close = special_mapping_close,
    .may_split = special_mapping_split,
    .mremap = special_mapping_mremap,
    .fault = special_mapping_fault,
    .name = special_mapping_name,
};

// Areas whose private data is a bare page array.
static const vm_operations_struct legacy_special_mapping_vmops = {
    .close = special_mapping_close,
    .fault = special_mapping_fault,
};

static vm_fault_t special_mapping_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    page **pages;

    // The operations table doubles as the type tag of vm_private_data: a bare page array here, a
    // vm_special_mapping otherwise. Reading it the wrong way would treat a descriptor as page
    // pointers.
    if (vma->vm_ops == &legacy_special_mapping_vmops) {
        pages = (page **)vma->vm_private_data;
    } else {
        const vm_special_mapping *sm = (const vm_special_mapping *)vma->vm_private_data;
        if (sm->fault)
            return sm->fault(sm, vma, vmf);
        pages = sm->pages;
    }
    unsigned long pgoff = vmf->pgoff;
    // The array must end with a null entry, which stops the walk before an offset can run past it.
    // With {A, B, null}, offset 1 reaches B, while offset 5 stops at the null and answers SIGBUS.
    for (; pgoff && *pages; pgoff--)
        pages++;
    if (!*pages)
        return VM_FAULT_SIGBUS;
    // The reference taken here goes with vmf->page, so the array keeps its own.
    get_page(*pages);
    vmf->page = *pages;
    return 0;
}

static vm_area_struct *__install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
                                                 unsigned long vm_flags, const vm_operations_struct *ops,
                                                 void *priv) __requires(mm->mmap_lock)
{
    vm_area_struct *vma = vm_area_alloc(mm);
    if (!vma)
        return (vm_area_struct *)ERR_PTR(-ENOMEM);
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    // VM_DONTEXPAND keeps mremap from growing the area, and the mask drops lock flags inherited
    // from def_flags. The protection below is derived from this final value.
    vma->vm_flags = ((vm_flags | mm->def_flags) & ~VM_LOCKED_MASK) | VM_DONTEXPAND;
    vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
    vma->vm_ops = ops;
    vma->vm_private_data = priv;
    // FIXME: perf_event_mmap once performance events exist.
    int ret = insert_vm_struct(mm, vma);
    if (ret) {
        // A failed insertion leaves the area unlinked, so it is freed here.
        vm_area_free(vma);
        return (vm_area_struct *)ERR_PTR(ret);
    }
    vm_stat_account(mm, vma->vm_flags, (long)(len >> PAGE_SHIFT));
    return vma;
}

// Only the pointer is stored, and later faults read through it, so spec must outlive the area.
// Failure comes back as an ERR_PTR, not null.
vm_area_struct *_install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
                                         unsigned long vm_flags, const vm_special_mapping *spec)
{
    return __install_special_mapping(mm, addr, len, vm_flags, &special_mapping_vmops, (void *)spec);
}

int install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
                            page **pages)
{
    vm_area_struct *vma =
        __install_special_mapping(mm, addr, len, vm_flags, &legacy_special_mapping_vmops, (void *)pages);
    return IS_ERR(vma) ? (int)PTR_ERR(vma) : 0;
}

// Compares the descriptor by address, not by content; the operations check rules out unrelated
// areas whose private data happens to match.
bool vma_is_special_mapping(const vm_area_struct *vma, const vm_special_mapping *sm)
{
    return vma->vm_private_data == sm &&
           (vma->vm_ops == &special_mapping_vmops || vma->vm_ops == &legacy_special_mapping_vmops);
}
