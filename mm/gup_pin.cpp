// Pins and references of user pages: taking them (under the page-table lock
// or speculatively without it), releasing them, and the pin count of a
// folio. A pin is counted apart from ordinary references so that fork,
// reclaim and migration can tell that a device or the kernel may write the
// page behind the page tables' back:
//  - a small folio gets GUP_PIN_COUNTING_BIAS references per pin;
//  - a large folio gets one reference and one compound_pincount per pin;
//  - the shared zero page is never counted.
#include <ovrel/mm.h>
#include <ovrel/rmap.h>
#include <ovrel/vmstat.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/minmax.h>
#include "gup_internal.h"

static void pin_stat(folio *f, enum node_stat_item item, long delta)
{
    mod_node_page_state(page_pgdat(&f->page), item, delta);
}

static bool is_zero_folio(folio *f) { return is_zero_pfn(page_to_pfn(&f->page)); }

bool gup_flags_get_and_pin(unsigned int flags)
{
    return (flags & (GUP_GET | GUP_PIN)) == (GUP_GET | GUP_PIN);
}

bool folio_maybe_dma_pinned(folio *f)
{
    if (folio_test_large(f))
        return atomic_read(folio_pincount_ptr(f)) > 0;
    // also true for a small folio that merely has 1024 references: the
    // answer errs on the side of "pinned"
    return page_ref_count(&f->page) >= GUP_PIN_COUNTING_BIAS;
}

// Drops refs references; the folio is freed when they were the last.
void folio_put_refs(folio *f, int refs)
{
    if (refs > 1)
        page_ref_sub_return(&f->page, refs - 1);
    folio_put(f);
}

// Raises the count by refs unless it is 0 (a folio being freed).
static bool folio_ref_try_add(folio *f, int refs)
{
    int old = page_ref_count(&f->page);
    do {
        if (old == 0)
            return false;
    } while (!atomic_try_cmpxchg(&f->page._refcount, &old, old + refs));
    return true;
}

// Speculative references on the folio of a page that nothing holds.
static folio *try_get_folio(page *pg, int refs)
{
    for (;;) {
        folio *f = page_folio(pg);
        if (WARN_ON_ONCE(page_ref_count(&f->page) < 0))
            return nullptr;
        if (!folio_ref_try_add(f, refs))
            return nullptr;
        // the page may have been split off meanwhile
        if (likely(page_folio(pg) == f))
            return f;
        folio_put_refs(f, refs);
    }
}

bool gup_page_longterm_pinnable(page *pg)
{
    if (is_zero_pfn(page_to_pfn(pg)))
        return true;
    int mt = (int)get_pfnblock_flags_mask(pg, page_to_pfn(pg), MIGRATETYPE_MASK);
    if (is_migrate_cma(mt) || is_migrate_isolate(mt))
        return false;
    return page_zonenum(pg) != ZONE_MOVABLE;
}

folio *try_grab_folio(page *pg, int refs, unsigned int flags)
{
    if (flags & GUP_GET)
        return try_get_folio(pg, refs);
    if (WARN_ON_ONCE(!(flags & GUP_PIN)))
        return nullptr;
    if (is_zero_pfn(page_to_pfn(pg)))
        return page_folio(pg);
    // the caller falls back to the locked path, which migrates the page
    if ((flags & GUP_LONGTERM) && !gup_page_longterm_pinnable(pg))
        return nullptr;
    folio *f = try_get_folio(pg, refs);
    if (!f)
        return nullptr;
    if (folio_test_large(f))
        atomic_add(refs, folio_pincount_ptr(f));
    else
        page_ref_add(&f->page, refs * (GUP_PIN_COUNTING_BIAS - 1));
    // pairs with the barrier of the reverse map's try-to-share step: either
    // the unmapping sees the pin, or we see the cleared exclusive mark
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    pin_stat(f, NR_FOLL_PIN_ACQUIRED, refs);
    return f;
}

