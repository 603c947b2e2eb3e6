#pragma once
// Memory-management records: the page-frame descriptor and the folio.
// The page allocator defines their layout; code that only passes pages
// around needs nothing more than the names.
#include <ovrel/types.h>
#include <ovrel/atomic.h>
#include <ovrel/list.h>

struct address_space;

// Bit numbers of page::flags (the names the flag decoder prints).
enum pageflags {
    PG_locked = 0,
    PG_referenced = 1,
    PG_uptodate = 2, // on a free block's head: reported to free-page reporting
    PG_dirty = 3,
    PG_lru = 4,
    PG_active = 5,
    PG_workingset = 6, // first tail page: huge-page code state
    PG_waiters = 7,
    PG_error = 8, // first tail page: memory-failure state
    PG_slab = 9,
    PG_owner_priv_1 = 10, // also the swap-cache flag
    PG_arch_1 = 11,
    PG_reserved = 12,
    PG_private = 13,
    PG_private_2 = 14,
    PG_writeback = 15,
    PG_head = 16,
    PG_mappedtodisk = 17,
    PG_reclaim = 18,
    PG_swapbacked = 19,
    PG_unevictable = 20,
    PG_mlocked = 21,
    PG_hwpoison = 22,
    PG_arch_2 = 23,
};

// Layout of the high part of page::flags.
#define LRU_GEN_PGSHIFT 37
#define LRU_GEN_MASK (0x1fUL << LRU_GEN_PGSHIFT)      // bits 37-41
#define LRU_REFS_FREE_MASK (0x7UL << 39)              // bits 39-41: zero when freed
#define LAST_CPUPID_PGSHIFT 42
#define LAST_CPUPID_MASK (0xffffUL << LAST_CPUPID_PGSHIFT) // bits 42-57
#define ZONES_PGSHIFT 58
#define ZONES_MASK 3UL
#define NODES_PGSHIFT 60
#define NODES_MASK 15UL
#define ZONEID_PGSHIFT 58
#define ZONEID_MASK 63UL

// Flags that must be clear on a page that is freed / handed out.
#define PAGE_FLAGS_CHECK_AT_FREE 0x3800030f231UL
#define PAGE_FLAGS_CHECK_AT_PREP 0x3e000bfffffUL

// page::mapping of a tail page of a compound page.
#define TAIL_MAPPING ((address_space *)0xdead000000000400UL)
#define PAGE_MAPPING_ANON 0x1UL
#define PAGE_MAPPING_MOVABLE 0x2UL
#define PAGE_MAPPING_FLAGS 0x3UL

// Page types carried in _mapcount while the page is not mapped.
#define PAGE_TYPE_BASE 0xf0000000U
#define PG_buddy 0x00000080U
#define PG_offline 0x00000100U
#define PG_table 0x00000400U // a page-table page counted in NR_PAGETABLE

// Compound destructors (page[1].compound_dtor).
enum compound_dtor_id {
    NULL_COMPOUND_DTOR = 0,
    COMPOUND_PAGE_DTOR = 1,
    HUGETLB_PAGE_DTOR = 2,
    TRANSHUGE_PAGE_DTOR = 3,
    NR_COMPOUND_DTORS,
};

// One physical page frame: eight 64-bit words.
struct page {
    unsigned long flags;
    union {
        // on an LRU list, a buddy free list or a per-CPU list
        list_head lru;
        // tail pages: head address | 1; the first tail page also holds the
        // compound fields of the block
        struct {
            unsigned long compound_head;
            u8 compound_dtor;
            u8 compound_order;
            u16 __pad;
            atomic_t compound_mapcount;
        };
    };
    union {
        address_space *mapping;
        struct {
            atomic_t compound_pincount; // first tail page
            unsigned int compound_nr;   // first tail page
        };
    };
    unsigned long index;   // offset in the mapping; migrate type while free
    unsigned long private_; // owner's word; order of a free buddy block head
    union {
        atomic_t _mapcount; // user mappings - 1; page-type word when unmapped
        unsigned int page_type;
    };
    atomic_t _refcount;
    unsigned long memcg_data;
};
static_assert(sizeof(page) == 64);
static_assert(__builtin_offsetof(page, mapping) == 24);
static_assert(__builtin_offsetof(page, _mapcount) == 48);

