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

// An address space and one area of it. The address-space code owns both;
// only what the architecture's fault path reads exists so far.
#include <asm/mmu_context.h>
struct mm_struct {
    u64 *pgd;           // top-level translation table
    mm_context context; // address-space identifier
    // bounds of the program image: code, end of data, program break
    unsigned long start_code, end_code, end_data, brk;
};
struct vm_area_struct {
    unsigned long vm_start, vm_end; // [start, end)
    mm_struct *vm_mm;
    unsigned long vm_flags; // VM_READ, VM_WRITE, VM_EXEC, ...
};
// The kernel's own address space (the swapper tables).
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