bool try_grab_page(page *pg, unsigned int flags)
{
    folio *f = page_folio(pg);
    if (WARN_ON_ONCE(gup_flags_get_and_pin(flags)))
        return false;
    if (WARN_ON_ONCE(page_ref_count(&f->page) <= 0))
        return false;
    if (flags & GUP_GET) {
        page_ref_add(&f->page, 1);
    } else if (flags & GUP_PIN) {
        if (is_zero_folio(f))
            return true;
        if (folio_test_large(f)) {
            page_ref_add(&f->page, 1);
            atomic_add(1, folio_pincount_ptr(f));
        } else {
            page_ref_add(&f->page, GUP_PIN_COUNTING_BIAS);
        }
        pin_stat(f, NR_FOLL_PIN_ACQUIRED, 1);
    }
    return true;
}

void gup_put_folio(folio *f, int refs, unsigned int flags)
{
    if (flags & GUP_PIN) {
        if (is_zero_folio(f))
            return;
        pin_stat(f, NR_FOLL_PIN_RELEASED, refs);
        if (folio_test_large(f))
            atomic_sub(refs, folio_pincount_ptr(f));
        else
            refs *= GUP_PIN_COUNTING_BIAS;
    }
    folio_put_refs(f, refs);
}

void unpin_user_page(page *pg) { gup_put_folio(page_folio(pg), 1, GUP_PIN); }

// The folio of pages[i] and how many entries from i belong to it.
static folio *gup_folio_next(page **pages, unsigned long npages, unsigned long i, unsigned int *ntails)
{
    folio *f = page_folio(pages[i]);
    unsigned long nr = 1;
    while (i + nr < npages && page_folio(pages[i + nr]) == f)
        nr++;
    *ntails = (unsigned int)nr;
    return f;
}

// Counts in the error-pointer range are a caller bug: refuse them whole.
static bool unpin_count_bad(unsigned long npages) { return WARN_ON_ONCE(IS_ERR_VALUE(npages)); }

void unpin_user_pages(page **pages, unsigned long npages)
{
    if (unpin_count_bad(npages))
        return;
    unsigned int nr;
    for (unsigned long i = 0; i < npages; i += nr) {
        folio *f = gup_folio_next(pages, npages, i, &nr);
        gup_put_folio(f, (int)nr, GUP_PIN);
    }
}

static void gup_make_dirty(folio *f)
{
    if (folio_test_dirty(f))
        return;
    // FIXME: file folios are locked and dirtied through their mapping once
    // the page cache exists; anonymous folios only need the flag.
    set_bit(PG_dirty, &f->page.flags);
}

void unpin_user_pages_dirty_lock(page **pages, unsigned long npages, bool make_dirty)
{
    if (!make_dirty) {
        unpin_user_pages(pages, npages);
        return;
    }
    if (unpin_count_bad(npages))
        return;
    unsigned int nr;
    for (unsigned long i = 0; i < npages; i += nr) {
        folio *f = gup_folio_next(pages, npages, i, &nr);
        gup_make_dirty(f);
        gup_put_folio(f, (int)nr, GUP_PIN);
    }
}

void unpin_user_page_range_dirty_lock(page *pg, unsigned long npages, bool make_dirty)
{
    for (unsigned long i = 0; i < npages;) {
        page *p = nth_page(pg, i);
        folio *f = page_folio(p);
        // the rest of the folio from this page, capped at the pages left
        unsigned long in_folio = folio_nr_pages(f) - (unsigned long)(p - &f->page);
        unsigned long nr = min(in_folio, npages - i);
        if (make_dirty)
            gup_make_dirty(f);
        gup_put_folio(f, (int)nr, GUP_PIN);
        i += nr;
    }
}

int gup_check_get_flags(unsigned int flags)
{
    if (WARN_ON_ONCE(flags & (GUP_PIN | GUP_LONGTERM)))
        return -EINVAL;
    return 0;
}

int gup_check_pin_flags(unsigned int flags, page **pages)
{
    if (WARN_ON_ONCE(flags & GUP_GET) || WARN_ON_ONCE(!pages))
        return -EINVAL;
    return 0;
}
bool page_maybe_dma_pinned(page *p) { return folio_maybe_dma_pinned(page_folio(p)); }
