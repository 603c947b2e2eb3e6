#pragma once
// Page services that code outside the memory manager calls: allocation,
// references, addresses, compound pages, user-page pinning and fault-in.
// The page allocator and the address-space code implement them.
#include <ovrel/mm_types.h>
#include <ovrel/mmzone.h>
#include <ovrel/gfp.h>
#include <ovrel/kernel.h>
#include <ovrel/bitops.h>
#include <ovrel/mmap_lock.h>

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
bool page_maybe_dma_pinned(page *p);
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
// Whether large hash tables are spread over memory nodes (allocated after
// boot memory is gone); "hashdist=", cleared with a single node.
extern int hashdist;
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
// The out-of-memory path of a user fault that could not get memory.
void pagefault_out_of_memory(void);
// A zeroed, movable page for a user mapping at addr, or none.
[[nodiscard]] folio *vma_alloc_folio(gfp_t gfp, int order, vm_area_struct *vma, unsigned long addr,
                                     bool hugepage);
[[nodiscard]] page *alloc_zeroed_user_highpage_movable(vm_area_struct *vma, unsigned long vaddr);
// Memory tags of a page: nothing to clear in this configuration.
static inline void tag_clear_highpage(page *page) {}

// ---- address spaces and memory areas (vma) -----------------------------------
struct file;
struct user_namespace;
struct task_struct;
struct rlimit;

// Map flags and protections of mmap.
#define PROT_NONE 0x0
#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define PROT_EXEC 0x4
#define PROT_BTI 0x10
#define PROT_GROWSDOWN 0x01000000
#define PROT_GROWSUP 0x02000000
#define MAP_SHARED 0x01
#define MAP_PRIVATE 0x02
#define MAP_SHARED_VALIDATE 0x03
#define MAP_TYPE 0x0f
#define MAP_FIXED 0x10
#define MAP_ANONYMOUS 0x20
#define MAP_GROWSDOWN 0x0100
#define MAP_DENYWRITE 0x0800
#define MAP_EXECUTABLE 0x1000
#define MAP_LOCKED 0x2000
#define MAP_NORESERVE 0x4000
#define MAP_POPULATE 0x8000
#define MAP_NONBLOCK 0x10000
#define MAP_STACK 0x20000
#define MAP_HUGETLB 0x40000
#define MAP_SYNC 0x80000
#define MAP_FIXED_NOREPLACE 0x100000
#define MAP_HUGE_SHIFT 26
#define MAP_HUGE_MASK 0x3f
#define LEGACY_MAP_MASK 0x7c07f933UL
// mremap flags.
#define MREMAP_MAYMOVE 0x1
#define MREMAP_FIXED 0x2
#define MREMAP_DONTUNMAP 0x4

// Address-space limits (64-bit task; 32-bit tasks use the compat values).
#define TASK_SIZE_64 (1UL << 48)
#define TASK_SIZE_32 0xfffff000UL
#define STACK_TOP_64 (1UL << 48)
#define STACK_TOP_32 0xffff0000UL
#define TASK_SIZE TASK_SIZE_64
#define DEFAULT_MAX_MAP_COUNT 65530

extern int sysctl_max_map_count;
extern unsigned long mmap_min_addr;
extern unsigned long dac_mmap_min_addr;
extern unsigned long stack_guard_gap;
extern int sysctl_legacy_va_layout;
extern int randomize_va_space;
extern int mmap_rnd_bits;
extern int mmap_rnd_compat_bits;

