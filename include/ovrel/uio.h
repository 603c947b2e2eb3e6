#pragma once
// I/O vector iterators. Every read and write names its buffer through one
// iov_iter: a cursor over user iovecs, one user buffer, kernel kvecs, bio
// vectors, a pipe being filled, the folios of an XArray, or a discard sink.
// Copying (copy_to_iter, ...) and page extraction (iov_iter_get_pages2) work
// on all kinds alike. An iterator belongs to one operation; the pipe kind
// needs the pipe's lock held while it fills the pipe.
#include <ovrel/kernel.h>
#include <ovrel/gfp.h>
#include <ovrel/bug.h>
#include <ovrel/bvec.h>
#include <uapi/ovrel/uio.h>

struct pipe_info;
struct xarray;
struct ahash_request;

// The most bytes one read or write moves (INT_MAX rounded down to a page).
#define RW_BYTES_MAX 0x7ffff000UL
// The most segments an imported iovec array may have.
#define IOV_SEGS_MAX 1024
#define MAX_RW_COUNT RW_BYTES_MAX

// A kernel-memory segment (same layout as iovec).
struct kvec {
    void *iov_base;
    size_t iov_len;
};

// The iovec of 32-bit tasks.
struct compat_iovec {
    u32 iov_base;
    s32 iov_len;
};
static_assert(sizeof(compat_iovec) == 8);

enum iter_kind : u8 {
    ITER_KIND_IOVEC = 0,
    ITER_KIND_KVEC = 1,
    ITER_KIND_BVEC = 2,
    ITER_KIND_PIPE = 3,
    ITER_KIND_XARRAY = 4,
    ITER_KIND_DISCARD = 5,
    ITER_KIND_UBUF = 6,
};

// Directions: the iterator receives data (a read) or supplies it (a write).
#define READ 0
#define WRITE 1
#define ITER_DEST READ
#define ITER_SOURCE WRITE

struct iov_iter {
    u8 kind;
    // page extraction must not fault pages in
    bool nofault;
    // true when data is copied out of the iterator
    bool data_source;
    // true for the two user kinds
    bool user_backed;
    union {
        // bytes consumed in the current segment (xarray, user buffer: from
        // the start)
        unsigned long seg_offset;
        // pipe: state of the last buffer written (0 none; n > 0 own page
        // filled to n; -(offset + len) borrowed page)
        int last_offset;
    };
    // bytes left
    unsigned long count;
    union {
        const void *segs;
        const iovec *iov;
        const kvec *kv;
        const bio_vec *bvec;
        xarray *xa;
        pipe_info *pipe;
        void __user *ubuf;
    };
    union {
        // segments left including the current one
        unsigned long nr_segs;
        // pipe: the slot being written and the pipe's head at set-up
        struct {
            u32 head;
            u32 start_head;
        };
        // xarray: byte position of index 0 of the iteration
        loff_t xarray_start;
    };
};
static_assert(sizeof(iov_iter) == 40);

// Saved position (iov_iter_save_state / iov_iter_restore).
struct iov_iter_state {
    unsigned long seg_offset;
    unsigned long count;
    unsigned long nr_segs;
};

// Checksum state of csum_and_copy_to_iter: the running 32-bit partial sum
// and the stream offset of the next byte (odd offsets swap byte lanes).
struct csum_state {
    u32 csum;
    unsigned long off;
};

static inline bool iter_is_ubuf(const iov_iter *i) { return i->kind == ITER_KIND_UBUF; }
static inline bool iter_is_iovec(const iov_iter *i) { return i->kind == ITER_KIND_IOVEC; }
static inline bool iov_iter_is_kvec(const iov_iter *i) { return i->kind == ITER_KIND_KVEC; }
static inline bool iov_iter_is_bvec(const iov_iter *i) { return i->kind == ITER_KIND_BVEC; }
static inline bool iov_iter_is_pipe(const iov_iter *i) { return i->kind == ITER_KIND_PIPE; }
static inline bool iov_iter_is_discard(const iov_iter *i) { return i->kind == ITER_KIND_DISCARD; }
static inline bool iov_iter_is_xarray(const iov_iter *i) { return i->kind == ITER_KIND_XARRAY; }
static inline bool user_backed_iter(const iov_iter *i) { return i->user_backed; }
static inline int iov_iter_rw(const iov_iter *i) { return i->data_source ? WRITE : READ; }
static inline size_t iov_iter_count(const iov_iter *i) { return i->count; }
// Limits the iterator to `count` bytes (never grows it).
static inline void iov_iter_truncate(iov_iter *i, u64 count)
{
    if (i->count > count)
        i->count = count;
}
// Gives back bytes taken away by iov_iter_truncate.
static inline void iov_iter_reexpand(iov_iter *i, size_t count) { i->count = count; }
static inline void iov_iter_save_state(const iov_iter *i, iov_iter_state *state)
{
    state->seg_offset = i->seg_offset;
    state->count = i->count;
    state->nr_segs = i->nr_segs;
}
static inline void iov_iter_ubuf(iov_iter *i, unsigned int direction, void __user *buf, size_t count)
{
    *i = iov_iter{};
    i->kind = ITER_KIND_UBUF;
    i->user_backed = true;
    i->data_source = direction;
    i->ubuf = buf;
    i->count = count;
}

