// Page tables of user address spaces: allocating and installing tables,
// telling normal pages from special mappings, reporting bad entries, the
// resident-set counters and the shared zero page.
//
// Locking: upper and middle tables are installed under the address space's
// page_table_lock, PTE tables under the split lock of the middle table page
// (kernel PTE tables under init_mm's page_table_lock). Readers walk under
// the mmap lock, so a table is never freed under them; the write barrier
// before a table is published makes its zeroes visible first.
#include <ovrel/pgtable.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/panic.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/sparse.h>
#include <ovrel/spinlock.h>
#include <ovrel/vmstat.h>
#include <ovrel/fs.h>
#include <asm/barrier.h>
#include <ovrel/jiffies.h>
#include <ovrel/mmap_lock.h>
#include "internal.h"
#include "memory_internal.h"

#define GFP_PGTABLE_USER (GFP_KERNEL | __GFP_ZERO | __GFP_ACCOUNT)
#define GFP_PGTABLE_KERNEL (GFP_KERNEL | __GFP_ZERO)

// ---- the zero page ----
// Read faults on untouched anonymous memory map this page read-only.
alignas(4096) u8 empty_zero_page[PAGE_SIZE];
unsigned long zero_pfn(void) { return __pa_symbol(empty_zero_page) >> PAGE_SHIFT; }
page *zero_page(void) { return pfn_to_page(zero_pfn()); }

// ---- table pages ----
void pgtable_page_ctor(page *pg)
{
    pg->private_ = 0;
    spin_lock_init(ptlock_ptr(pg));
    pmd_huge_pte_slot(pg) = nullptr;
    __SetPageTable(pg);
    mod_node_page_state(page_pgdat(pg), NR_PAGETABLE, 1);
}

void pgtable_page_dtor(page *pg)
{
    pg->private_ = 0;
    pg->index = 0;
    __ClearPageTable(pg);
    mod_node_page_state(page_pgdat(pg), NR_PAGETABLE, -1);
}

static page *alloc_table(mm_struct *mm)
{
    gfp_t gfp = mm == &init_mm ? GFP_PGTABLE_KERNEL : GFP_PGTABLE_USER;
    page *pg = alloc_page(gfp);
    if (pg)
        pgtable_page_ctor(pg);
    return pg;
}
static void free_table(page *pg)
{
    pgtable_page_dtor(pg);
    __free_page(pg);
}

page *pte_alloc_one(mm_struct *mm) { return alloc_table(mm); }
void pte_free(mm_struct *mm, page *table) { free_table(table); }
page *pmd_alloc_one(mm_struct *mm) { return alloc_table(mm); }
void pmd_free(mm_struct *mm, page *table) { free_table(table); }
// Upper tables are counted like the others, so that every table installed
// is one page of the statistic.
page *pud_alloc_one(mm_struct *mm) { return alloc_table(mm); }
void pud_free(mm_struct *mm, page *table) { free_table(table); }

static u64 table_desc(mm_struct *mm, page *table)
{
    u64 desc = page_to_phys(table) | PMD_TYPE_TABLE;
    // user tables: nothing below may run privileged; kernel tables: nothing
    // below may run at user level
    return desc | (mm == &init_mm ? PMD_TABLE_UXN : PMD_TABLE_PXN);
}

// ---- installing tables ----
int __pud_alloc(mm_struct *mm, pgd_t *pgdp, unsigned long address)
{
    page *table = pud_alloc_one(mm);
    if (!table)
        return -ENOMEM;
    spin_lock(&mm->page_table_lock);
    if (pgd_none(READ_ONCE(*pgdp))) {
        atomic_long_add(PAGE_SIZE, &mm->pgtables_bytes);
        smp_wmb(); // the zeroed table before the pointer
        if (mm == &init_mm)
            set_swapper_pgd(pgdp, table_desc(mm, table));
        else
            WRITE_ONCE(*pgdp, table_desc(mm, table));
        table = nullptr;
    }
    spin_unlock(&mm->page_table_lock);
    if (table)
        pud_free(mm, table);
    return 0;
}