// Life of an address space.
[[nodiscard]] mm_struct *mm_alloc(void);
[[nodiscard]] mm_struct *mm_init(mm_struct *mm, task_struct *p, user_namespace *user_ns);
[[nodiscard]] int dup_mmap(mm_struct *mm, mm_struct *oldmm);
[[nodiscard]] mm_struct *dup_mm(task_struct *tsk, mm_struct *oldmm);
void mmput(mm_struct *mm);
void mmput_async(mm_struct *mm);
void __mmdrop(mm_struct *mm);
void mmdrop_async(mm_struct *mm);
static inline void mmgrab(mm_struct *mm) { atomic_inc(&mm->mm_count); }
static inline void mmget(mm_struct *mm) { atomic_inc(&mm->mm_users); }
static inline bool mmget_not_zero(mm_struct *mm)
{
    int users = atomic_read(&mm->mm_users);
    while (users != 0)
        if (atomic_try_cmpxchg(&mm->mm_users, &users, users + 1))
            return true;
    return false;
}
static inline void mmdrop(mm_struct *mm)
{
    if (atomic_dec_and_test(&mm->mm_count))
        __mmdrop(mm);
}
// Lazy-TLB references: a kernel thread running on a borrowed address space
// holds one on it; init_mm, never freed, is not counted.
static inline void mmgrab_lazy_tlb(mm_struct *mm)
{
    if (mm && mm != &init_mm)
        mmgrab(mm);
}
static inline void mmdrop_lazy_tlb(mm_struct *mm)
{
    if (mm && mm != &init_mm)
        mmdrop(mm);
}
void mm_release(task_struct *tsk, mm_struct *mm);
void exit_mm_release(task_struct *tsk, mm_struct *mm);
void exec_mm_release(task_struct *tsk, mm_struct *mm);
mm_struct *get_task_mm(task_struct *task);
// The address space of task (null without one) for an inspector holding
// the access mode of ptrace_may_access; -EACCES when refused.
mm_struct *mm_access(task_struct *task, unsigned int mode);
file *get_mm_exe_file(mm_struct *mm);
file *get_task_exe_file(task_struct *task);
[[nodiscard]] int set_mm_exe_file(mm_struct *mm, file *new_exe_file);
[[nodiscard]] int replace_mm_exe_file(mm_struct *mm, file *new_exe_file);
void mm_cache_init(void);
void vma_cache_init(void);
[[nodiscard]] vm_area_struct *vm_area_alloc(mm_struct *mm);
[[nodiscard]] vm_area_struct *vm_area_dup(vm_area_struct *orig);
void vm_area_free(vm_area_struct *vma);
extern const vm_operations_struct vma_dummy_vm_ops;
static inline bool vma_is_anonymous(const vm_area_struct *vma) { return !vma->vm_ops; }
static inline unsigned long vma_pages(const vm_area_struct *vma) { return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT; }
static inline long get_mm_counter(mm_struct *mm, int member) { return atomic_long_read(&mm->rss_stat[member]); }
static inline void add_mm_counter(mm_struct *mm, int member, long value) { atomic_long_add(value, &mm->rss_stat[member]); }
static inline void inc_mm_counter(mm_struct *mm, int member) { atomic_long_inc(&mm->rss_stat[member]); }
static inline void dec_mm_counter(mm_struct *mm, int member) { atomic_long_dec(&mm->rss_stat[member]); }

// Area lookup (mmap lock held for reading at least).
vm_area_struct *find_vma(mm_struct *mm, unsigned long addr) __requires_shared(mm->mmap_lock);
vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev)
    __requires_shared(mm->mmap_lock);
vm_area_struct *find_vma_intersection(mm_struct *mm, unsigned long start, unsigned long end)
    __requires_shared(mm->mmap_lock);
// The area containing addr, or none.
static inline vm_area_struct *vma_lookup(mm_struct *mm, unsigned long addr) __requires_shared(mm->mmap_lock)
{
    vm_area_struct *vma = find_vma(mm, addr);
    return (vma && vma->vm_start <= addr) ? vma : nullptr;
}
// The area's start lowered by the stack guard gap for grows-down areas.
unsigned long vm_start_gap(const vm_area_struct *vma);
static inline unsigned long vm_end_gap(const vm_area_struct *vma) { return vma->vm_end; }

// The area iterator: a walk state over the tree of one address space.
struct vma_iterator {
    ma_state mas;
};
#define VMA_ITERATOR(name, mm_, addr) vma_iterator name = {{&(mm_)->mm_mt, (addr), (addr), MAPLE_STATE_START, 0, 0, nullptr, 0, 0, 0}}
static inline void vma_iter_init(vma_iterator *vmi, mm_struct *mm, unsigned long addr)
{
    mas_set_range(&vmi->mas, addr, addr);
    vmi->mas.tree = &mm->mm_mt;
}
static inline vm_area_struct *vma_find(vma_iterator *vmi, unsigned long max)
{
    return (vm_area_struct *)mas_find(&vmi->mas, max - 1);
}
static inline vm_area_struct *vma_next(vma_iterator *vmi) { return (vm_area_struct *)mas_find(&vmi->mas, ~0UL); }
static inline vm_area_struct *vma_prev(vma_iterator *vmi) { return (vm_area_struct *)mas_prev(&vmi->mas, 0); }
#define for_each_vma(vmi, vma) while (((vma) = vma_next(&(vmi))) != nullptr)
#define for_each_vma_range(vmi, vma, end) while (((vma) = vma_find(&(vmi), (end))) != nullptr)