// A head page together with its tail pages, handled as one unit. A folio is
// its head page; order and size are kept in the first tail page.
struct folio {
    page page;
};

// ---- address spaces and memory areas (vma) -------------------------------
#include <asm/mmu_context.h>
#include <ovrel/spinlock.h>
#include <ovrel/rwsem.h>
#include <ovrel/maple_tree.h>
#include <ovrel/workqueue.h>
#include <ovrel/rbtree.h>
#include <ovrel/cpumask.h>

struct file;
struct anon_vma;
struct mempolicy;
struct userfaultfd_ctx;
struct user_namespace;
struct linux_binfmt;
struct task_struct;
struct vm_fault;
struct vm_area_struct;
struct mmu_notifier_subscriptions;
struct kioctx_table;

// Area flags (vm_area_struct::vm_flags).
typedef unsigned long vm_flags_t;
#define VM_NONE 0x0UL
#define VM_READ 0x1UL
#define VM_WRITE 0x2UL
#define VM_EXEC 0x4UL
#define VM_SHARED 0x8UL
#define VM_MAYREAD 0x10UL
#define VM_MAYWRITE 0x20UL
#define VM_MAYEXEC 0x40UL
#define VM_MAYSHARE 0x80UL
#define VM_GROWSDOWN 0x100UL
#define VM_UFFD_MISSING 0x200UL
#define VM_PFNMAP 0x400UL
#define VM_UFFD_WP 0x1000UL
#define VM_LOCKED 0x2000UL
#define VM_IO 0x4000UL
#define VM_SEQ_READ 0x8000UL
#define VM_RAND_READ 0x10000UL
#define VM_DONTCOPY 0x20000UL
#define VM_DONTEXPAND 0x40000UL
#define VM_LOCKONFAULT 0x80000UL
#define VM_ACCOUNT 0x100000UL
#define VM_NORESERVE 0x200000UL
#define VM_HUGETLB 0x400000UL
#define VM_SYNC 0x800000UL
#define VM_ARCH_1 0x1000000UL
#define VM_WIPEONFORK 0x2000000UL
#define VM_DONTDUMP 0x4000000UL
#define VM_MIXEDMAP 0x10000000UL
#define VM_HUGEPAGE 0x20000000UL
#define VM_NOHUGEPAGE 0x40000000UL
#define VM_MERGEABLE 0x80000000UL
#define VM_UFFD_MINOR 0x2000000000UL
#define VM_ARM64_BTI 0x1000000UL
// Never merged, never locked.
#define VM_SPECIAL (VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP)
#define VM_ACCESS_FLAGS (VM_READ | VM_WRITE | VM_EXEC)
#define VM_LOCKED_MASK (VM_LOCKED | VM_LOCKONFAULT)
#define VM_LOCKED_CLEAR_MASK (~VM_LOCKED_MASK)
#define VM_STACK VM_GROWSDOWN
#define VM_STACK_FLAGS (VM_STACK | VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT)
#define VM_DATA_DEFAULT_FLAGS (VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC)

// The place of an area in its file's interval tree: the node and the largest
// last address of its subtree.
struct vm_area_shared {
    rb_node rb;
    unsigned long rb_subtree_last;
};

