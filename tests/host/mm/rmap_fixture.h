#pragma once
// Shared by the reverse-map and pinning tests: areas without an address
// space's page tables, folios made of plain page descriptors.
#include <ovrel/rmap.h>
#include <ovrel/mm.h>
#include <ovrel/vmstat.h>
#include <host/support.h>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

extern long rmap_test_node_stat[NR_VM_NODE_STAT_ITEMS];
extern int rmap_test_folios_freed;
extern unsigned long rmap_test_zero_pfn;
extern int rmap_test_pageblock_mt;

// An area [start, end) with a page offset, in an address space that only
// has its page-table lock.
struct test_area {
    std::unique_ptr<mm_struct> mm;
    vm_area_struct vma{};
    test_area(unsigned long pgoff, unsigned long npages, mm_struct *shared_mm = nullptr)
    {
        if (!shared_mm) {
            mm = std::make_unique<mm_struct>();
            shared_mm = mm.get();
        }
        vma.vm_mm = shared_mm;
        vma.vm_start = 0x400000 + (pgoff << PAGE_SHIFT);
        vma.vm_end = vma.vm_start + (npages << PAGE_SHIFT);
        vma.vm_pgoff = pgoff;
        vma.vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
        INIT_LIST_HEAD(&vma.anon_vma_chain);
    }
    int chains() const
    {
        int n = 0;
        for (list_head *l = vma.anon_vma_chain.next; l != &vma.anon_vma_chain; l = l->next)
            n++;
        return n;
    }
};

// A folio of 2^order descriptors that no allocator owns, with one reference.
struct test_folio {
    std::vector<page> pages;
    explicit test_folio(unsigned int order = 0) : pages(1UL << order)
    {
        for (auto &p : pages) {
            p = page{};
            atomic_set(&p._mapcount, -1);
        }
        set_page_count(&pages[0], 1);
        if (order) {
            __SetPageHead(&pages[0]);
            for (size_t i = 1; i < pages.size(); i++)
                set_compound_head(&pages[i], &pages[0]);
            pages[1].compound_order = (u8)order;
            atomic_set(&pages[1].compound_mapcount, -1);
            atomic_set(&pages[1].compound_pincount, 0);
        }
    }
    folio *f() { return (folio *)&pages[0]; }
    page *pg(size_t i = 0) { return &pages[i]; }
    int refs() { return page_ref_count(&pages[0]); }
};