// Areas: merge, split, link (mmap lock held for writing).
vm_area_struct *vma_merge(mm_struct *mm, vm_area_struct *prev, unsigned long addr, unsigned long end,
                          unsigned long vm_flags, anon_vma *anon, file *filp, unsigned long pgoff,
                          mempolicy *policy, userfaultfd_ctx *uffd) __requires(mm->mmap_lock);
[[nodiscard]] int __split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below)
    __requires(mm->mmap_lock);
[[nodiscard]] int split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below)
    __requires(mm->mmap_lock);
[[nodiscard]] int insert_vm_struct(mm_struct *mm, vm_area_struct *vma) __requires(mm->mmap_lock);
[[nodiscard]] int vma_link(mm_struct *mm, vm_area_struct *vma) __requires(mm->mmap_lock);
void unlink_file_vma(vm_area_struct *vma);
// Puts a file area into its mapping's tree of areas (and its writable count).
void vma_link_file(vm_area_struct *vma);
void vma_set_page_prot(vm_area_struct *vma);
bool vma_wants_writenotify(vm_area_struct *vma, u64 vm_page_prot);
u64 vm_pgprot_modify(u64 oldprot, unsigned long vm_flags);

// Protection changes (mm/mprotect.cpp). change_protection flags:
#define MM_CP_TRY_CHANGE_WRITABLE 0x1UL // make entries writable where no write fault is needed
#define MM_CP_PROT_NUMA 0x2UL           // NUMA-hinting pass: make entries inaccessible
#define MM_CP_UFFD_WP 0x4UL             // write-protect for userfaultfd
#define MM_CP_UFFD_WP_RESOLVE 0x8UL     // lift userfaultfd write protection
#define MM_CP_UFFD_WP_ALL (MM_CP_UFFD_WP | MM_CP_UFFD_WP_RESOLVE)
struct mmu_gather;
// Rewrites the entries of [start, end) of one area with newprot; answers the
// number of entries changed. The mmap lock is held.
long change_protection(mmu_gather *tlb, vm_area_struct *vma, unsigned long start, unsigned long end,
                       u64 newprot, unsigned long cp_flags);
// Gives [start, end) of vma the flags newflags, splitting or merging areas;
// *pprev ends as the area holding the range. 0 or -ENOMEM. The mmap lock is
// held for writing.
[[nodiscard]] int mprotect_fixup(mmu_gather *tlb, vm_area_struct *vma, vm_area_struct **pprev,
                                 unsigned long start, unsigned long end, unsigned long newflags);
anon_vma *find_mergeable_anon_vma(vm_area_struct *vma);
void vma_set_file(vm_area_struct *vma, file *filp);
[[nodiscard]] int mm_take_all_locks(mm_struct *mm);
void mm_drop_all_locks(mm_struct *mm);
u64 vm_get_page_prot(unsigned long vm_flags);

// The printed names of area flags ("read", "write", ...), in flag order.
struct vma_flag_name {
    unsigned long mask;
    const char *name;
};
extern const vma_flag_name vma_flag_names[];
extern const unsigned int vma_flag_names_count;
// Writes the names of the set flags joined by '|'; answers the full length.
size_t vma_flags_format(char *buf, size_t size, unsigned long flags);

// Creating and removing mappings.
[[nodiscard]] unsigned long do_mmap(file *filp, unsigned long addr, unsigned long len, unsigned long prot,
                                    unsigned long flags, unsigned long pgoff, unsigned long *populate,
                                    list_head *uf);
[[nodiscard]] unsigned long mmap_region(file *filp, unsigned long addr, unsigned long len,
                                        vm_flags_t vm_flags, unsigned long pgoff, list_head *uf);
[[nodiscard]] unsigned long vm_mmap_pgoff(file *filp, unsigned long addr, unsigned long len,
                                          unsigned long prot, unsigned long flag, unsigned long pgoff);
[[nodiscard]] unsigned long vm_mmap(file *filp, unsigned long addr, unsigned long len, unsigned long prot,
                                    unsigned long flag, unsigned long offset);
long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                     unsigned long fd, unsigned long pgoff);
[[nodiscard]] int do_munmap(mm_struct *mm, unsigned long start, size_t len, list_head *uf);
[[nodiscard]] int do_mas_munmap(ma_state *mas, mm_struct *mm, unsigned long start, size_t len,
                                list_head *uf, bool downgrade);
