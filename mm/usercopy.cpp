// Checks of the kernel side of copies to and from user space whose size is
// only known at run time: the buffer must be one sane object (a live stack
// object, within one slab object's user-copy window, one vmalloc area or one
// compound page) and must not touch the kernel's code. A failed check is
// treated as an attack: it is reported and the task is stopped before any
// byte moves.
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/kstrtox.h>
#include <ovrel/mm.h>
#include <ovrel/pagemap.h>
#include <ovrel/rmap.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/sparse.h>
#include <ovrel/uaccess.h>
#include <ovrel/usercopy.h>
#include <ovrel/vmalloc.h>
#include <asm/memory.h>
#include <asm/pgprot.h>
#include <asm/sections.h>
#include "slab.h"

// Set at boot from "hardened_usercopy="; read on every checked copy.
static bool enable_checks __ro_after_init = true;
static bool checks_off __read_mostly;

static int __init parse_hardened_usercopy(char *str)
{
    if (kstrtobool(str, &enable_checks))
        pr_warn("usercopy: Invalid option string for hardened_usercopy: '%s'\n", str);
    return 1;
}
__setup("hardened_usercopy=", parse_hardened_usercopy);

static int __init set_hardened_usercopy(void)
{
    if (!enable_checks)
        WRITE_ONCE(checks_off, true);
    return 0;
}
late_initcall(set_hardened_usercopy);

void usercopy_abort(const char *name, const char *detail, bool to_user, unsigned long offset, unsigned long len)
{
    pr_emerg("usercopy: Kernel memory %s attempt detected %s %s%s%s%s (offset %lu, size %lu)!\n",
             to_user ? "exposure" : "overwrite", to_user ? "from" : "to", name ? name : "unknown?!",
             detail ? " '" : "", detail ? detail : "", detail ? "'" : "", offset, len);
    BUG();
}

static __always_inline unsigned long current_sp(void)
{
    unsigned long sp;
    asm volatile("mov %0, sp" : "=r"(sp));
    return sp;
}

int check_stack_object(const void *obj, unsigned long len)
{
    unsigned long lo = (unsigned long)current->stack;
    return check_stack_object_bounds((unsigned long)obj, len, lo, lo + THREAD_SIZE, current_sp());
}

static bool overlaps(unsigned long ptr, unsigned long n, unsigned long low, unsigned long high)
{
    return ptr < high && low < ptr + n;
}

static void check_kernel_text_object(unsigned long ptr, unsigned long n, bool to_user)
{
    unsigned long text = (unsigned long)_stext, text_end = (unsigned long)_etext;
    if (overlaps(ptr, n, text, text_end))
        usercopy_abort("kernel text", nullptr, to_user, ptr - text, n);
    // the same code also appears in the linear map of physical memory
    unsigned long alias = (unsigned long)lm_alias(_stext);
    unsigned long alias_end = (unsigned long)lm_alias(_etext);
    if (alias != text && overlaps(ptr, n, alias, alias_end))
        usercopy_abort("linear kernel text", nullptr, to_user, ptr - alias, n);
}

static void check_heap_object(const void *ptr, unsigned long n, bool to_user)
{
    unsigned long addr = (unsigned long)ptr;
    if (is_vmalloc_addr(ptr) && !pagefault_disabled()) {
        vmap_area *area = find_vmap_area(addr);
        if (!area)
            usercopy_abort("vmalloc", "no area", to_user, 0, n);
        unsigned long end = area->vm ? (unsigned long)area->vm->addr + get_vm_area_size(area->vm) : area->va_end;
        if (n > end - addr)
            usercopy_abort("vmalloc", nullptr, to_user, addr - area->va_start, n);
        return;
    }
    if (!__is_lm_address(addr))
        return;
    unsigned long pfn = __phys_to_pfn(__lm_to_phys(addr));
    if (!pfn_valid(pfn) || !pfn_is_map_memory(pfn))
        return;
    page *p = virt_to_page(ptr);
    folio *f = page_folio(p);
    if (slab_test(&f->page)) {
        __check_heap_object(ptr, n, page_slab(&f->page), to_user);
    } else if (folio_test_large(f)) {
        unsigned long offset = addr - (unsigned long)folio_address(f);
        if (n > folio_size(f) - offset)
            usercopy_abort("page alloc", nullptr, to_user, offset, n);
    }
}

void __check_object_size(const void *ptr, unsigned long n, bool to_user)
{
    if (READ_ONCE(checks_off) || !n)
        return;
    unsigned long addr = (unsigned long)ptr;
    if (addr + n - 1 < addr)
        usercopy_abort("wrapped address", nullptr, to_user, 0, addr + n);
    if (addr <= 16)
        usercopy_abort("null address", nullptr, to_user, addr, n);
    switch (check_stack_object(ptr, n)) {
    case NOT_STACK:
        break;
    case GOOD_STACK:
        return;
    default:
        usercopy_abort("process stack", nullptr, to_user,
                       current_sp() - addr, n);
    }
    check_heap_object(ptr, n, to_user);
    check_kernel_text_object(addr, n, to_user);
}