// Set-up.
void iov_iter_init(iov_iter *i, unsigned int direction, const iovec *iov, unsigned long nr_segs,
                   size_t count);
void iov_iter_kvec(iov_iter *i, unsigned int direction, const kvec *kvec, unsigned long nr_segs,
                   size_t count);
void iov_iter_bvec(iov_iter *i, unsigned int direction, const bio_vec *bvec,
                   unsigned long nr_segs, size_t count);
void iov_iter_xarray(iov_iter *i, unsigned int direction, xarray *xarray, loff_t start,
                     size_t count);
void iov_iter_pipe(iov_iter *i, unsigned int direction, pipe_info *pipe, size_t count);
void iov_iter_discard(iov_iter *i, unsigned int direction, size_t count);

// Import of user vectors. Answer the total bytes or a negative error; *iovp
// is the array to free afterwards (NULL when the caller's fast array served).
[[nodiscard]] iovec *iovec_from_user(const iovec __user *uvec, unsigned long nr_segs,
                                     unsigned long fast_segs, iovec *fast_iov, bool compat);
[[nodiscard]] ssize_t __import_iovec(int type, const iovec __user *uvec, unsigned int nr_segs,
                                     unsigned int fast_segs, iovec **iovp, iov_iter *i,
                                     bool compat);
[[nodiscard]] ssize_t import_iovec(int type, const iovec __user *uvec, unsigned int nr_segs,
                                   unsigned int fast_segs, iovec **iovp, iov_iter *i);
[[nodiscard]] int import_single_range(int rw, void __user *buf, size_t len, iovec *iov,
                                      iov_iter *i);
// True when the running system call comes from a 32-bit task.
bool in_compat_syscall(void);

// Movement and queries.
void iov_iter_advance(iov_iter *i, size_t size);
void iov_iter_revert(iov_iter *i, size_t unroll);
void iov_iter_restore(iov_iter *i, iov_iter_state *state);
size_t iov_iter_single_seg_count(const iov_iter *i);
unsigned long iov_iter_alignment(const iov_iter *i);
unsigned long iov_iter_gap_alignment(const iov_iter *i);
bool iov_iter_is_aligned(const iov_iter *i, unsigned addr_mask, unsigned len_mask);
int iov_iter_npages(const iov_iter *i, int maxpages);
const void *dup_iter(iov_iter *new_iter, iov_iter *old, gfp_t gfp);
size_t fault_in_iov_iter_readable(const iov_iter *i, size_t size);
size_t fault_in_iov_iter_writeable(const iov_iter *i, size_t size);

// Copying: each answers the bytes moved and advances the iterator by them.
size_t _copy_to_iter(const void *addr, size_t bytes, iov_iter *i);
size_t _copy_from_iter(void *addr, size_t bytes, iov_iter *i);
size_t _copy_from_iter_nocache(void *addr, size_t bytes, iov_iter *i);
size_t _copy_from_iter_flushcache(void *addr, size_t bytes, iov_iter *i);
size_t copy_page_to_iter(page *page, size_t offset, size_t bytes, iov_iter *i);
size_t copy_page_from_iter(page *page, size_t offset, size_t bytes, iov_iter *i);
size_t copy_page_from_iter_atomic(page *page, unsigned offset, size_t bytes, iov_iter *i);
size_t iov_iter_zero(size_t bytes, iov_iter *i);
size_t csum_and_copy_from_iter(void *addr, size_t bytes, u32 *csum, iov_iter *i);
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, void *csstate, iov_iter *i);
size_t hash_and_copy_to_iter(const void *addr, size_t bytes, void *hashp, iov_iter *i);
u32 csum_and_memcpy(void *to, const void *from, size_t len, u32 sum, size_t off);

// Copies that refuse directions the iterator does not allow.
static inline size_t copy_to_iter(const void *addr, size_t bytes, iov_iter *i)
{
    if (WARN_ON_ONCE(i->data_source))
        return 0;
    return _copy_to_iter(addr, bytes, i);
}
static inline size_t copy_from_iter(void *addr, size_t bytes, iov_iter *i)
{
    if (WARN_ON_ONCE(!i->data_source))
        return 0;
    return _copy_from_iter(addr, bytes, i);
}
// All-or-nothing forms: on a short copy the iterator is put back.
[[nodiscard]] static inline bool copy_from_iter_full(void *addr, size_t bytes, iov_iter *i)
{
    size_t copied = copy_from_iter(addr, bytes, i);
    if (copied == bytes)
        return true;
    iov_iter_revert(i, copied);
    return false;
}
[[nodiscard]] static inline bool copy_to_iter_full(const void *addr, size_t bytes, iov_iter *i)
{
    size_t copied = copy_to_iter(addr, bytes, i);
    if (copied == bytes)
        return true;
    iov_iter_revert(i, copied);
    return false;
}

// Page extraction: pages behind the next bytes, each with a reference.
ssize_t iov_iter_get_pages2(iov_iter *i, page **pages, size_t maxsize, unsigned maxpages,
                            size_t *start);
[[nodiscard]] ssize_t iov_iter_get_pages_alloc2(iov_iter *i, page ***pages, size_t maxsize,
                                                size_t *start);
