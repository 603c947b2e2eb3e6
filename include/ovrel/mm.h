#pragma once
// Page services that code outside the memory manager calls: allocation,
// references, addresses, compound pages, user-page pinning and fault-in.
// The page allocator and the address-space code implement them.
#include <ovrel/mm_types.h>
#include <ovrel/mmzone.h>
#include <ovrel/gfp.h>
#include <ovrel/kernel.h>
#include <ovrel/bitops.h>

// Allocation (2^order contiguous pages).
[[nodiscard]] page *alloc_pages(gfp_t gfp, unsigned int order);
void __free_pages(page *page, unsigned int order);
[[nodiscard]] unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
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

// ---- user-page pinning (rmap) ----------------------------------------------
// Request flags of the user-page lookups (gup_flags).
#define GUP_WRITE 0x1U       // the caller writes: follow writable mappings, break COW
#define GUP_TOUCH 0x2U       // mark pages accessed (and dirty when writing)
#define GUP_GET 0x4U         // one ordinary reference per page
#define GUP_DUMP 0x8U        // core dump: holes for untouched and special pages
#define GUP_FORCE 0x10U      // override missing read/write permission (debugger)
#define GUP_NOWAIT 0x20U     // start I/O but do not sleep on it
#define GUP_NOFAULT 0x80U    // never fault
#define GUP_HWPOISON 0x100U  // report poisoned pages as -EHWPOISON
#define GUP_MIGRATION 0x400U // wait for migration entries
#define GUP_TRIED 0x800U     // repeats an attempt whose fault dropped the lock
#define GUP_REMOTE 0x2000U   // not the caller's address space
#define GUP_ANON 0x8000U     // anonymous areas only
#define GUP_LONGTERM 0x10000U // the pin is held for an unbounded time
#define GUP_SPLIT_PMD 0x20000U // split huge mappings before following them
#define GUP_PIN 0x40000U     // a pin instead of a reference
#define GUP_FAST_ONLY 0x80000U // lockless walk only
#define FOLL_WRITE GUP_WRITE
#define FOLL_NOFAULT GUP_NOFAULT
// One pin of a small folio adds this to its reference count.
#define GUP_PIN_COUNTING_BIAS 1024
#define PIN_COUNT_BIAS GUP_PIN_COUNTING_BIAS

[[nodiscard]] long __get_user_pages(mm_struct *mm, unsigned long start, unsigned long nr_pages,
                                    unsigned int gup_flags, page **pages, vm_area_struct **vmas,
                                    int *locked);
[[nodiscard]] long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                                  page **pages, vm_area_struct **vmas);
[[nodiscard]] long get_user_pages_remote(mm_struct *mm, unsigned long start, unsigned long nr_pages,
                                         unsigned int gup_flags, page **pages, vm_area_struct **vmas,
                                         int *locked);
[[nodiscard]] long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                                  page **pages, vm_area_struct **vmas);
[[nodiscard]] long pin_user_pages_remote(mm_struct *mm, unsigned long start, unsigned long nr_pages,
                                         unsigned int gup_flags, page **pages, vm_area_struct **vmas,
                                         int *locked);
[[nodiscard]] long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page **pages,
                                           unsigned int gup_flags);
[[nodiscard]] long pin_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page **pages,
                                           unsigned int gup_flags);
// Pins or references nr_pages user pages of the current address space from
// `start`, lockless where the pages are present: the number taken or a
// negative error.
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages);
int get_user_pages_fast_only(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages);
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages);
int pin_user_pages_fast_only(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages);
// The page mapped at the address without faulting, null, or an error pointer.
page *follow_page(vm_area_struct *vma, unsigned long address, unsigned int gup_flags);
void unpin_user_page(page *pg);
void unpin_user_pages(page **pages, unsigned long npages);
void unpin_user_pages_dirty_lock(page **pages, unsigned long npages, bool make_dirty);
void unpin_user_page_range_dirty_lock(page *pg, unsigned long npages, bool make_dirty);
// Takes a reference or a pin per the flags: false when the folio is being freed.
[[nodiscard]] bool try_grab_page(page *pg, unsigned int flags);
folio *try_grab_folio(page *pg, int refs, unsigned int flags);
void gup_put_folio(folio *f, int refs, unsigned int flags);
// A large folio with pins, or a small one with 1024 or more references.
bool folio_maybe_dma_pinned(folio *f);
static inline bool page_maybe_dma_pinned(page *p) { return folio_maybe_dma_pinned(page_folio(p)); }
[[nodiscard]] int fixup_user_fault(mm_struct *mm, unsigned long address, unsigned int fault_flags,
                                   bool *unlocked);
