#pragma once
// The page cache: folios of a file kept in its address_space, found,
// inserted, read, written, waited on and truncated. The records are in
// <ovrel/address_space.h>.
#include <ovrel/address_space.h>
#include <ovrel/mm.h>
#include <ovrel/rmap.h>
#include <ovrel/bitops.h>
#include <ovrel/wait.h>

struct vm_fault;
struct vm_area_struct;

// ---- folio flags the page cache uses ----
#define PAGECACHE_FOLIO_FLAG(name, bit)                                                              \
    static inline bool folio_test_##name(const folio *f) { return test_bit(bit, &f->page.flags); }   \
    static inline void folio_set_##name(folio *f) { set_bit(bit, &f->page.flags); }                 \
    static inline void folio_clear_##name(folio *f) { clear_bit(bit, &f->page.flags); }             \
    static inline void __folio_set_##name(folio *f) { __set_bit(bit, &f->page.flags); }             \
    static inline void __folio_clear_##name(folio *f) { __clear_bit(bit, &f->page.flags); }         \
    static inline bool folio_test_clear_##name(folio *f) { return test_and_clear_bit(bit, &f->page.flags); } \
    static inline bool folio_test_set_##name(folio *f) { return test_and_set_bit(bit, &f->page.flags); }
// (folio_set_referenced and folio_clear_referenced are the reverse map's.)
static inline bool folio_test_referenced(const folio *f) { return test_bit(PG_referenced, &f->page.flags); }
static inline void __folio_set_referenced(folio *f) { __set_bit(PG_referenced, &f->page.flags); }
PAGECACHE_FOLIO_FLAG(active, PG_active)
PAGECACHE_FOLIO_FLAG(workingset, PG_workingset)
PAGECACHE_FOLIO_FLAG(waiters, PG_waiters)
PAGECACHE_FOLIO_FLAG(error, PG_error)
PAGECACHE_FOLIO_FLAG(private, PG_private)
PAGECACHE_FOLIO_FLAG(private_2, PG_private_2)
PAGECACHE_FOLIO_FLAG(writeback, PG_writeback)
PAGECACHE_FOLIO_FLAG(mappedtodisk, PG_mappedtodisk)
PAGECACHE_FOLIO_FLAG(lru, PG_lru)
// The readahead mark (PG_reclaim while the folio is not under write-back).
PAGECACHE_FOLIO_FLAG(readahead, PG_reclaim)
#undef PAGECACHE_FOLIO_FLAG

// uptodate: set with release ordering after the data is written, read with
// acquire ordering before the data is used.
static inline bool folio_test_uptodate(const folio *f)
{
    return (__atomic_load_n(&f->page.flags, __ATOMIC_ACQUIRE) >> PG_uptodate) & 1;
}
static inline void folio_mark_uptodate(folio *f)
{
    __atomic_fetch_or(&f->page.flags, 1UL << PG_uptodate, __ATOMIC_RELEASE);
}
static inline void folio_clear_uptodate(folio *f) { clear_bit(PG_uptodate, &f->page.flags); }
static inline bool PageUptodate(const page *p) { return folio_test_uptodate(page_folio(p)); }
static inline void SetPageUptodate(page *p) { folio_mark_uptodate(page_folio(p)); }
static inline bool folio_test_has_private(const folio *f)
{
    return f->page.flags & ((1UL << PG_private) | (1UL << PG_private_2));
}
static inline void __folio_set_locked(folio *f) { __set_bit(PG_locked, &f->page.flags); }
static inline void __folio_clear_locked(folio *f) { __clear_bit(PG_locked, &f->page.flags); }
static inline void folio_set_dirty_flag(folio *f) { set_bit(PG_dirty, &f->page.flags); }
static inline bool folio_test_clear_dirty(folio *f) { return test_and_clear_bit(PG_dirty, &f->page.flags); }
static inline bool folio_test_set_dirty(folio *f) { return test_and_set_bit(PG_dirty, &f->page.flags); }