int __pmd_alloc(mm_struct *mm, pud_t *pudp, unsigned long address)
{
    page *table = pmd_alloc_one(mm);
    if (!table)
        return -ENOMEM;
    spin_lock(&mm->page_table_lock);
    if (!pud_present(READ_ONCE(*pudp))) {
        atomic_long_add(PAGE_SIZE, &mm->pgtables_bytes);
        smp_wmb();
        WRITE_ONCE(*pudp, table_desc(mm, table));
        table = nullptr;
    }
    spin_unlock(&mm->page_table_lock);
    if (table)
        pmd_free(mm, table);
    return 0;
}

void pmd_install(mm_struct *mm, pmd_t *pmdp, page **pte)
{
    spinlock_t *ptl = pmd_lock(mm, pmdp);
    if (likely(pmd_none(READ_ONCE(*pmdp)))) {
        atomic_long_add(PAGE_SIZE, &mm->pgtables_bytes);
        smp_wmb();
        WRITE_ONCE(*pmdp, table_desc(mm, *pte));
        *pte = nullptr;
    }
    ptl_unlock(ptl);
}

int __pte_alloc(mm_struct *mm, pmd_t *pmdp)
{
    page *table = pte_alloc_one(mm);
    if (!table)
        return -ENOMEM;
    pmd_install(mm, pmdp, &table);
    if (table)
        pte_free(mm, table);
    return 0;
}

int __pte_alloc_kernel(pmd_t *pmdp)
{
    page *pg = alloc_page(GFP_PGTABLE_KERNEL);
    if (!pg)
        return -ENOMEM;
    spin_lock(&init_mm.page_table_lock);
    if (likely(pmd_none(READ_ONCE(*pmdp)))) {
        smp_wmb();
        WRITE_ONCE(*pmdp, table_desc(&init_mm, pg));
        pg = nullptr;
    }
    spin_unlock(&init_mm.page_table_lock);
    if (pg)
        __free_page(pg);
    return 0;
}

pud_t *pud_alloc(mm_struct *mm, pgd_t *pgdp, unsigned long addr)
{
    if (unlikely(pgd_none(READ_ONCE(*pgdp))) && __pud_alloc(mm, pgdp, addr))
        return nullptr;
    return pud_offset(pgdp, addr);
}

pmd_t *pmd_alloc(mm_struct *mm, pud_t *pudp, unsigned long addr)
{
    if (unlikely(pud_none(READ_ONCE(*pudp))) && __pmd_alloc(mm, pudp, addr))
        return nullptr;
    return pmd_offset(pudp, addr);
}

pte_t *pte_offset_map_lock(mm_struct *mm, pmd_t *pmdp, unsigned long addr, spinlock_t **ptlp)
{
    pmd_t pmd = READ_ONCE(*pmdp);
    if (pmd_none(pmd) || !pmd_table(pmd))
        return nullptr;
    spinlock_t *ptl = pte_lockptr(mm, pmd);
    ptl_lock(ptl);
    // the table may have been replaced (collapsed, freed) meanwhile
    if (unlikely(READ_ONCE(*pmdp) != pmd)) {
        ptl_unlock(ptl);
        return nullptr;
    }
    *ptlp = ptl;
    return (pte_t *)__va(table_phys(pmd)) + pte_index(addr);
}

pte_t *__get_locked_pte(mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
    pgd_t *pgd = pgd_offset(mm, addr);
    pud_t *pud = pud_alloc(mm, pgd, addr);
    if (!pud)
        return nullptr;
    pmd_t *pmd = pmd_alloc(mm, pud, addr);
    if (!pmd)
        return nullptr;
    if (pte_alloc(mm, pmd))
        return nullptr;
    return pte_offset_map_lock(mm, pmd, addr, ptl);
}

