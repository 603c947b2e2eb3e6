// Special mappings in a real address space the test thread adopts for the
// case: pages fault in from the page array, an offset past its end is a
// bus error (a failed user copy here), the area cannot be installed over
// another, split by a partial unmap, or merged; the vDSO's own mappings.
#include <ovrel/ktest.h>
#include <ovrel/err.h>
#include <ovrel/gfp.h>
#include <ovrel/irqflags.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/sched.h>
#include <ovrel/special_mapping.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <asm/sysreg.h>
#include <asm/vdso.h>
#include "ktest_mm.h"


namespace {


constexpr unsigned long SM_ADDR = 0x300000000UL;

vm_area_struct *install(mm_struct *mm, unsigned long addr, unsigned long len, const vm_special_mapping *sm)
{
    mmap_write_lock(mm);
    vm_area_struct *vma = _install_special_mapping(mm, addr, len, VM_READ | VM_MAYREAD, sm);
    mmap_write_unlock(mm);
    return vma;
}

} // namespace

KTEST(entry_special_mapping_faults_and_shape)
{
    ktest_live_mm m;
    KASSERT(m.mm);
    page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
    KASSERT(pg);
    memset(page_address(pg), 0x5a, PAGE_SIZE);
    page *pages[] = {pg, nullptr};
    static vm_special_mapping sm = {.name = "[ktest]"};
    sm.pages = pages;

    // two pages of area over a one-page array
    vm_area_struct *vma = install(m.mm, SM_ADDR, 2 * PAGE_SIZE, &sm);
    KASSERT(!IS_ERR(vma));
    KEXPECT(vma_is_special_mapping(vma, &sm));
    KEXPECT(vma->vm_flags & VM_DONTEXPAND);
    KEXPECT(!strcmp(vma->vm_ops->name(vma), "[ktest]"));

    u8 buf[16];
    KEXPECT(copy_from_user(buf, (const void __user *)SM_ADDR, sizeof(buf)) == 0);
    KEXPECT(buf[0] == 0x5a && buf[15] == 0x5a);
    // past the array: a bus error, which a kernel copy sees as a failure
    KEXPECT(copy_from_user(buf, (const void __user *)(SM_ADDR + PAGE_SIZE), sizeof(buf)) != 0);

    // taken range; no split; whole unmap works
    vm_area_struct *again = install(m.mm, SM_ADDR + PAGE_SIZE, PAGE_SIZE, &sm);
    KEXPECT(IS_ERR(again) && PTR_ERR(again) == -ENOMEM);
    KEXPECT(vm_munmap(SM_ADDR, PAGE_SIZE) == -EINVAL);
    KEXPECT(vm_munmap(SM_ADDR, 2 * PAGE_SIZE) == 0);
    // an anonymous neighbour does not merge into it
    vma = install(m.mm, SM_ADDR, PAGE_SIZE, &sm);
    KASSERT(!IS_ERR(vma));
    KEXPECT((long)vm_mmap(nullptr, SM_ADDR + PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                          0) == (long)(SM_ADDR + PAGE_SIZE));
    mmap_read_lock(m.mm);
    vma = find_vma(m.mm, SM_ADDR);
    bool alone = vma && vma->vm_start == SM_ADDR && vma->vm_end == SM_ADDR + PAGE_SIZE;
    mmap_read_unlock(m.mm);
    KEXPECT(alone);
    KEXPECT(vm_munmap(SM_ADDR, 2 * PAGE_SIZE) == 0);
    __free_page(pg);
}

KTEST(entry_vdso_mappings)
{
    ktest_live_mm m;
    KASSERT(m.mm);
    KASSERT(arch_setup_additional_pages(nullptr, 0) == 0);
    unsigned long base = m.mm->context.vdso_base;
    KASSERT(base && !(base & (PAGE_SIZE - 1)));
    // "[vvar]" below "[vdso]": data page 0 readable, page 1 not backed
    mmap_read_lock(m.mm);
    vm_area_struct *vvar = find_vma(m.mm, base - 2 * PAGE_SIZE);
    vm_area_struct *code = find_vma(m.mm, base);
    bool shape = vvar && code && vvar->vm_start == base - 2 * PAGE_SIZE && vvar->vm_end == base &&
                 code->vm_start == base && !strcmp(vvar->vm_ops->name(vvar), "[vvar]") &&
                 !strcmp(code->vm_ops->name(code), "[vdso]") && (code->vm_flags & VM_EXEC) &&
                 !(vvar->vm_flags & VM_EXEC);
    mmap_read_unlock(m.mm);
    KEXPECT(shape);

    u32 word[2];
    KEXPECT(copy_from_user(word, (const void __user *)base, 4) == 0);
    KEXPECT(word[0] == 0x464c457f); // the image's ELF magic
    KEXPECT(copy_from_user(word, (const void __user *)(base - 2 * PAGE_SIZE), 8) == 0);
    KEXPECT(word[1] != 0);           // the counter mode of the real page
    KEXPECT(copy_from_user(word, (const void __user *)(base - PAGE_SIZE), 4) != 0);
    KEXPECT(vdso_sigreturn_address(m.mm) > base && vdso_sigreturn_address(m.mm) < base + PAGE_SIZE);
}