[[nodiscard]] int __vm_munmap(unsigned long start, size_t len, bool downgrade);
[[nodiscard]] int vm_munmap(unsigned long start, size_t len);
void exit_mmap(mm_struct *mm);
bool may_expand_vm(mm_struct *mm, vm_flags_t flags, unsigned long npages);
[[nodiscard]] int mlock_future_check(mm_struct *mm, unsigned long flags, unsigned long len);
unsigned long count_vma_pages_range(mm_struct *mm, unsigned long addr, unsigned long end);
void vm_stat_account(mm_struct *mm, vm_flags_t flags, long npages);
// System-call bodies until the system-call table wraps them.
long ksys_munmap(unsigned long addr, size_t len);
unsigned long ksys_brk(unsigned long brk);

// The interval tree of a file mapping's areas, keyed by file page offsets.
void vma_interval_tree_insert(vm_area_struct *node, rb_root_cached *root);
void vma_interval_tree_insert_after(vm_area_struct *node, vm_area_struct *prev, rb_root_cached *root);
void vma_interval_tree_remove(vm_area_struct *node, rb_root_cached *root);
vm_area_struct *vma_interval_tree_iter_first(rb_root_cached *root, unsigned long first, unsigned long last);
vm_area_struct *vma_interval_tree_iter_next(vm_area_struct *node, unsigned long first, unsigned long last);
#define vma_interval_tree_foreach(vma, root, start, last)                                         \
    for (vma = vma_interval_tree_iter_first(root, start, last); vma;                              \
         vma = vma_interval_tree_iter_next(vma, start, last))

// Placement.
struct vm_unmapped_area_info {
#define VM_UNMAPPED_AREA_TOPDOWN 1
    unsigned long flags;
    unsigned long length;
    unsigned long low_limit;
    unsigned long high_limit;
    unsigned long align_mask;
    unsigned long align_offset;
};
unsigned long vm_unmapped_area(vm_unmapped_area_info *info);
unsigned long get_unmapped_area(file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags);
unsigned long arch_get_unmapped_area(file *filp, unsigned long addr, unsigned long len,
                                     unsigned long pgoff, unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(file *filp, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags);
void arch_pick_mmap_layout(mm_struct *mm, const struct rlimit *rlim_stack);
unsigned long arch_mmap_rnd(void);
unsigned long randomize_stack_top(unsigned long stack_top);
unsigned long randomize_page(unsigned long start, unsigned long range);
unsigned long arch_randomize_brk(mm_struct *mm);
bool vma_is_stack_for_current(vm_area_struct *vma);

// Moves the page tables of [old_addr, old_addr + len) of vma to new_addr of
// new_vma (same address space, mmap lock held for writing): the number of
// bytes moved.
unsigned long move_page_tables(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma,
                               unsigned long new_addr, unsigned long len, bool need_rmap_locks);
// The area for [addr, addr + len) with file offset pgoff, copied from *vmap
// (merged with a neighbour or new); *vmap follows when the source merged
// into it. None when the range is taken or memory is short.
vm_area_struct *copy_vma(vm_area_struct **vmap, unsigned long addr, unsigned long len, unsigned long pgoff,
                         bool *need_rmap_locks);
// The top of what user page tables cover (0: everything).
#define USER_PGTABLES_CEILING 0UL

// Heap and stack growth.
[[nodiscard]] int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags);
[[nodiscard]] int vm_brk(unsigned long addr, unsigned long len);
[[nodiscard]] int expand_downwards(vm_area_struct *vma, unsigned long address);
[[nodiscard]] int expand_stack_locked(vm_area_struct *vma, unsigned long address);
vm_area_struct *find_extend_vma_locked(mm_struct *mm, unsigned long addr);
vm_area_struct *expand_stack(mm_struct *mm, unsigned long addr);

// Commitment accounting.
#define OVERCOMMIT_GUESS 0
#define OVERCOMMIT_ALWAYS 1
#define OVERCOMMIT_NEVER 2
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
[[nodiscard]] int __vm_enough_memory(mm_struct *mm, long pages, int cap_sys_admin);
[[nodiscard]] int security_vm_enough_memory_mm(mm_struct *mm, long pages);
void vm_acct_memory(long pages);
void vm_unacct_memory(long pages);
unsigned long vm_commit_limit(void);
unsigned long vm_memory_committed(void);
void mm_compute_batch(int overcommit_policy);
// Locked-memory accounting for drivers: 0 or -ENOMEM over RLIMIT_MEMLOCK.
[[nodiscard]] int __account_locked_vm(mm_struct *mm, unsigned long pages, bool inc, task_struct *task,
                                      bool bypass_rlim);