// Answer the bytes that could not be faulted in.
size_t fault_in_readable(const char __user *uaddr, size_t size);
size_t fault_in_writeable(char __user *uaddr, size_t size);
size_t fault_in_subpage_writeable(char __user *uaddr, size_t size);
size_t fault_in_safe_writeable(const char __user *uaddr, size_t size);
page *get_dump_page(unsigned long addr);
[[nodiscard]] long populate_vma_page_range(vm_area_struct *vma, unsigned long start, unsigned long end,
                                           int *locked);
[[nodiscard]] long faultin_vma_page_range(vm_area_struct *vma, unsigned long start, unsigned long end,
                                          bool write, int *locked);
[[nodiscard]] int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);

// ---- access to another address space (rmap) --------------------------------
struct task_struct;
int access_process_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);
int access_remote_vm(mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags);
int __access_remote_vm(mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags);
[[nodiscard]] int follow_pte(mm_struct *mm, unsigned long address, u64 **ptepp, spinlock **ptlp);
[[nodiscard]] int follow_pfn(vm_area_struct *vma, unsigned long address, unsigned long *pfn);
[[nodiscard]] int follow_phys(vm_area_struct *vma, unsigned long address, unsigned int flags,
                              unsigned long *prot, phys_addr_t *phys);
int generic_access_phys(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);

// ---- page tables and areas, declared ahead of their implementation ----------
struct spinlock;
// The lock of the PTE table that `pmd` points to, and of the PMD table itself.
spinlock *pte_lockptr(mm_struct *mm, u64 *pmd);
spinlock *pmd_lockptr(mm_struct *mm, u64 *pmd);
// The page behind a present user PTE, or none (special or zero-page entry).
page *vm_normal_page(vm_area_struct *vma, unsigned long addr, u64 pte);
// Clears a user PTE, flushing it from the TLB; answers the old entry.
u64 ptep_clear_flush(vm_area_struct *vma, unsigned long address, u64 *ptep);
// Flushes one user page of the area's address space from every TLB.
void flush_tlb_page(vm_area_struct *vma, unsigned long uaddr);
// Whether a frame is the shared zero page.
bool is_zero_pfn(unsigned long pfn);
// An anon_vma of a neighbouring compatible area that a new area may share.
struct anon_vma;
anon_vma *find_mergeable_anon_vma(vm_area_struct *vma);

// ---- the memory map -------------------------------------------------------
// One descriptor per frame in a virtually contiguous array, so that frame
// number and descriptor convert by arithmetic; the architecture places it
// (pfn_to_page, page_to_pfn, page_address above and below).
#ifndef PFN_PHYS
#define PFN_PHYS(pfn) ((phys_addr_t)(pfn) << PAGE_SHIFT)
#endif
#ifndef PHYS_PFN
#define PHYS_PFN(x) ((unsigned long)((x) >> PAGE_SHIFT))
#endif
#ifndef PFN_UP
#define PFN_UP(x) (((x) + PAGE_SIZE - 1) >> PAGE_SHIFT)
#endif
#ifndef PFN_DOWN
#define PFN_DOWN(x) ((x) >> PAGE_SHIFT)
#endif

// ---- page flags -------------------------------------------------------------
#define PAGEFLAG(uname, bit)                                                                 \
    static inline bool Page##uname(const page *p) { return test_bit(PG_##bit, &p->flags); } \
    static inline void SetPage##uname(page *p) { set_bit(PG_##bit, &p->flags); }            \
    static inline void ClearPage##uname(page *p) { clear_bit(PG_##bit, &p->flags); }        \
    static inline void __SetPage##uname(page *p) { __set_bit(PG_##bit, &p->flags); }        \
    static inline void __ClearPage##uname(page *p) { __clear_bit(PG_##bit, &p->flags); }
PAGEFLAG(Locked, locked)
PAGEFLAG(Reserved, reserved)
PAGEFLAG(Slab, slab)
PAGEFLAG(Head, head)
PAGEFLAG(LRU, lru)
PAGEFLAG(Mlocked, mlocked)
PAGEFLAG(HWPoison, hwpoison)
PAGEFLAG(Reported, uptodate)
PAGEFLAG(Private, private)
#undef PAGEFLAG

static inline bool PageTail(const page *p) { return READ_ONCE(p->compound_head) & 1; }
static inline bool PageCompound(const page *p) { return PageHead(p) || PageTail(p); }
static inline page *_compound_head(const page *p)
{
    unsigned long head = READ_ONCE(p->compound_head);
    return (head & 1) ? (page *)(head - 1) : (page *)p;
}
static inline void set_compound_head(page *p, page *head) { WRITE_ONCE(p->compound_head, (unsigned long)head + 1); }
static inline void clear_compound_head(page *p) { WRITE_ONCE(p->compound_head, 0UL); }
static inline folio *page_folio(const page *p) { return (folio *)_compound_head(p); }
static inline unsigned int compound_order(const page *p) { return PageHead(p) ? p[1].compound_order : 0; }
static inline unsigned int folio_order(const folio *f) { return compound_order(&f->page); }

