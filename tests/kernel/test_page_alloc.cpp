// The page allocator in the image: blocks of every order, freeing back to
// the same free counts, and filling memory until allocation fails cleanly.
#include <ovrel/delay.h>
#include <ovrel/ktest.h>
#include <ovrel/rcupdate.h>
#include <ovrel/mm.h>
#include <ovrel/vmstat.h>
#include <ovrel/string.h>
#include "../../mm/internal.h"

static unsigned long free_now(void)
{
    __drain_all_pages(nullptr, true);
    refresh_cpu_vm_stats(false);
    return global_zone_page_state(NR_FREE_PAGES);
}

KTEST(page_alloc_every_order)
{
    // the allocator is up long before the cases run: its absence is a fault
    KASSERT(NODE_DATA(0));
    // frees that earlier cases left behind an RCU grace period land first
    rcu_barrier();
    unsigned long before = free_now();
    page *blocks[NR_PAGE_ORDERS];
    for (unsigned int order = 0; order <= MAX_ORDER; order++) {
        blocks[order] = alloc_pages(GFP_KERNEL, order);
        KASSERT(blocks[order]);
        KEXPECT((page_to_pfn(blocks[order]) & ((1UL << order) - 1)) == 0);
        memset(page_address(blocks[order]), 0xa5, PAGE_SIZE << order);
    }
    KEXPECT(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER + 1) == nullptr);
    for (unsigned int order = 0; order <= MAX_ORDER; order++)
        __free_pages(blocks[order], order);
    // other threads and CPUs allocate and free meanwhile: give their
    // short-lived pages time to come back, then allow a little noise
    // (less than any block of order 6 and up that the case took)
    for (int i = 0; i < 500 && free_now() != before; i++)
        msleep(1);
    long diff = (long)before - (long)free_now();
    KEXPECT(diff < 64 && diff > -64);
}

KTEST(page_alloc_fill_until_failure)
{
    KASSERT(NODE_DATA(0));
    unsigned long before = free_now();
    // chain the blocks through their own memory: nothing else is needed
    void *chain = nullptr;
    unsigned long n = 0;
    for (;;) {
        void *p = (void *)__get_free_pages(GFP_KERNEL | __GFP_NOWARN, 4);
        if (!p)
            break;
        *(void **)p = chain;
        chain = p;
        n++;
    }
    KEXPECT(n > 0);
    while (chain) {
        void *next = *(void **)chain;
        free_pages((unsigned long)chain, 4);
        chain = next;
    }
    // Other threads allocate meanwhile: a worker whose creation failed while
    // memory was exhausted is created now and keeps its stack. Every block
    // of the fill came back if no more than that is missing.
    long missing = (long)before - (long)free_now();
    KEXPECT(missing < 256);
}