[[nodiscard]] int account_locked_vm(mm_struct *mm, unsigned long pages, bool inc);
// Calls the area's close operation, after which the area has the empty table.
void vma_close(vm_area_struct *vma);
// Whether the current task may lock memory at all.
bool can_do_mlock(void);
// Applies a madvise advice to [start, start + len_in) of mm: 0 or an error.
[[nodiscard]] int do_madvise(mm_struct *mm, unsigned long start, size_t len_in, int behavior);

// Declared ahead of its implementation (user pages).
[[nodiscard]] int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
[[nodiscard]] long populate_vma_page_range(vm_area_struct *vma, unsigned long start, unsigned long end,
                                           int *locked);
// The TLB entries of a whole user address space (asm/tlbflush.h).
void flush_tlb_mm(mm_struct *mm);

// ---- page tables and faults (mm/memory*.cpp, mm/mmu_gather.cpp) ----------------
// Page-table walks, the fault path, zapping, copying at fork and inserting
// pages into user areas. Callers hold the mmap lock (reading for faults and
// zaps of one area, writing for munmap and exit); page-table pages are
// changed under the locks of include/ovrel/pgtable.h.
struct mmu_gather;
struct maple_walk_state;
typedef maple_walk_state ma_state;
struct zap_details;
struct vm_fault;

void add_mm_counter_fast(mm_struct *mm, int member, long value);
// Folds the current task's cached deltas into mm.
void sync_mm_rss(mm_struct *mm);
// Pages resident in mm (file + anonymous + shared memory).
unsigned long get_mm_rss(mm_struct *mm);

// Page-table allocation: 0 or -ENOMEM (also 0 when another thread won).
[[nodiscard]] int __pud_alloc(mm_struct *mm, u64 *pgdp, unsigned long address);
[[nodiscard]] int __pmd_alloc(mm_struct *mm, u64 *pudp, unsigned long address);
[[nodiscard]] int __pte_alloc(mm_struct *mm, u64 *pmdp);
[[nodiscard]] int __pte_alloc_kernel(u64 *pmdp);

// The page behind a PTE (or huge PMD) value, or nothing for special
// mappings (the zero page, raw frames, device memory).
page *vm_normal_page(vm_area_struct *vma, unsigned long addr, u64 pte);
folio *vm_normal_folio(vm_area_struct *vma, unsigned long addr, u64 pte);
page *vm_normal_page_pmd(vm_area_struct *vma, unsigned long addr, u64 pmd);
void print_bad_pte(vm_area_struct *vma, unsigned long addr, u64 pte, page *page);
// Prints prefix and the file and range of the current task's area that
// holds ip (nothing when the mmap lock is taken or no file is mapped).
void print_vma_addr(const char *prefix, unsigned long ip);

// Fault steps shared with the file-backed and userfault code.
vm_fault_t __do_fault(vm_fault *vmf);
vm_fault_t finish_fault(vm_fault *vmf);
void do_set_pte(vm_fault *vmf, page *page, unsigned long addr);
vm_fault_t do_set_pmd(vm_fault *vmf, page *page);
vm_fault_t do_wp_page(vm_fault *vmf);
vm_fault_t do_swap_page(vm_fault *vmf);
// The fault-around window in bytes (a power of two, 4096 .. 2 MB).
extern unsigned long fault_around_bytes;
// The "fault_around_bytes" attribute: 0 or -EINVAL.
[[nodiscard]] int fault_around_bytes_set(unsigned long val);
// The window fault-around maps for a fault at address (page offset pgoff)
// in an area: its first address and its first and last page offsets,
// bounded by the area and by the PTE table of the first address.
void fault_around_window(unsigned long address, unsigned long pgoff, unsigned long vm_start,
                         unsigned long vm_pgoff, unsigned long vm_pages, unsigned long nr_pages,
                         unsigned long *start_addr, unsigned long *first, unsigned long *last);

// Zapping (callers own the gather for unmap_vmas).
void unmap_vmas(mmu_gather *tlb, ma_state *mas, vm_area_struct *vma, unsigned long start_addr,
                unsigned long end_addr);
