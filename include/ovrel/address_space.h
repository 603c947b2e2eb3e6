#pragma once
// The page cache of one file (struct address_space, embedded in its inode)
// and the operations a file system provides to fill, write and release the
// folios kept in it. The page-cache functions themselves are in
// <ovrel/pagemap.h>.
#include <ovrel/types.h>
#include <ovrel/atomic.h>
#include <ovrel/errseq.h>
#include <ovrel/gfp.h>
#include <ovrel/list.h>
#include <ovrel/rbtree.h>
#include <ovrel/rwsem.h>
#include <ovrel/spinlock.h>
#include <ovrel/xarray.h>

struct inode;
struct file;
struct folio;
struct page;
struct kiocb;
struct iov_iter;
struct writeback_control;
struct readahead_request;
struct swap_info_struct;
struct address_space;

typedef u64 sector_t;

// Bit numbers of address_space::flags.
enum mapping_flags {
    MAPPING_EIO = 0,              // a write-back error other than ENOSPC (legacy report)
    MAPPING_ENOSPC = 1,           // a write-back ENOSPC (legacy report)
    MAPPING_UNEVICTABLE = 3,      // reclaim never takes this mapping's folios
    MAPPING_EXITING = 4,          // the inode is being evicted: no shadow entries
    MAPPING_NO_WRITEBACK_TAGS = 5, // write-back does not tag the tree
    MAPPING_LARGE_FOLIOS = 6,     // folios larger than one page are accepted
    MAPPING_RELEASE_ALWAYS = 7,   // release_folio even without private data
    MAPPING_STABLE_WRITES = 8,    // writers wait for write-back before modifying
};

// Marks of address_space::folio_tree.
#define MARK_DIRTY XA_MARK_0
#define MARK_WRITEBACK XA_MARK_1
#define MARK_TOWRITE XA_MARK_2

// What a file system does for the page cache; every slot may be null. Slots
// in their fixed order.
struct address_space_operations {
    int (*writepage)(page *page, writeback_control *wbc);
    // Starts reading the locked folio; unlocks it when the I/O ends, with
    // `uptodate` set on success.
    int (*read_folio)(file *file, folio *folio);
    int (*writepages)(address_space *mapping, writeback_control *wbc);
    bool (*dirty_folio)(address_space *mapping, folio *folio);
    void (*readahead)(readahead_request *rac);
    // Prepares a write of len bytes at pos, all inside one page: answers 0
    // with the page locked and referenced in *pagep, or an error.
    int (*write_begin)(file *file, address_space *mapping, loff_t pos, unsigned int len, page **pagep,
                       void **fsdata);
    // Commits `copied` of the len bytes: answers the bytes accepted (0 asks
    // the writer to retry a short copy) or an error; unlocks and releases
    // the page.
    int (*write_end)(file *file, address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
                     page *page, void *fsdata);
    sector_t (*bmap)(address_space *mapping, sector_t block);
    void (*invalidate_folio)(folio *folio, size_t offset, size_t len);
    bool (*release_folio)(folio *folio, gfp_t gfp);
    void (*free_folio)(folio *folio);
    ssize_t (*direct_IO)(kiocb *iocb, iov_iter *iter);
    int (*migrate_folio)(address_space *mapping, folio *dst, folio *src, int mode);
    int (*launder_folio)(folio *folio);
    bool (*is_partially_uptodate)(folio *folio, size_t from, size_t count);
    void (*is_dirty_writeback)(folio *folio, bool *dirty, bool *writeback);
    int (*error_remove_page)(address_space *mapping, page *page);
    int (*swap_activate)(swap_info_struct *sis, file *file, sector_t *span);
    void (*swap_deactivate)(file *file);
    int (*swap_rw)(kiocb *iocb, iov_iter *iter);
};

// The page cache of one inode: index -> folio (or a value entry left by
// reclaim or swap), with the areas that map the file.
// Lock order: folio lock, then host->i_lock, then folio_tree's lock with
// interrupts off.
struct address_space {
    inode *host;
    xarray folio_tree;
    // Shared by reads and faults that add folios, exclusive for truncation
    // and hole punching.
    rw_semaphore invalidate_lock;
    gfp_t alloc_mask;
    atomic_t writable_map_count; // shared writable user mappings
    rb_root_cached i_mmap;       // areas mapping the file (interval tree)
    rw_semaphore i_mmap_rwsem;
    unsigned long nr_cached;     // pages held in folio_tree
    unsigned long writeback_index;
    const address_space_operations *aops;
    unsigned long flags;         // MAPPING_* bits
    errseq_t write_error;
    spinlock private_lock;
    list_head private_list;
    void *private_data;
};

// The readahead window of an open file (embedded in struct file).
struct file_ra_state {
    unsigned long start;     // first page of the current window
    unsigned int size;       // pages in the window
    unsigned int lookahead;  // the readahead mark sits this many pages before the end
    unsigned int max_pages;  // largest window; 0 disables readahead
    unsigned int mmap_misses; // fault miss counter
    loff_t last_pos;         // byte after the last buffered read; -1 initially
};

