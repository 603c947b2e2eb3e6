// /proc/kpagecount, /proc/kpageflags and /proc/kpagecgroup: one 64-bit
// value per physical frame, at offset frame * 8, up to the highest frame
// rounded up to a whole memory section.
#include "../../mm/internal.h"
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/init.h>
#include <ovrel/memblock.h>
#include <ovrel/mm.h>
#include <ovrel/proc_fs.h>
#include <ovrel/rmap.h>
#include <ovrel/sched.h>
#include <ovrel/sparse.h>
#include <ovrel/uaccess.h>

#define KPMSIZE sizeof(u64)
#define KPMMASK (KPMSIZE - 1)

// The user-visible bit numbers of kpageflags (independent of page::flags).
enum {
    KPF_LOCKED = 0,
    KPF_ERROR = 1,
    KPF_REFERENCED = 2,
    KPF_UPTODATE = 3,
    KPF_DIRTY = 4,
    KPF_LRU = 5,
    KPF_ACTIVE = 6,
    KPF_SLAB = 7,
    KPF_WRITEBACK = 8,
    KPF_RECLAIM = 9,
    KPF_BUDDY = 10,
    KPF_MMAP = 11,
    KPF_ANON = 12,
    KPF_SWAPCACHE = 13,
    KPF_SWAPBACKED = 14,
    KPF_COMPOUND_HEAD = 15,
    KPF_COMPOUND_TAIL = 16,
    KPF_HUGE = 17,
    KPF_UNEVICTABLE = 18,
    KPF_HWPOISON = 19,
    KPF_NOPAGE = 20,
    KPF_KSM = 21,
    KPF_THP = 22,
    KPF_OFFLINE = 23,
    KPF_ZERO_PAGE = 24,
    KPF_PGTABLE = 26,
    KPF_RESERVED = 32,
    KPF_MLOCKED = 33,
    KPF_MAPPEDTODISK = 34,
    KPF_PRIVATE = 35,
    KPF_PRIVATE_2 = 36,
    KPF_OWNER_PRIVATE = 37,
    KPF_ARCH = 38,
    KPF_ARCH_2 = 41,
};

// One past the last frame the files describe.
static unsigned long kpage_limit(void)
{
    unsigned long max_pfn = PHYS_PFN(memblock_end_of_DRAM());
    return (max_pfn + PAGES_PER_SECTION - 1) & ~(PAGES_PER_SECTION - 1);
}

// The frame's page descriptor if its memory is online, else null.
static page *kpage_online_page(unsigned long pfn)
{
    if (!online_section(__pfn_to_section(pfn)) || !pfn_valid(pfn))
        return nullptr;
    return pfn_to_page(pfn);
}

// A page type (buddy, offline, page table) is in _mapcount while unmapped.
static bool kpage_has_type(const page *p) { return (int)READ_ONCE(p->page_type) < -128; }

static u64 kpf_copy_bit(u64 kflags, int ubit, int kbit) { return ((kflags >> kbit) & 1) << ubit; }

u64 stable_page_flags(page *p)
{
    if (!p)
        return 1ULL << KPF_NOPAGE;
    u64 u = 0;
    u64 k = p->flags;
    page *head = _compound_head(p);
    folio *f = page_folio(p);
    bool slab = PageSlab(head);

    if (!slab && page_mapcount(p) > 0)
        u |= 1ULL << KPF_MMAP;
    if (folio_test_anon(f))
        u |= 1ULL << KPF_ANON;
    if (folio_test_ksm(f))
        u |= 1ULL << KPF_KSM;
    if (PageHead(p))
        u |= 1ULL << KPF_COMPOUND_HEAD;
    if (PageTail(p))
        u |= 1ULL << KPF_COMPOUND_TAIL;
    bool huge = PageCompound(p) && PageHeadHuge(head);
    if (huge)
        u |= 1ULL << KPF_HUGE;
    else if (PageCompound(p) && (PageLRU(head) || folio_test_anon(f)))
        u |= 1ULL << KPF_THP;
    // FIXME: the huge zero page joins KPF_THP and KPF_ZERO_PAGE once
    // transparent huge pages exist.
    if (is_zero_pfn(page_to_pfn(p)))
        u |= 1ULL << KPF_ZERO_PAGE;
    if (PageBuddy(p) || (page_ref_count(p) == 0 && is_free_buddy_page(p)))
        u |= 1ULL << KPF_BUDDY;
    if (PageOffline(p))
        u |= 1ULL << KPF_OFFLINE;
    if (PageTable(p))
        u |= 1ULL << KPF_PGTABLE;
    if (slab)
        u |= 1ULL << KPF_SLAB;

    u |= kpf_copy_bit(k, KPF_LOCKED, PG_locked);
    u |= kpf_copy_bit(k, KPF_ERROR, PG_error);
    u |= kpf_copy_bit(k, KPF_DIRTY, PG_dirty);
    u |= kpf_copy_bit(k, KPF_UPTODATE, PG_uptodate);
    u |= kpf_copy_bit(k, KPF_WRITEBACK, PG_writeback);
    u |= kpf_copy_bit(k, KPF_LRU, PG_lru);
    u |= kpf_copy_bit(k, KPF_REFERENCED, PG_referenced);
    u |= kpf_copy_bit(k, KPF_ACTIVE, PG_active);
    u |= kpf_copy_bit(k, KPF_RECLAIM, PG_reclaim);
    if (folio_test_swapcache(page_folio(head)))
        u |= 1ULL << KPF_SWAPCACHE;
    u |= kpf_copy_bit(k, KPF_SWAPBACKED, PG_swapbacked);
    u |= kpf_copy_bit(k, KPF_UNEVICTABLE, PG_unevictable);
    u |= kpf_copy_bit(k, KPF_MLOCKED, PG_mlocked);
    u |= kpf_copy_bit(k, KPF_HWPOISON, PG_hwpoison);
    u |= kpf_copy_bit(k, KPF_RESERVED, PG_reserved);
    u |= kpf_copy_bit(k, KPF_MAPPEDTODISK, PG_mappedtodisk);
    u |= kpf_copy_bit(k, KPF_PRIVATE, PG_private);
    u |= kpf_copy_bit(k, KPF_PRIVATE_2, PG_private_2);
    u |= kpf_copy_bit(k, KPF_OWNER_PRIVATE, PG_owner_priv_1);
    u |= kpf_copy_bit(k, KPF_ARCH, PG_arch_1);
    u |= kpf_copy_bit(k, KPF_ARCH_2, PG_arch_2);
    return u;
}

