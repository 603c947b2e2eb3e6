// The vDSO and its time data pages in user address spaces: the image the
// kernel carries (built from arch/arm64/kernel/vdso) becomes a page list at
// start-up and is mapped, below it the two "[vvar]" pages, into every
// 64-bit program at execution.
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/init.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/special_mapping.h>
#include <ovrel/string.h>
#include <ovrel/vdso_datapage.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <asm/vdso.h>

extern "C" const char vdso_start[], vdso_end[];

#define VVAR_NR_PAGES 2

static vm_fault_t vvar_fault(const vm_special_mapping *sm, vm_area_struct *vma, vm_fault *vmf);
static int vdso_mremap(const vm_special_mapping *sm, vm_area_struct *new_vma);

// The 64-bit vDSO: its image, page list and the two mappings.
static struct {
    const char *name;
    const char *start, *end;
    unsigned long page_count;
    vm_special_mapping dm; // "[vvar]"
    vm_special_mapping cm; // "[vdso]"
    unsigned long sigreturn_offset;
} vdso_info = {
    .name = "vdso",
    .start = vdso_start,
    .end = vdso_end,
    .dm = {.name = "[vvar]", .fault = vvar_fault},
    .cm = {.name = "[vdso]", .mremap = vdso_mremap},
};

// The data record starts at the page's first byte.
vdso_data_page *arch_get_vdso_data(void *vvar_page) { return (vdso_data_page *)vvar_page; }

static int vdso_mremap(const vm_special_mapping *sm, vm_area_struct *new_vma)
{
    current->mm->context.vdso_base = new_vma->vm_start;
    return 0;
}

// ---- the image ---------------------------------------------------------------------------

// The value of dynamic symbol `name` of the image (an offset from its
// start), or 0 when it has none. The image is our own build, checked to be
// ELF at start-up; the walk still stays inside it.
static unsigned long vdso_symbol_offset(const char *name)
{
    struct elf64_ehdr {
        u8 ident[16];
        u16 type, machine;
        u32 version;
        u64 entry, phoff, shoff;
        u32 flags;
        u16 ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
    };
    struct elf64_shdr {
        u32 name, type;
        u64 flags, addr, offset, size;
        u32 link, info;
        u64 addralign, entsize;
    };
    struct elf64_sym {
        u32 name;
        u8 info, other;
        u16 shndx;
        u64 value, size;
    };
    static_assert(sizeof(elf64_ehdr) == 64 && sizeof(elf64_shdr) == 64 && sizeof(elf64_sym) == 24);
    const char *img = vdso_info.start;
    unsigned long len = (unsigned long)(vdso_info.end - vdso_info.start);
    const elf64_ehdr *eh = (const elf64_ehdr *)img;
    if (eh->shoff + (u64)eh->shnum * sizeof(elf64_shdr) > len)
        return 0;
    const elf64_shdr *sh = (const elf64_shdr *)(img + eh->shoff);
    for (unsigned int i = 0; i < eh->shnum; i++) {
        if (sh[i].type != 11 /* SHT_DYNSYM */ || sh[i].link >= eh->shnum)
            continue;
        const elf64_shdr *strtab = &sh[sh[i].link];
        if (sh[i].offset + sh[i].size > len || strtab->offset + strtab->size > len)
            return 0;
        const elf64_sym *sym = (const elf64_sym *)(img + sh[i].offset);
        for (unsigned long n = 0; n < sh[i].size / sizeof(elf64_sym); n++) {
            if (sym[n].name >= strtab->size)
                continue;
            const char *s = img + strtab->offset + sym[n].name;
            if (!strncmp(s, name, strtab->size - sym[n].name))
                return sym[n].value;
        }
    }
    return 0;
}

static int __init vdso_init(void)
{
    if (memcmp(vdso_info.start, "\177ELF", 4)) {
        pr_err("vDSO is not a valid ELF object!\n");
        return -EINVAL;
    }
    vdso_info.page_count = (unsigned long)(vdso_info.end - vdso_info.start) >> PAGE_SHIFT;
    if (!vdso_info.page_count || vdso_info.page_count > 64)
        return -ENOMEM;
    page **pagelist = (page **)kcalloc(vdso_info.page_count + 1, sizeof(page *), GFP_KERNEL);
    if (!pagelist)
        return -ENOMEM;
    // the image lies in the kernel's own pages, in order
    for (unsigned long i = 0; i < vdso_info.page_count; i++)
        pagelist[i] = pfn_to_page((unsigned long)(__pa_symbol(vdso_info.start) >> PAGE_SHIFT) + i);
    vdso_info.cm.pages = pagelist;
    vdso_info.sigreturn_offset = vdso_symbol_offset("__kernel_rt_sigreturn");
    return 0;
}
arch_initcall(vdso_init);