// Readahead window of a fresh file: the backing device's default size.
void file_ra_state_init(file_ra_state *ra, address_space *mapping);

static inline bool mapping_test_flag(const address_space *m, int bit)
{
    return (__atomic_load_n(&m->flags, __ATOMIC_RELAXED) >> bit) & 1;
}
static inline void mapping_set_flag(address_space *m, int bit)
{
    __atomic_fetch_or(&m->flags, 1UL << bit, __ATOMIC_RELAXED);
}
static inline void mapping_clear_flag(address_space *m, int bit)
{
    __atomic_fetch_and(&m->flags, ~(1UL << bit), __ATOMIC_RELAXED);
}
static inline void mapping_set_unevictable(address_space *m) { mapping_set_flag(m, MAPPING_UNEVICTABLE); }
static inline void mapping_clear_unevictable(address_space *m) { mapping_clear_flag(m, MAPPING_UNEVICTABLE); }
static inline bool mapping_unevictable(const address_space *m) { return mapping_test_flag(m, MAPPING_UNEVICTABLE); }
static inline bool mapping_exiting(const address_space *m) { return mapping_test_flag(m, MAPPING_EXITING); }
static inline bool mapping_large_folio_support(const address_space *m)
{
    return mapping_test_flag(m, MAPPING_LARGE_FOLIOS);
}
static inline gfp_t mapping_gfp_mask(const address_space *m) { return m->alloc_mask; }
static inline void mapping_set_gfp_mask(address_space *m, gfp_t mask) { m->alloc_mask = mask; }
// The mapping's allocation flags restricted to those in gfp.
static inline gfp_t mapping_gfp_constraint(const address_space *m, gfp_t gfp) { return m->alloc_mask & gfp; }
static inline bool mapping_empty(const address_space *m) { return xa_empty(&m->folio_tree); }
static inline bool mapping_mapped(const address_space *m)
{
    return __atomic_load_n(&m->i_mmap.rb_root.rb_node, __ATOMIC_RELAXED) != nullptr;
}
static inline bool mapping_writably_mapped(address_space *m) { return atomic_read(&m->writable_map_count) > 0; }
// A negative writable_map_count means new shared writable mappings are
// refused for good (a write-sealed memory file). A mapping being set up
// holds one count from before the file's mmap until it is linked, so a
// refusal cannot slip in between the file's checks and the link.
[[nodiscard]] static inline bool mapping_map_writable(address_space *m)
{
    int c = atomic_read(&m->writable_map_count);
    do {
        if (c < 0)
            return false;
    } while (!atomic_try_cmpxchg(&m->writable_map_count, &c, c + 1));
    return true;
}
static inline void mapping_unmap_writable(address_space *m) { atomic_dec(&m->writable_map_count); }
// Refuses new shared writable mappings from now on; false while some exist.
[[nodiscard]] static inline bool mapping_deny_writable(address_space *m)
{
    int c = atomic_read(&m->writable_map_count);
    do {
        if (c > 0)
            return false;
        if (c < 0)
            return true;
    } while (!atomic_try_cmpxchg(&m->writable_map_count, &c, -1));
    return true;
}
static inline void mapping_allow_writable(address_space *m) { atomic_set(&m->writable_map_count, 0); }

// The reverse-map lock of the areas mapping the file, and the
// invalidate_lock (reads and faults shared, truncation exclusive). The
// semaphores carry the analysis; these wrappers only pick the member.
static inline void i_mmap_lock_write(address_space *m) __no_thread_safety_analysis { down_write(&m->i_mmap_rwsem); }
static inline void i_mmap_unlock_write(address_space *m) __no_thread_safety_analysis { up_write(&m->i_mmap_rwsem); }
static inline void i_mmap_lock_read(address_space *m) __no_thread_safety_analysis { down_read(&m->i_mmap_rwsem); }
static inline void i_mmap_unlock_read(address_space *m) __no_thread_safety_analysis { up_read(&m->i_mmap_rwsem); }
static inline void filemap_invalidate_lock(address_space *m) __no_thread_safety_analysis
{
    down_write(&m->invalidate_lock);
}
static inline void filemap_invalidate_unlock(address_space *m) __no_thread_safety_analysis
{
    up_write(&m->invalidate_lock);
}
static inline void filemap_invalidate_lock_shared(address_space *m) __no_thread_safety_analysis
{
    down_read(&m->invalidate_lock);
}
static inline void filemap_invalidate_unlock_shared(address_space *m) __no_thread_safety_analysis
{
    up_read(&m->invalidate_lock);
}
// Takes both invalidate_locks exclusively, the lower address first; either
// may be null, one mapping twice is locked once.
void filemap_invalidate_lock_two(address_space *m1, address_space *m2) __no_thread_safety_analysis;
void filemap_invalidate_unlock_two(address_space *m1, address_space *m2) __no_thread_safety_analysis;
