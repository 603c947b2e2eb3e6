// Clearing and copying huge pages for faults, and filling one from a user
// buffer. The subpages are visited in an order that leaves the one the
// user touched for last (so it is warm in the cache), giving way to the
// scheduler between subpages.
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/sched.h>
#include <ovrel/uaccess.h>
#include <asm/cacheflush.h>
#include <asm/page.h>

// Calls visit(i) for every subpage, the target subpage n last.
void huge_page_visit_order(unsigned int pages_per_huge_page, unsigned long target,
                           void (*visit)(unsigned long idx, void *arg), void *arg)
{
    unsigned long n = target, N = pages_per_huge_page;
    if (N > 1024) {
        for (unsigned long i = 0; i < N; i++) {
            (void)__cond_resched();
            visit(i, arg);
        }
        return;
    }
    if (2 * n <= N) {
        for (unsigned long i = N; i-- > 2 * n;) {
            (void)__cond_resched();
            visit(i, arg);
        }
        for (unsigned long i = 0; i < n; i++) {
            (void)__cond_resched();
            visit(i, arg);
            (void)__cond_resched();
            visit(2 * n - 1 - i, arg);
        }
    } else {
        unsigned long base = 2 * n - N, l = N - n;
        for (unsigned long i = 0; i < base; i++) {
            (void)__cond_resched();
            visit(i, arg);
        }
        for (unsigned long i = 0; i < l; i++) {
            (void)__cond_resched();
            visit(base + i, arg);
            (void)__cond_resched();
            visit(N - 1 - i, arg);
        }
    }
}

static unsigned long huge_target(unsigned long addr_hint, unsigned int pages_per_huge_page)
{
    unsigned long base = addr_hint & ~((unsigned long)pages_per_huge_page * PAGE_SIZE - 1);
    return (addr_hint - base) >> PAGE_SHIFT;
}

struct huge_clear_args {
    page *pg;
};
static void clear_subpage(unsigned long idx, void *arg)
{
    auto *a = (huge_clear_args *)arg;
    clear_page(page_address(nth_page(a->pg, idx)));
}

void clear_huge_page(page *pg, unsigned long addr_hint, unsigned int pages_per_huge_page)
{
    huge_clear_args a = {pg};
    huge_page_visit_order(pages_per_huge_page, huge_target(addr_hint, pages_per_huge_page),
                          clear_subpage, &a);
}

struct huge_copy_args {
    page *dst, *src;
    unsigned long base;
    vm_area_struct *vma;
};
static void copy_subpage(unsigned long idx, void *arg)
{
    auto *a = (huge_copy_args *)arg;
    copy_user_highpage(nth_page(a->dst, idx), nth_page(a->src, idx), a->base + idx * PAGE_SIZE,
                       a->vma);
}

void copy_user_huge_page(page *dst, page *src, unsigned long addr_hint, vm_area_struct *vma,
                         unsigned int pages_per_huge_page)
{
    unsigned long base = addr_hint & ~((unsigned long)pages_per_huge_page * PAGE_SIZE - 1);
    huge_copy_args a = {dst, src, base, vma};
    huge_page_visit_order(pages_per_huge_page, huge_target(addr_hint, pages_per_huge_page),
                          copy_subpage, &a);
}

long copy_huge_page_from_user(page *dst_page, const void __user *usr_src,
                              unsigned int pages_per_huge_page, bool allow_pagefault)
{
    long ret_val = (long)pages_per_huge_page * (long)PAGE_SIZE;
    for (unsigned int i = 0; i < pages_per_huge_page; i++) {
        page *subpage = nth_page(dst_page, i);
        void *kaddr = page_address(subpage);
        const char __user *src = (const char __user *)usr_src + (unsigned long)i * PAGE_SIZE;
        // FIXME: with faults not allowed the copy runs with page faults
        // disabled once the non-faulting user copy exists
        (void)allow_pagefault;
        unsigned long rc = copy_from_user(kaddr, src, PAGE_SIZE);
        ret_val -= (long)(PAGE_SIZE - rc);
        if (rc)
            break;
        flush_dcache_page(subpage);
        (void)__cond_resched();
    }
    return ret_val;
}