unsigned long vdso_sigreturn_address(mm_struct *mm)
{
    if (!mm->context.vdso_base || !vdso_info.sigreturn_offset)
        return 0;
    return mm->context.vdso_base + vdso_info.sigreturn_offset;
}

// ---- the data pages ------------------------------------------------------------------------

// Page 0: the real data page, or the task's time-namespace page; page 1:
// the real page when page 0 is a namespace page, else nothing.
static vm_fault_t vvar_fault(const vm_special_mapping *sm, vm_area_struct *vma, vm_fault *vmf)
{
    unsigned long real_pfn = (unsigned long)(__pa_symbol(vdso_data) >> PAGE_SHIFT);
    if (vma->vm_mm != current->mm) {
        WARN(1, "vvar_page accessed remotely");
        if (vmf->pgoff != 0)
            return VM_FAULT_SIGBUS;
        return vmf_insert_pfn(vma, vmf->address, real_pfn);
    }
    time_namespace *ns = current_time_ns();
    vdso_data_page *ns_page = ns != &init_time_ns ? ns->vvar_page : nullptr;
    unsigned long pfn;
    switch (vmf->pgoff) {
    case 0:
        pfn = ns_page ? (unsigned long)(__pa(ns_page) >> PAGE_SHIFT) : real_pfn;
        break;
    case 1:
        if (!ns_page)
            return VM_FAULT_SIGBUS;
        pfn = real_pfn;
        break;
    default:
        return VM_FAULT_SIGBUS;
    }
    return vmf_insert_pfn(vma, vmf->address, pfn);
}

int vdso_join_timens(task_struct *task, time_namespace *ns)
{
    mm_struct *mm = task->mm;
    if (!mm)
        return 0;
    // the next access faults in the pages of the new namespace
    mmap_read_lock(mm);
    VMA_ITERATOR(vmi, mm, 0);
    vm_area_struct *vma;
    for_each_vma(vmi, vma) {
        if (vma_is_special_mapping(vma, &vdso_info.dm))
            zap_vma_ptes(vma, vma->vm_start, vma->vm_end - vma->vm_start);
    }
    mmap_read_unlock(mm);
    return 0;
}

// ---- mapping at program execution ----------------------------------------------------------

static int __setup_additional_pages(mm_struct *mm) __requires(mm->mmap_lock)
{
    unsigned long vdso_len = vdso_info.page_count << PAGE_SHIFT;
    unsigned long vvar_len = VVAR_NR_PAGES * PAGE_SIZE;
    int ret;

    if (!vdso_info.cm.pages)
        return -ENOMEM; // the image was refused at start-up
    unsigned long base = get_unmapped_area(nullptr, 0, vvar_len + vdso_len, 0, 0);
    if (IS_ERR_VALUE(base)) {
        ret = (int)(long)base;
        goto fail;
    }
    {
        vm_area_struct *vma = _install_special_mapping(mm, base, vvar_len, VM_READ | VM_MAYREAD | VM_PFNMAP,
                                                       &vdso_info.dm);
        if (IS_ERR(vma)) {
            ret = (int)PTR_ERR(vma);
            goto fail;
        }
    }
    base += vvar_len;
    mm->context.vdso_base = base;
    {
        // may-write: a debugger can plant breakpoints in a private copy
        vm_area_struct *vma = _install_special_mapping(
            mm, base, vdso_len, VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC, &vdso_info.cm);
        if (IS_ERR(vma)) {
            ret = (int)PTR_ERR(vma);
            goto fail;
        }
    }
    return 0;
fail:
    mm->context.vdso_base = 0;
    return ret;
}

int arch_setup_additional_pages(linux_binprm *bprm, int uses_interp)
{
    mm_struct *mm = current->mm;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = __setup_additional_pages(mm);
    mmap_write_unlock(mm);
    return ret;
}