void zap_page_range(vm_area_struct *vma, unsigned long start, unsigned long size);
void zap_page_range_single(vm_area_struct *vma, unsigned long address, unsigned long size,
                           zap_details *details);
void zap_vma_ptes(vm_area_struct *vma, unsigned long address, unsigned long size);
void unmap_mapping_pages(address_space *mapping, unsigned long start, unsigned long nr,
                         bool even_cows);
void unmap_mapping_range(address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows);
void unmap_mapping_folio(folio *folio);
// Frees the page tables of areas that unmap_vmas emptied, from vma on,
// keeping what lies below floor or at/above ceiling (0: the top).
void free_pgtables(mmu_gather *tlb, ma_state *mas, vm_area_struct *vma, unsigned long floor,
                   unsigned long ceiling);
void free_pgd_range(mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling);

// Copies the page tables of src_vma into dst_vma's address space at fork:
// 0 or -ENOMEM. Private writable pages become copy-on-write in both.
[[nodiscard]] int copy_page_range(vm_area_struct *dst_vma, vm_area_struct *src_vma);

// Inserting pages and frames into user areas.
[[nodiscard]] int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *page);
[[nodiscard]] int vm_insert_pages(vm_area_struct *vma, unsigned long addr, page **pages,
                                  unsigned long *num);
[[nodiscard]] int vm_map_pages(vm_area_struct *vma, page **pages, unsigned long num);
[[nodiscard]] int vm_map_pages_zero(vm_area_struct *vma, page **pages, unsigned long num);
[[nodiscard]] vm_fault_t vmf_insert_pfn(vm_area_struct *vma, unsigned long addr, unsigned long pfn);
[[nodiscard]] vm_fault_t vmf_insert_pfn_prot(vm_area_struct *vma, unsigned long addr,
                                             unsigned long pfn, u64 pgprot);
// Raw-frame values of the mixed insertions carry flags in their top bits.
#define PFN_SPECIAL (1UL << 59) // a special frame
#define PFN_MAP (1UL << 60)     // the frame has a page descriptor
#define PFN_DEV (1UL << 61)     // device memory
#define PFN_FLAGS_MASK (PFN_SPECIAL | PFN_MAP | PFN_DEV)
[[nodiscard]] vm_fault_t vmf_insert_mixed(vm_area_struct *vma, unsigned long addr, unsigned long pfn);
[[nodiscard]] vm_fault_t vmf_insert_mixed_prot(vm_area_struct *vma, unsigned long addr,
                                               unsigned long pfn, u64 pgprot);
[[nodiscard]] vm_fault_t vmf_insert_mixed_mkwrite(vm_area_struct *vma, unsigned long addr,
                                                  unsigned long pfn);
[[nodiscard]] int remap_pfn_range(vm_area_struct *vma, unsigned long addr, unsigned long pfn,
                                  unsigned long size, u64 prot);
[[nodiscard]] int remap_pfn_range_notrack(vm_area_struct *vma, unsigned long addr,
                                          unsigned long pfn, unsigned long size, u64 prot);
[[nodiscard]] int vm_iomap_memory(vm_area_struct *vma, phys_addr_t start, unsigned long len);
[[nodiscard]] int apply_to_page_range(mm_struct *mm, unsigned long address, unsigned long size,
                                      int (*fn)(u64 *pte, unsigned long addr, void *data),
                                      void *data);
[[nodiscard]] int apply_to_existing_page_range(mm_struct *mm, unsigned long address,
                                               unsigned long size,
                                               int (*fn)(u64 *pte, unsigned long addr, void *data),
                                               void *data);

// Huge-page clearing and copying for faults.
void clear_huge_page(page *page, unsigned long addr_hint, unsigned int pages_per_huge_page);
void copy_user_huge_page(page *dst, page *src, unsigned long addr_hint, vm_area_struct *vma,
                         unsigned int pages_per_huge_page);
[[nodiscard]] long copy_huge_page_from_user(page *dst_page, const void __user *usr_src,
                                            unsigned int pages_per_huge_page,
                                            bool allow_pagefault);

// The shared zero page: mapped read-only wherever anonymous memory is read
// before it is written.
extern "C" u8 empty_zero_page[];
page *zero_page(void);
unsigned long zero_pfn(void);
static inline bool is_zero_pfn(unsigned long pfn) { return pfn == zero_pfn(); }