// ---- bad entries ----
static void report_bad_entry(const char *what, u64 val)
{
    pr_err("%s:%d: bad %s %016llx.\n", __FILE__, __LINE__, what, (unsigned long long)val);
}
void pmd_clear_bad(pmd_t *pmdp)
{
    report_bad_entry("pmd", READ_ONCE(*pmdp));
    WRITE_ONCE(*pmdp, 0UL);
}
void pud_clear_bad(pud_t *pudp)
{
    report_bad_entry("pud", READ_ONCE(*pudp));
    WRITE_ONCE(*pudp, 0UL);
}
void pgd_clear_bad(pgd_t *pgdp)
{
    report_bad_entry("pgd", READ_ONCE(*pgdp));
    WRITE_ONCE(*pgdp, 0UL);
}

// The middle entry that holds addr's PTE, for the report (0 when missing).
static u64 pmd_value_of(mm_struct *mm, unsigned long addr)
{
    if (!mm || !mm->pgd)
        return 0;
    pgd_t *pgd = pgd_offset(mm, addr);
    if (!pmd_table(READ_ONCE(*pgd)))
        return 0;
    pud_t *pud = pud_offset(pgd, addr);
    if (!pmd_table(READ_ONCE(*pud)))
        return 0;
    return READ_ONCE(*pmd_offset(pud, addr));
}

// A burst of 60 reports, then silence for a minute from the burst's start.
static unsigned long bad_pte_resume, bad_pte_nr_shown, bad_pte_nr_unshown;

void print_bad_pte(vm_area_struct *vma, unsigned long addr, u64 pte, page *pg)
{
    if (bad_pte_nr_shown == 60) {
        if (time_before(jiffies, bad_pte_resume)) {
            bad_pte_nr_unshown++;
            return;
        }
        if (bad_pte_nr_unshown) {
            pr_alert("BUG: Bad page map: %lu messages suppressed\n", bad_pte_nr_unshown);
            bad_pte_nr_unshown = 0;
        }
        bad_pte_nr_shown = 0;
    }
    if (bad_pte_nr_shown++ == 0)
        bad_pte_resume = jiffies + 60 * HZ;

    pr_alert("BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm,
             (unsigned long long)pte, (unsigned long long)pmd_value_of(vma->vm_mm, addr));
    if (pg)
        dump_page(pg, "bad pte");
    unsigned long index = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
    pr_alert("addr:%px vm_flags:%08lx anon_vma:%px mapping:%px index:%lx\n", (void *)addr,
             (unsigned long)vma->vm_flags, (void *)vma->anon_vma, (void *)nullptr, index);
    // FIXME: the file, its mmap operation and the mapping's read operation
    // are printed once files exist
    pr_alert("file:%s fault:%ps mmap:%ps read_folio:%ps\n", vma->vm_file ? "(file)" : "(null)",
             vma->vm_ops ? (void *)vma->vm_ops->fault : nullptr, (void *)nullptr, (void *)nullptr);
    dump_stack();
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// ---- normal pages ----
page *vm_normal_page(vm_area_struct *vma, unsigned long addr, u64 pte)
{
    unsigned long pfn = pte_pfn(pte);
    if (likely(!pte_special(pte))) {
        if (unlikely(!pfn_valid(pfn))) {
            print_bad_pte(vma, addr, pte, nullptr);
            return nullptr;
        }
        return pfn_to_page(pfn);
    }
    // FIXME: areas with a find_special_page operation answer for their
    // special entries once the operation table has that slot
    if (is_zero_pfn(pfn))
        return nullptr;
    if (vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))
        return nullptr;
    if (pte_devmap(pte))
        return nullptr;
    print_bad_pte(vma, addr, pte, nullptr);
    return nullptr;
}

folio *vm_normal_folio(vm_area_struct *vma, unsigned long addr, u64 pte)
{
    page *pg = vm_normal_page(vma, addr, pte);
    return pg ? page_folio(pg) : nullptr;
}