static inline address_space *folio_mapping_raw(const folio *f) { return READ_ONCE(f->page.mapping); }
// The file mapping of a page-cache folio, or null (anonymous or none).
address_space *folio_mapping(folio *folio);
address_space *page_mapping(page *page);
static inline unsigned long folio_index(const folio *f) { return f->page.index; }
static inline unsigned long folio_next_index(const folio *f) { return f->page.index + folio_nr_pages(f); }
static inline int folio_ref_count(const folio *f) { return atomic_read(&f->page._refcount); }
static inline void folio_get(folio *f) { page_ref_take(&f->page); }
static inline void folio_ref_add(folio *f, int nr) { atomic_add(nr, &f->page._refcount); }
// Takes a reference unless the folio is being freed (count 0).
static inline bool folio_try_get(folio *f)
{
    int c = atomic_read(&f->page._refcount);
    do {
        if (!c)
            return false;
    } while (!atomic_try_cmpxchg(&f->page._refcount, &c, c + 1));
    return true;
}
// The folio's pages, or for a hugetlb folio one.
static inline unsigned long folio_cache_pages(const folio *f)
{
    return folio_test_hugetlb(f) ? 1 : folio_nr_pages(f);
}
static inline void *folio_address(const folio *f) { return page_address(&f->page); }
// Does the folio hold page offset index of its file?
static inline bool folio_contains(const folio *f, unsigned long index)
{
    return index - f->page.index < folio_nr_pages(f);
}
void folio_zero_range(folio *folio, size_t start, size_t len);
void flush_dcache_folio(folio *folio);

// The largest byte offset: "to the end of the file" in inclusive ranges.
#define LLONG_MAX_OFFSET ((loff_t)0x7fffffffffffffffLL)

// LRU services of reclaim. Declared ahead of their implementation.
void folio_mark_accessed(folio *folio);
void folio_add_lru(folio *folio);
// Dirtying of the write-back code. Declared ahead of its implementation.
bool folio_mark_dirty(folio *folio);
bool set_page_dirty(page *page);
bool noop_dirty_folio(address_space *mapping, folio *folio);
bool filemap_dirty_folio(address_space *mapping, folio *folio);

// ---- folio batches ----
#define FOLIO_BATCH_SIZE 15
struct folio_batch {
    u8 nr;
    folio *folios[FOLIO_BATCH_SIZE];
};
static inline void folio_batch_init(folio_batch *fb) { fb->nr = 0; }
static inline void folio_batch_reinit(folio_batch *fb) { fb->nr = 0; }
static inline unsigned int folio_batch_count(const folio_batch *fb) { return fb->nr; }
static inline unsigned int folio_batch_space(const folio_batch *fb) { return FOLIO_BATCH_SIZE - fb->nr; }
// Adds a folio: answers the room left (0: the batch is full).
static inline unsigned int folio_batch_add(folio_batch *fb, folio *f)
{
    fb->folios[fb->nr++] = f;
    return folio_batch_space(fb);
}
// Drops the references of the batch's folios and empties it.
void folio_batch_release(folio_batch *fb);
// Compacts the batch in place, dropping its value entries.
void folio_batch_remove_exceptionals(folio_batch *fb);

// ---- folio locks and page waits ----
// A task waiting for a bit of a folio: the queue entry, then the folio and
// the bit. Asynchronous readers (IOCB_WAITQ) supply their own, with their
// own wake function.
struct folio_waiter {
    wait_queue_entry wait;
    folio *folio_;
    int bit_nr;
};

void pagecache_init(void);
void __folio_lock(folio *folio);
[[nodiscard]] int __folio_lock_killable(folio *folio);
void folio_unlock(folio *folio);
void folio_wait_bit(folio *folio, int bit_nr);
[[nodiscard]] int folio_wait_bit_killable(folio *folio, int bit_nr);
void folio_add_wait_queue(folio *folio, wait_queue_entry *waiter);
void folio_wait_private_2(folio *folio);
[[nodiscard]] int folio_wait_private_2_killable(folio *folio);
void folio_end_private_2(folio *folio);
void folio_end_writeback(folio *folio);
void page_endio(page *page, bool is_write, int err);
// Locks the folio for a fault: true when locked with the mmap lock still
// held; false after dropping the mmap lock (or with FAULT_RETRY_NOWAIT).
[[nodiscard]] bool __folio_lock_or_retry(folio *folio, mm_struct *mm, unsigned int flags);
// FIXME: migration_entry_wait_on_locked comes with page migration (no
// migration entry exists before then).
// "page_lock_unfairness": lost wake-ups before the lock is handed over.
extern int sysctl_page_lock_unfairness;

