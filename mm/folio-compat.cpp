// Page wrappers for callers that still work on pages: each takes the page's
// folio and calls the folio operation of the same meaning.
#include <ovrel/pagemap.h>
#include <ovrel/highmem.h>
#include <ovrel/string.h>
#include <asm/cacheflush.h>

address_space *page_mapping(page *pg) { return folio_mapping(page_folio(pg)); }

void unlock_page(page *pg) { folio_unlock(page_folio(pg)); }

void end_page_writeback(page *pg) { folio_end_writeback(page_folio(pg)); }

void wait_on_page_writeback(page *pg) { folio_wait_writeback(page_folio(pg)); }

void wait_for_stable_page(page *pg) { folio_wait_stable(page_folio(pg)); }

void mark_page_accessed(page *pg) { folio_mark_accessed(page_folio(pg)); }

bool set_page_dirty(page *pg) { return folio_mark_dirty(page_folio(pg)); }

int add_to_page_cache_lru(page *pg, address_space *mapping, unsigned long index, gfp_t gfp)
{
    return filemap_add_folio(mapping, page_folio(pg), index, gfp);
}

void delete_from_page_cache(page *pg)
{
    folio *f = page_folio(pg);
    // a page that already left its mapping (truncated) has nothing to remove
    if (!f->page.mapping)
        return;
    filemap_remove_folio(f);
}

bool try_to_release_page(page *pg, gfp_t gfp) { return filemap_release_folio(page_folio(pg), gfp); }

page *pagecache_get_page(address_space *mapping, unsigned long index, unsigned int flags, gfp_t gfp)
{
    folio *f = __filemap_get_folio(mapping, index, flags & ~GETF_HEAD, gfp);
    if (!f || xa_is_value(f))
        return (page *)f;
    if (flags & GETF_HEAD)
        return &f->page;
    return folio_page(f, index - f->page.index);
}

page *grab_cache_page_write_begin(address_space *mapping, unsigned long index)
{
    return pagecache_get_page(mapping, index, GETF_LOCK | GETF_CREATE | GETF_WRITE | GETF_STABLE,
                              mapping_gfp_mask(mapping));
}

void folio_zero_range(folio *f, size_t start, size_t len)
{
    // every page is in the linear map, so a folio is one contiguous range
    memset((char *)folio_address(f) + start, 0, len);
    flush_dcache_folio(f);
}

void flush_dcache_folio(folio *f)
{
    unsigned long nr = folio_nr_pages(f);
    for (unsigned long i = 0; i < nr; i++)
        flush_dcache_page(folio_page(f, i));
}