page *vm_normal_page_pmd(vm_area_struct *vma, unsigned long addr, u64 pmd)
{
    unsigned long pfn = pmd_pfn(pmd);
    if (unlikely(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))) {
        if (vma->vm_flags & VM_MIXEDMAP)
            return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
        unsigned long off = (addr - vma->vm_start) >> PAGE_SHIFT;
        if (pfn == vma->vm_pgoff + off)
            return nullptr;
        if ((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) != VM_MAYWRITE)
            return nullptr;
    }
    if (pmd_devmap(pmd))
        return nullptr;
    // FIXME: the huge zero page comes with transparent huge pages
    if (unlikely(!pfn_valid(pfn)))
        return nullptr;
    return pfn_to_page(pfn);
}

// ---- resident-set counters ----
static_assert(NR_MM_COUNTERS == 4, "the task's cache holds four counters");

// Deltas cached for another address space were inherited with the task
// record (fork copies it whole): they are the parent's to fold, not ours.
static void rss_cache_claim(task_struct *task, mm_struct *mm)
{
    if (likely(task->rss_mm == mm))
        return;
    for (int &c : task->rss_count)
        c = 0;
    task->rss_events = 0;
    task->rss_mm = mm;
}

void add_mm_counter_fast(mm_struct *mm, int member, long value)
{
    task_struct *task = current;
    if (likely(task->mm == mm)) {
        rss_cache_claim(task, mm);
        task->rss_count[member] += (int)value;
    } else {
        add_mm_counter(mm, member, value);
    }
}

void sync_mm_rss(mm_struct *mm)
{
    task_struct *task = current;
    // the cache holds deltas of one address space only: asked to fold into
    // another (a fault in a foreign address space), it keeps them
    if (task->rss_mm != mm)
        return;
    for (int i = 0; i < NR_MM_COUNTERS; i++) {
        if (task->rss_count[i]) {
            add_mm_counter(mm, i, task->rss_count[i]);
            task->rss_count[i] = 0;
        }
    }
    task->rss_events = 0;
}

unsigned long get_mm_rss(mm_struct *mm)
{
    long sum = 0;
    static const int resident[] = {MM_FILEPAGES, MM_ANONPAGES, MM_SHMEMPAGES};
    for (int i : resident) {
        long v = get_mm_counter(mm, i);
        sum += v > 0 ? v : 0;
    }
    return (unsigned long)sum;
}

// The counter a mapped page belongs to.
int mm_counter_file(page *pg)
{
    return test_bit(PG_swapbacked, &pg->flags) ? MM_SHMEMPAGES : MM_FILEPAGES;
}
int mm_counter(page *pg)
{
    return mem_page_anon(pg) ? MM_ANONPAGES : mm_counter_file(pg);
}

// Deltas of one page-table pass, folded in at its end (the current task's
// cache first when mm is its own).
void add_mm_rss_vec(mm_struct *mm, int *rss)
{
    // also when the task has just let go of mm (its last put tears it down)
    if (current->mm == mm || current->rss_mm == mm)
        sync_mm_rss(mm);
    for (int i = 0; i < NR_MM_COUNTERS; i++)
        if (rss[i])
            add_mm_counter(mm, i, rss[i]);
}

// The peak of resident pages, before a zap lowers it.
void update_hiwater_rss(mm_struct *mm)
{
    unsigned long rss = get_mm_rss(mm);
    if (mm->hiwater_rss < rss)
        mm->hiwater_rss = rss;
}

// ---- the area of an address, for reports ----
void print_vma_addr(const char *prefix, unsigned long ip)
{
    mm_struct *mm = current->mm;
    // a report must not sleep for the lock: give up if it is taken
    if (!mm || !mmap_read_trylock(mm))
        return;
    vm_area_struct *vma = vma_lookup(mm, ip);
    if (vma && vma->vm_file) {
        // FIXME: the last component of the file's path comes with the
        // dentry cache; until then the name cannot be built
        printk("%s%s[%lx+%lx]", prefix, "?", vma->vm_start, vma->vm_end - vma->vm_start);
    }
    mmap_read_unlock(mm);
}
