#pragma once
// Host page model for host tests. A host `page *` is the page-aligned host
// address of the page's memory, so pages of one host allocation are
// "physically contiguous" exactly when their addresses are, page_address()
// is the identity and any aligned host buffer can stand for pages.
// References taken through page_ref_take/put_page are counted per page.
#include <ovrel/mm.h>

// The page record of the page holding `addr` / its memory.
static inline page *host_page(const void *addr) { return (page *)((unsigned long)addr & PAGE_MASK); }
static inline char *host_page_mem(const page *p) { return (char *)p; }
// References taken minus dropped since the last host_pages_reset().
long host_page_refs(const page *p);
// Pages currently allocated with alloc_pages / __get_free_pages.
long host_pages_allocated();
void host_pages_reset();
// The next n page allocations succeed, later ones fail (-1: never fail).
void host_pages_fail_after(long n);

// Makes the 2^order pages at `mem` (page aligned) one compound page / folio
// whose first byte lies at file position index * 4096; `huge` marks it as a
// huge-page-pool folio.
folio *host_folio_make(void *mem, unsigned int order, unsigned long index, bool huge = false);
void host_folio_forget(folio *f);