// One page-aligned range of user addresses with one protection, one set of
// flags and one backing.
struct vm_area_struct {
    unsigned long vm_start; // first address
    unsigned long vm_end;   // first address after the area
    mm_struct *vm_mm;       // owner
    u64 vm_page_prot;       // attributes of new page-table entries
    vm_flags_t vm_flags;
    vm_area_shared shared;     // file interval tree (i_mmap)
    list_head anon_vma_chain;  // links to anon_vma records (reverse map)
    anon_vma *anon_vma;        // root of the anonymous pages' reverse map
    const struct vm_operations_struct *vm_ops; // none: plain anonymous area
    unsigned long vm_pgoff;    // offset in pages (anonymous: vm_start / 4096 at creation)
    file *vm_file;             // mapped file, counted
    void *vm_private_data;
    atomic_long_t swap_readahead_info;
    mempolicy *vm_policy;
    userfaultfd_ctx *vm_userfaultfd_ctx;
};
static_assert(__builtin_offsetof(vm_area_struct, vm_start) == 0);
static_assert(__builtin_offsetof(vm_area_struct, vm_end) == 8);
static_assert(__builtin_offsetof(vm_area_struct, vm_mm) == 16);
static_assert(__builtin_offsetof(vm_area_struct, vm_flags) == 32);

// Operations of an area; an area without them is anonymous. Slots in the
// order the fault path and the area code call them.
struct vm_operations_struct {
    void (*open)(vm_area_struct *area);
    void (*close)(vm_area_struct *area);
    int (*may_split)(vm_area_struct *area, unsigned long addr);
    int (*mremap)(vm_area_struct *area);
    int (*mprotect)(vm_area_struct *area, unsigned long start, unsigned long end,
                    unsigned long newflags);
    unsigned int (*fault)(vm_fault *vmf);
    unsigned int (*huge_fault)(vm_fault *vmf, int pe_size);
    unsigned int (*map_pages)(vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff);
    unsigned long (*pagesize)(vm_area_struct *area);
    unsigned int (*page_mkwrite)(vm_fault *vmf);
    unsigned int (*pfn_mkwrite)(vm_fault *vmf);
    int (*access)(vm_area_struct *area, unsigned long addr, void *buf, int len, int write);
    const char *(*name)(vm_area_struct *area);
    int (*set_policy)(vm_area_struct *area, mempolicy *new_policy);
};

// The fault record, built on the stack of the fault path and handed to every
// fault step and to the area's fault operations.
struct vm_fault {
    vm_area_struct *vma;
    gfp_t gfp_mask;
    unsigned long pgoff;
    unsigned long address;      // rounded down to a page
    unsigned long real_address; // as faulted
    unsigned int flags;         // FAULT_*
    u64 *pmd;
    u64 *pud;
    union {
        u64 orig_pte;
        u64 orig_pmd;
    };
    page *cow_page;
    struct page *page;
    u64 *pte;           // valid only while ptl is held
    spinlock *ptl;
    struct page *prealloc_pte;
};

// Resident-set counters (mm_struct::rss_stat).
enum {
    MM_FILEPAGES = 0,
    MM_ANONPAGES = 1,
    MM_SWAPENTS = 2,
    MM_SHMEMPAGES = 3,
    NR_MM_COUNTERS
};

// mm_struct::flags bits.
#define MMF_DUMPABLE_BITS 2
#define MMF_DUMPABLE_MASK 3UL
#define MMF_DUMP_FILTER_SHIFT 2
#define MMF_DUMP_FILTER_BITS 9
#define MMF_DUMP_FILTER_MASK (((1UL << MMF_DUMP_FILTER_BITS) - 1) << MMF_DUMP_FILTER_SHIFT)
#define MMF_DUMP_FILTER_DEFAULT 0x33UL
#define MMF_VM_MERGEABLE 16
#define MMF_VM_HUGEPAGE 17
#define MMF_OOM_SKIP 21
#define MMF_DISABLE_THP 24
#define MMF_MULTIPROCESS 26
#define MMF_HAS_PINNED 27
// Bits inherited by mm_init from the creating task's address space.
#define MMF_INIT_MASK 0x10007ffUL

#define AT_VECTOR_SIZE 50