// Page types in the _mapcount word.
#define PAGE_TYPE_OPS(uname, flag)                                                           \
    static inline bool Page##uname(const page *p)                                           \
    {                                                                                        \
        return (READ_ONCE(p->page_type) & (PAGE_TYPE_BASE | (flag))) == PAGE_TYPE_BASE;     \
    }                                                                                        \
    static inline void __SetPage##uname(page *p) { p->page_type &= ~(flag); }              \
    static inline void __ClearPage##uname(page *p) { p->page_type |= (flag); }
PAGE_TYPE_OPS(Buddy, PG_buddy)
PAGE_TYPE_OPS(Offline, PG_offline)
PAGE_TYPE_OPS(Table, PG_table)
#undef PAGE_TYPE_OPS

// Zone and node of a page (bits 58-63 of flags).
static inline int page_zonenum(const page *p) { return (int)((p->flags >> ZONES_PGSHIFT) & ZONES_MASK); }
static inline int page_to_nid(const page *p) { return (int)((p->flags >> NODES_PGSHIFT) & NODES_MASK); }
static inline unsigned int page_zone_id(const page *p) { return (unsigned)((p->flags >> ZONEID_PGSHIFT) & ZONEID_MASK); }
static inline zone *page_zone(const page *p) { return &NODE_DATA(page_to_nid(p))->node_zones[page_zonenum(p)]; }
static inline pglist_data *page_pgdat(const page *p) { return NODE_DATA(page_to_nid(p)); }
static inline void set_page_links(page *p, int zone, int nid)
{
    p->flags &= ~((ZONES_MASK << ZONES_PGSHIFT) | (NODES_MASK << NODES_PGSHIFT));
    p->flags |= ((unsigned long)zone << ZONES_PGSHIFT) | ((unsigned long)nid << NODES_PGSHIFT);
}

// Reference counts.
static inline int page_ref_count(const page *p) { return atomic_read(&p->_refcount); }
static inline int page_count(const page *p) { return page_ref_count(_compound_head(p)); }
static inline void set_page_count(page *p, int v) { atomic_set(&p->_refcount, v); }
static inline void init_page_count(page *p) { set_page_count(p, 1); }
static inline void page_ref_add(page *p, int n) { atomic_add(n, &p->_refcount); }
static inline int page_ref_sub_return(page *p, int n) { return atomic_sub_return(n, &p->_refcount); }
static inline bool page_ref_sub_and_test(page *p, int n) { return atomic_sub_return(n, &p->_refcount) == 0; }
static inline bool page_ref_dec_and_test(page *p) { return atomic_dec_and_test(&p->_refcount); }
static inline bool put_page_testzero(page *p) { return page_ref_dec_and_test(p); }
static inline void page_mapcount_reset(page *p) { atomic_set(&p->_mapcount, -1); }

// A page handed out below all watermarks (emergency reserves) carries this
// mark in the first word of lru until its holder uses it.
static inline bool page_is_pfmemalloc(const page *p) { return p->lru.next == (list_head *)2; }

// ---- page allocator -------------------------------------------------------
extern atomic_long_t _totalram_pages;
static inline unsigned long totalram_pages(void) { return (unsigned long)atomic_long_read(&_totalram_pages); }
extern unsigned long totalreserve_pages;
extern gfp_t gfp_allowed_mask;
extern int min_free_kbytes;
extern int watermark_scale_factor;
extern int watermark_boost_factor;
// Memory auto-initialisation: zero pages when they are handed out / freed.
extern bool init_on_alloc;
extern bool init_on_free;

[[nodiscard]] page *__alloc_pages(gfp_t gfp, unsigned int order, int preferred_nid,
                                  nodemask_t *nodemask);
[[nodiscard]] folio *__folio_alloc(gfp_t gfp, unsigned int order, int preferred_nid,
                                   nodemask_t *nodemask);
[[nodiscard]] page *alloc_pages_node(int nid, gfp_t gfp, unsigned int order);
[[nodiscard]] folio *folio_alloc(gfp_t gfp, unsigned int order);
unsigned long __alloc_pages_bulk(gfp_t gfp, int preferred_nid, nodemask_t *nodemask, int nr_pages,
                                 list_head *page_list, page **page_array);