static inline bool folio_trylock(folio *f) { return !test_and_set_bit_lock(PG_locked, &f->page.flags); }
static inline void folio_lock(folio *f)
{
    if (!folio_trylock(f))
        __folio_lock(f);
}
[[nodiscard]] static inline int folio_lock_killable(folio *f)
{
    return folio_trylock(f) ? 0 : __folio_lock_killable(f);
}
static inline void folio_wait_locked(folio *f)
{
    if (folio_test_locked(f))
        folio_wait_bit(f, PG_locked);
}
[[nodiscard]] static inline int folio_wait_locked_killable(folio *f)
{
    return folio_test_locked(f) ? folio_wait_bit_killable(f, PG_locked) : 0;
}
void folio_wait_writeback(folio *folio);
[[nodiscard]] int folio_wait_writeback_killable(folio *folio);
// Waits for write-back when the mapping asks writers for stable pages.
void folio_wait_stable(folio *folio);
static inline void lock_page(page *p) { folio_lock(page_folio(p)); }
static inline bool trylock_page(page *p) { return folio_trylock(page_folio(p)); }
void unlock_page(page *page);
void mark_page_accessed(page *page);
void wait_on_page_writeback(page *page);
void wait_for_stable_page(page *page);
void end_page_writeback(page *page);

// ---- page-cache index ----
// Lookup flags of __filemap_get_folio.
#define GETF_ACCESSED 0x1U
#define GETF_LOCK 0x2U
#define GETF_CREATE 0x4U
#define GETF_WRITE 0x8U
#define GETF_NOFS 0x10U
#define GETF_NOWAIT 0x20U
#define GETF_FOR_MMAP 0x40U
#define GETF_HEAD 0x80U
#define GETF_ENTRY 0x100U
#define GETF_STABLE 0x200U

[[nodiscard]] int __filemap_add_folio(address_space *mapping, folio *folio, unsigned long index, gfp_t gfp,
                                      void **shadowp);
[[nodiscard]] int filemap_add_folio(address_space *mapping, folio *folio, unsigned long index, gfp_t gfp);
[[nodiscard]] folio *filemap_alloc_folio(gfp_t gfp, unsigned int order);
// A folio with a reference, a value entry (GETF_ENTRY) or null.
folio *__filemap_get_folio(address_space *mapping, unsigned long index, unsigned int flags, gfp_t gfp);
static inline folio *filemap_get_folio(address_space *mapping, unsigned long index)
{
    return __filemap_get_folio(mapping, index, 0, 0);
}
static inline folio *filemap_lock_folio(address_space *mapping, unsigned long index)
{
    return __filemap_get_folio(mapping, index, GETF_LOCK, 0);
}
static inline folio *filemap_grab_folio(address_space *mapping, unsigned long index)
{
    return __filemap_get_folio(mapping, index, GETF_LOCK | GETF_CREATE | GETF_ACCESSED,
                               mapping_gfp_mask(mapping));
}
page *pagecache_get_page(address_space *mapping, unsigned long index, unsigned int flags, gfp_t gfp);
static inline page *find_get_page(address_space *mapping, unsigned long index)
{
    return pagecache_get_page(mapping, index, 0, 0);
}
static inline page *find_lock_page(address_space *mapping, unsigned long index)
{
    return pagecache_get_page(mapping, index, GETF_LOCK, 0);
}
static inline page *find_or_create_page(address_space *mapping, unsigned long index, gfp_t gfp)
{
    return pagecache_get_page(mapping, index, GETF_LOCK | GETF_ACCESSED | GETF_CREATE, gfp);
}
page *grab_cache_page_write_begin(address_space *mapping, unsigned long index);

