#pragma once
// Page services that code outside the memory manager calls: allocation,
// references, addresses, compound pages, user-page pinning and fault-in.
// The page allocator and the address-space code implement them.
#include <ovrel/mm_types.h>
#include <ovrel/gfp.h>
#include <ovrel/kernel.h>

// Allocation (2^order contiguous pages).
page *alloc_pages(gfp_t gfp, unsigned int order);
void __free_pages(page *page, unsigned int order);
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
#define alloc_page(gfp) alloc_pages(gfp, 0)
#define __free_page(page) __free_pages((page), 0)
#define __get_free_page(gfp) __get_free_pages((gfp), 0)
#define free_page(addr) free_pages((addr), 0)

// References: every page handed to another owner carries one.
void page_ref_take(page *page);
void put_page(page *page);
static inline void get_page(page *p) { page_ref_take(p); }
void folio_put(folio *folio);

// Addresses: the linear-map address of a page, the page of a linear-map
// address, the n-th page after `page` in its physically contiguous block.
void *page_address(const page *page);
page *virt_to_page(const void *addr);
page *nth_page(page *page, unsigned long n);
phys_addr_t page_to_phys(const page *page);
unsigned long page_to_pfn(const page *page);

// Compound pages and folios.
page *compound_head(page *page);
unsigned long compound_nr(page *page);
bool PageHeadHuge(const page *page);
unsigned long folio_nr_pages(const folio *folio);
page *folio_page(folio *folio, unsigned long n);
loff_t folio_pos(const folio *folio);
static inline size_t folio_size(const folio *f) { return folio_nr_pages(f) << PAGE_SHIFT; }

// Makes CPU writes to a page visible to other observers of the page.
void flush_dcache_page(page *page);

// User pages.
#define FOLL_WRITE 0x01
#define FOLL_NOFAULT 0x80
// Pins nr_pages user pages from `start` (page aligned): answers the number
// pinned (each with a reference) or a negative error.
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages);
// Answer the bytes that could not be faulted in.
size_t fault_in_readable(const char __user *uaddr, size_t size);
size_t fault_in_safe_writeable(const char __user *uaddr, size_t size);