[[nodiscard]] unsigned long get_zeroed_page(gfp_t gfp);
[[nodiscard]] void *alloc_pages_exact(size_t size, gfp_t gfp);
void free_pages_exact(void *virt, size_t size);
[[nodiscard]] void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp);
void free_unref_page(page *page, unsigned int order);
void free_unref_page_list(list_head *list);
void free_compound_page(page *page);
void destroy_large_folio(folio *folio);
void prep_compound_page(page *page, unsigned int order);
void split_page(page *page, unsigned int order);
void adjust_managed_page_count(page *page, long count);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
// End of start-up: the init sections go back to the page allocator.
void free_initmem(void);
void drain_local_pages(zone *zone);
void drain_all_pages(zone *zone);

// Fragment cache: pieces of a 32 KB (or 4 KB) block carved from the top.
struct page_frag_cache {
    void *va;
    u16 offset;
    u16 size;
    unsigned int pagecnt_bias;
    bool pfmemalloc;
};
[[nodiscard]] void *page_frag_alloc_align(page_frag_cache *nc, unsigned int fragsz, gfp_t gfp,
                                          unsigned int align_mask);
[[nodiscard]] static inline void *page_frag_alloc(page_frag_cache *nc, unsigned int fragsz,
                                                  gfp_t gfp)
{
    return page_frag_alloc_align(nc, fragsz, gfp, ~0U);
}
void page_frag_free(void *addr);
void __page_frag_cache_drain(page *page, unsigned int count);

// Memory totals.
struct sysinfo;
void si_meminfo(sysinfo *val);
void si_meminfo_node(sysinfo *val, int nid);
long si_mem_available(void);
bool has_managed_dma(void);
void show_free_areas(unsigned int filter, nodemask_t *nodemask, int max_zone_idx);
// The memory report of out-of-memory and panic paths: the free-area report
// of the zones up to max_zone_idx, then page totals over all zones.
void __show_mem(unsigned int filter, nodemask_t *nodemask, int max_zone_idx);
static inline void show_mem(void) { __show_mem(0, nullptr, MAX_NR_ZONES - 1); }
void pm_restrict_gfp_mask(void);
void pm_restore_gfp_mask(void);
bool pm_suspended_storage(void);
unsigned long nr_free_buffer_pages(void);

// Start-up allocation of a power-of-two hash table of bucketsize-byte
// buckets: numentries of them, or one per 2^scale bytes of memory when 0,
// clamped to [low_limit, high_limit] (0: no limit). Writes log2(size) and
// size - 1 when asked; answers the table or NULL.
#define HASH_EARLY 0x00000001 // from boot memory
#define HASH_SMALL 0x00000002 // may be below a page: *hash_shift is the minimum
#define HASH_ZERO 0x00000004  // zero-filled
[[nodiscard]] void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
                                            unsigned long numentries, int scale, int flags,
                                            unsigned int *hash_shift, unsigned int *hash_mask,
                                            unsigned long low_limit, unsigned long high_limit);

// Boot-time set-up.
void free_area_init(unsigned long *max_zone_pfn);
void build_all_zonelists(pglist_data *pgdat);
void page_alloc_init(void);
void setup_per_cpu_pageset(void);
void mem_init_print_info(void);
int init_per_zone_wmark_min(void);
void init_mem_debugging_and_hardening(void);
// Late start-up: finishes the deferred memory map, shuffles free memory
// when asked, and marks contiguous zones.
void page_alloc_init_late(void);
void memblock_free_pages(page *page, unsigned long pfn, unsigned int order);
void __free_pages_core(page *page, unsigned int order);

// Architecture view of memory (arch/arm64/mm): the memory map's frame
// lookup and the boot-time memory set-up.
page *pfn_to_page(unsigned long pfn);
extern void *high_memory;
void arm64_memblock_init(void);
void bootmem_init(void);
// Records the kernel image bounds in init_mm (code, end of data, break).
void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk);
void mem_init(void);

// The generic fault path of user address spaces. lock_mm_and_find_vma
// answers the area holding addr with the mmap lock held for reading, or
// nothing with it released; handle_mm_fault is called with it held and
// returns with it held unless the result has VM_FAULT_RETRY or
// VM_FAULT_COMPLETED.
struct pt_regs;
vm_area_struct *lock_mm_and_find_vma(mm_struct *mm, unsigned long addr, pt_regs *regs);
vm_fault_t handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned int flags,
                           pt_regs *regs);
void mmap_read_unlock(mm_struct *mm);
// The out-of-memory path of a user fault that could not get memory.
void pagefault_out_of_memory(void);
// A zeroed, movable page for a user mapping at addr, or none.
[[nodiscard]] folio *vma_alloc_folio(gfp_t gfp, int order, vm_area_struct *vma, unsigned long addr,
                                     bool hugepage);
[[nodiscard]] page *alloc_zeroed_user_highpage_movable(vm_area_struct *vma, unsigned long vaddr);
// Memory tags of a page: nothing to clear in this configuration.
static inline void tag_clear_highpage(page *page) {}