unsigned int find_get_entries(address_space *mapping, unsigned long *start, unsigned long end, folio_batch *fbatch,
                              unsigned long *indices);
unsigned int find_lock_entries(address_space *mapping, unsigned long *start, unsigned long end,
                               folio_batch *fbatch, unsigned long *indices);
unsigned int filemap_get_folios(address_space *mapping, unsigned long *start, unsigned long end,
                                folio_batch *fbatch);
unsigned int filemap_get_folios_contig(address_space *mapping, unsigned long *start, unsigned long end,
                                       folio_batch *fbatch);
unsigned int filemap_get_folios_tag(address_space *mapping, unsigned long *start, unsigned long end,
                                    xa_mark_t tag, folio_batch *fbatch);
unsigned int find_get_pages_range_tag(address_space *mapping, unsigned long *index, unsigned long end,
                                      xa_mark_t tag, unsigned int nr_pages, page **pages);

void filemap_remove_folio(folio *folio);
void __filemap_remove_folio(folio *folio, void *shadow);
void filemap_free_folio(address_space *mapping, folio *folio);
void delete_from_page_cache_batch(address_space *mapping, folio_batch *fbatch);
void replace_page_cache_page(page *old, page *newp);
void delete_from_page_cache(page *page);
[[nodiscard]] int add_to_page_cache_lru(page *page, address_space *mapping, unsigned long index, gfp_t gfp);

bool filemap_range_has_page(address_space *mapping, loff_t start_byte, loff_t end_byte);
// Might a direct I/O over the byte range need write-back first?
bool filemap_range_needs_writeback(address_space *mapping, loff_t start_byte, loff_t end_byte);
bool filemap_range_has_writeback(address_space *mapping, loff_t start_byte, loff_t end_byte);
unsigned long page_cache_next_miss(address_space *mapping, unsigned long index, unsigned long max_scan);
unsigned long page_cache_prev_miss(address_space *mapping, unsigned long index, unsigned long max_scan);
loff_t mapping_seek_hole_data(address_space *mapping, loff_t start, loff_t end, int whence);
bool filemap_release_folio(folio *folio, gfp_t gfp);
bool try_to_release_page(page *page, gfp_t gfp);

// ---- buffered read ----
// Internal answer: the folio went away, look it up again.
#define AOP_TRUNCATED_PAGE 0x80001
ssize_t generic_file_read_iter(kiocb *iocb, iov_iter *to);
ssize_t filemap_read(kiocb *iocb, iov_iter *to, ssize_t already_read);
typedef int filler_t(file *file, folio *folio);
folio *read_cache_folio(address_space *mapping, unsigned long index, filler_t *filler, file *file);
page *read_cache_page(address_space *mapping, unsigned long index, filler_t *filler, file *file);
page *read_cache_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp);
static inline folio *read_mapping_folio(address_space *mapping, unsigned long index, file *file)
{
    return read_cache_folio(mapping, index, nullptr, file);
}
static inline page *read_mapping_page(address_space *mapping, unsigned long index, file *file)
{
    return read_cache_page(mapping, index, nullptr, file);
}

// ---- readahead ----
// FIXME: windows, marks and asynchronous readahead come with the readahead
// state machine; until then a miss reads the wanted folios synchronously.
void page_cache_sync_ra(file_ra_state *ra, file *file, address_space *mapping, unsigned long index,
                        unsigned long req_count);
void page_cache_async_ra(file_ra_state *ra, file *file, address_space *mapping, folio *folio,
                         unsigned long index, unsigned long req_count);

// ---- file-mapping faults ----
extern const vm_operations_struct generic_file_vm_ops;
[[nodiscard]] int generic_file_mmap(file *file, vm_area_struct *vma);
[[nodiscard]] int generic_file_readonly_mmap(file *file, vm_area_struct *vma);
vm_fault_t filemap_fault(vm_fault *vmf);
vm_fault_t filemap_map_pages(vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff);
vm_fault_t filemap_page_mkwrite(vm_fault *vmf);