static u64 kpagecount_value(page *p)
{
    if (!p || PageSlab(_compound_head(p)) || kpage_has_type(p))
        return 0;
    return (u64)page_mapcount(p);
}

static u64 kpagecgroup_value(page *p)
{
    // FIXME: the charged memory control group's inode number once memory
    // control groups exist; until then no page is charged to one.
    return 0;
}

// The read shared by the three files: whole 64-bit values only.
static ssize_t kpage_read(file *file, char __user *buf, size_t count, loff_t *ppos, u64 (*value)(page *))
{
    unsigned long src = (unsigned long)*ppos;
    if ((src & KPMMASK) || (count & KPMMASK))
        return -EINVAL;
    unsigned long limit = kpage_limit();
    if (src >= limit * KPMSIZE)
        return 0;
    if (count > limit * KPMSIZE - src)
        count = limit * KPMSIZE - src;
    unsigned long pfn = src / KPMSIZE;
    u64 __user *out = (u64 __user *)buf;
    ssize_t ret = 0;
    while (count > 0) {
        u64 v = value(kpage_online_page(pfn));
        if (put_user(v, out)) {
            ret = -EFAULT;
            break;
        }
        pfn++;
        out++;
        count -= KPMSIZE;
        cond_resched();
    }
    size_t done = (size_t)((char __user *)out - buf);
    *ppos += (loff_t)done;
    if (!ret)
        ret = (ssize_t)done;
    return ret;
}

static ssize_t kpagecount_read(file *file, char __user *buf, size_t count, loff_t *ppos)
{
    return kpage_read(file, buf, count, ppos, kpagecount_value);
}
static ssize_t kpageflags_read(file *file, char __user *buf, size_t count, loff_t *ppos)
{
    return kpage_read(file, buf, count, ppos, stable_page_flags);
}
static ssize_t kpagecgroup_read(file *file, char __user *buf, size_t count, loff_t *ppos)
{
    return kpage_read(file, buf, count, ppos, kpagecgroup_value);
}

// Positions are frame offsets: set or moved, never checked against a size.
static loff_t mem_lseek(file *file, loff_t offset, int orig)
{
    switch (orig) {
    case 0:
        file->f_pos = offset;
        break;
    case 1:
        file->f_pos += offset;
        break;
    default:
        return -EINVAL;
    }
    return file->f_pos;
}

static const proc_ops kpagecount_proc_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT, .proc_read = kpagecount_read, .proc_lseek = mem_lseek};
static const proc_ops kpageflags_proc_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT, .proc_read = kpageflags_read, .proc_lseek = mem_lseek};
static const proc_ops kpagecgroup_proc_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT, .proc_read = kpagecgroup_read, .proc_lseek = mem_lseek};

static int __init proc_page_init(void)
{
    // a missing entry only loses that file
    (void)proc_create("kpagecount", S_IRUSR, nullptr, &kpagecount_proc_ops);
    (void)proc_create("kpageflags", S_IRUSR, nullptr, &kpageflags_proc_ops);
    (void)proc_create("kpagecgroup", S_IRUSR, nullptr, &kpagecgroup_proc_ops);
    return 0;
}
device_initcall(proc_page_init); // after /proc itself