// An address space: its areas, page tables, counters and layout.
struct mm_struct {
    maple_tree mm_mt;   // the areas, keyed by range; guarded by mmap_lock
    // placement routine of the chosen layout (bottom-up or top-down)
    unsigned long (*get_unmapped_area)(file *filp, unsigned long addr, unsigned long len,
                                       unsigned long pgoff, unsigned long flags);
    unsigned long mmap_base;        // base of the mmap area
    unsigned long mmap_legacy_base; // base of the bottom-up layout
    unsigned long task_size;        // user address limit
    u64 *pgd;                       // top-level translation table
    atomic_t mm_users;  // threads and user references; at 0 the areas go
    atomic_t mm_count;  // references to the record; at 0 it is freed
    atomic_long_t pgtables_bytes;
    int map_count;      // number of areas
    spinlock page_table_lock;
    rw_semaphore mmap_lock;
    list_head mmlist;   // on the swap list (mmlist_lock)
    unsigned long hiwater_rss, hiwater_vm;
    unsigned long total_vm, locked_vm;
    atomic64_t pinned_vm;
    unsigned long data_vm, exec_vm, stack_vm;
    unsigned long def_flags; // area flags added to every new area
    unsigned int write_protect_seq; // sequence count: odd while fork write-protects
    spinlock arg_lock;
    // bounds of the program image, heap, stack, arguments and environment
    unsigned long start_code, end_code, start_data, end_data;
    unsigned long start_brk, brk, start_stack;
    unsigned long arg_start, arg_end, env_start, env_end;
    unsigned long saved_auxv[AT_VECTOR_SIZE]; // the only part copied to/from user space
    atomic_long_t rss_stat[NR_MM_COUNTERS];
    linux_binfmt *binfmt;
    mm_context context; // address-space identifier
    unsigned long flags; // MMF_* bits and the dump mode/filter
    spinlock ioctx_lock;
    kioctx_table *ioctx_table;
    task_struct *owner;
    user_namespace *user_ns;
    file *exe_file; // RCU-published
    mmu_notifier_subscriptions *notifier_subscriptions;
    atomic_t tlb_flush_pending;
    void *uprobes_state;
    atomic_long_t hugetlb_usage;
    work_struct async_put_work;
    list_head lru_gen_list; // multi-generation reclaim node
    unsigned long lru_gen_bitmap;
    // CPUs that have run this address space. Sized for every possible CPU so
    // that the record has one size and blocks may follow it.
    cpumask cpu_bitmap;
};

static inline cpumask *mm_cpumask(mm_struct *mm) { return &mm->cpu_bitmap; }

// The kernel's own address space (the swapper tables); never freed.
extern mm_struct init_mm;

// Result of resolving a fault (bit set).
typedef unsigned int vm_fault_t;
#define VM_FAULT_OOM 0x1U
#define VM_FAULT_SIGBUS 0x2U
#define VM_FAULT_MAJOR 0x4U
#define VM_FAULT_WRITE 0x8U
#define VM_FAULT_POISON 0x10U
#define VM_FAULT_POISON_LARGE 0x20U
#define VM_FAULT_SIGSEGV 0x40U
#define VM_FAULT_NOPAGE 0x100U
#define VM_FAULT_LOCKED 0x200U
#define VM_FAULT_RETRY 0x400U
#define VM_FAULT_FALLBACK 0x800U
#define VM_FAULT_COW_DONE 0x1000U
#define VM_FAULT_COMPLETED 0x4000U
#define VM_FAULT_ERROR 0x873U
// The size index of a poisoned huge page (bits 16-19 of the result).
#define VM_FAULT_GET_HINDEX(x) (((x) >> 16) & 0xf)

// Fault flags: what kind of access faulted and what the resolver may do.
#define FAULT_WRITE 0x1U
#define FAULT_MKWRITE 0x2U
#define FAULT_ALLOW_RETRY 0x4U
#define FAULT_RETRY_NOWAIT 0x8U
#define FAULT_KILLABLE 0x10U
#define FAULT_TRIED 0x20U
#define FAULT_USER 0x40U
#define FAULT_REMOTE 0x80U
#define FAULT_INSTRUCTION 0x100U
#define FAULT_INTERRUPTIBLE 0x200U
#define FAULT_UNSHARE 0x400U
#define FAULT_ORIG_PTE_VALID 0x800U
#define FAULT_DEFAULT (FAULT_ALLOW_RETRY | FAULT_KILLABLE | FAULT_INTERRUPTIBLE)