// ---- buffered write and write-back errors ----
ssize_t generic_file_write_iter(kiocb *iocb, iov_iter *from);
ssize_t __generic_file_write_iter(kiocb *iocb, iov_iter *from);
ssize_t generic_perform_write(kiocb *iocb, iov_iter *from);
ssize_t generic_file_direct_write(kiocb *iocb, iov_iter *from);
[[nodiscard]] int kiocb_invalidate_pages(kiocb *iocb, size_t count);
void kiocb_invalidate_post_direct_write(kiocb *iocb, size_t count);
void dio_warn_stale_pagecache(file *filp);

void __filemap_set_wb_err(address_space *mapping, int err);
void mapping_record_error(address_space *mapping, int error);
static inline void mapping_set_error(address_space *mapping, int error) { mapping_record_error(mapping, error); }
[[nodiscard]] int filemap_check_errors(address_space *mapping);
[[nodiscard]] int filemap_check_and_keep_errors(address_space *mapping);
[[nodiscard]] int file_check_and_advance_wb_err(file *file);
static inline errseq_t filemap_sample_wb_err(address_space *mapping) { return errseq_sample(&mapping->write_error); }
static inline int filemap_check_wb_err(address_space *mapping, errseq_t since)
{
    return errseq_check(&mapping->write_error, since);
}

[[nodiscard]] int filemap_fdatawrite_wbc(address_space *mapping, writeback_control *wbc);
[[nodiscard]] int __filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end, int sync_mode);
[[nodiscard]] int filemap_fdatawrite(address_space *mapping);
[[nodiscard]] int filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end);
[[nodiscard]] int filemap_flush(address_space *mapping);
[[nodiscard]] int filemap_fdatawait_range(address_space *mapping, loff_t start, loff_t end);
[[nodiscard]] int filemap_fdatawait_range_keep_errors(address_space *mapping, loff_t start, loff_t end);
[[nodiscard]] int filemap_fdatawait_keep_errors(address_space *mapping);
[[nodiscard]] static inline int filemap_fdatawait(address_space *mapping)
{
    return filemap_fdatawait_range(mapping, 0, LLONG_MAX_OFFSET);
}
[[nodiscard]] int file_fdatawait_range(file *file, loff_t start, loff_t end);
[[nodiscard]] int filemap_write_and_wait_range(address_space *mapping, loff_t start, loff_t end);
[[nodiscard]] static inline int filemap_write_and_wait(address_space *mapping)
{
    return filemap_write_and_wait_range(mapping, 0, LLONG_MAX_OFFSET);
}
[[nodiscard]] int file_write_and_wait_range(file *file, loff_t start, loff_t end);

// ---- truncation and invalidation ----
void truncate_inode_pages_range(address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(address_space *mapping, loff_t lstart);
void truncate_inode_pages_final(address_space *mapping);
void truncate_pagecache(inode *inode, loff_t newsize);
void truncate_setsize(inode *inode, loff_t newsize);
void truncate_pagecache_range(inode *inode, loff_t lstart, loff_t lend);
void pagecache_isize_extended(inode *inode, loff_t from, loff_t to);
[[nodiscard]] int truncate_inode_folio(address_space *mapping, folio *folio);
bool truncate_inode_partial_folio(folio *folio, loff_t start, loff_t end);
void folio_invalidate(folio *folio, size_t offset, size_t length);
[[nodiscard]] int generic_error_remove_page(address_space *mapping, page *page);
unsigned long invalidate_inode_page(page *page);
unsigned long mapping_evict_folio(address_space *mapping, folio *folio);
unsigned long invalidate_mapping_pagevec(address_space *mapping, unsigned long start, unsigned long end,
                                         unsigned long *nr_failed);
unsigned long invalidate_mapping_pages(address_space *mapping, unsigned long start, unsigned long end);
[[nodiscard]] int invalidate_inode_pages2_range(address_space *mapping, unsigned long start, unsigned long end);
[[nodiscard]] int invalidate_inode_pages2(address_space *mapping);
