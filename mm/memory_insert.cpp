// Inserting pages and raw frames into user areas for drivers and special
// file systems: kernel pages into mixed areas (counted and reverse-mapped
// as file pages), raw frames from fault handlers and physical ranges at
// mmap time (special entries the rest of the system leaves alone), and a
// callback over every PTE slot of a range.
//
// Locking: vm_insert_page changes the area's flags on first use and needs
// the mmap lock for writing then; frame insertions run from fault handlers
// under the read lock and take only the PTE lock; remap_pfn_range runs at
// mmap time under the write lock.
#include <ovrel/pgtable.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/sched.h>
#include <ovrel/sparse.h>
#include "memory_internal.h"

// ---- pages ----
static int validate_page_before_insert(page *pg)
{
    // The page will be counted and reverse-mapped as a file page, so one that is already anonymous
    // or owned by the slab allocator is refused. page_type is compared as a signed value: -1
    // passes, -129 does not.
    if (mem_page_anon(pg) || PageSlab(pg) || (int)pg->page_type < -128)
        return -EINVAL;
    // Kernel writes to the page must reach memory before a user mapping can read them.
    flush_dcache_page(pg);
    return 0;
}

// With the PTE lock held: one page into an empty slot.
static int insert_page_into_pte_locked(vm_area_struct *vma, pte_t *pte, unsigned long addr,
                                       page *pg, u64 prot)
{
    // An occupied slot is not replaced. The check comes before the reference and the counter are
    // taken, so -EBUSY leaves nothing to undo.
    if (!pte_none(ptep_get(pte)))
        return -EBUSY;
    // This reference belongs to the mapping; the caller keeps its own. Reference, counter and
    // reverse map are all in place before set_pte_at makes the page reachable.
    get_page(pg);
    inc_mm_counter(vma->vm_mm, mm_counter_file(pg));
    folio_add_file_rmap_pte(page_folio(pg), pg, vma);
    set_pte_at(vma->vm_mm, addr, pte, pfn_pte(page_to_pfn(pg), prot));
    return 0;
}

// The first insertion turns the area into a mixed one; that changes its
// flags, so the caller must hold the mmap lock for writing.
static void vma_make_mixed(vm_area_struct *vma)
{
    // Once the flag is set the function writes nothing, so later insertions leave vm_flags alone.
    if (vma->vm_flags & VM_MIXEDMAP)
        return;
    // The two kinds of area exclude each other: a mixed area holds counted pages, while a
    // VM_PFNMAP area holds raw frames without references.
    BUG_ON(vma->vm_flags & VM_PFNMAP);
    vma->vm_flags |= VM_MIXEDMAP;
}

// Maps one page at addr and takes a reference of its own on success. The area is made mixed before
// the page is validated, so it stays mixed even when the page is refused.
int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *pg)
{
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return -EFAULT;
    // A count of zero means nobody owns the page, and a mapping reference may not be taken on it.
    if (!page_count(pg))
        return -EINVAL;
    vma_make_mixed(vma);
    int ret = validate_page_before_insert(pg);
    if (ret)
        return ret;
    spinlock_t *ptl;
    pte_t *pte = __get_locked_pte(vma->vm_mm, addr, &ptl);
    if (!pte)
        return -ENOMEM;
    ret = insert_page_into_pte_locked(vma, pte, addr, pg, vma->vm_page_prot);
    pte_unmap_unlock(pte, ptl);
    return ret;
}

// Batch form of vm_insert_page. *num carries the page count in and the number not inserted out, so
// after an error the caller can tell how far it got; pages already inserted stay mapped. The early
// -EFAULT leaves *num untouched.
int vm_insert_pages(vm_area_struct *vma, unsigned long addr, page **pages, unsigned long *num)
{
    const unsigned long end = addr + (*num << PAGE_SHIFT);
    // The last test catches a range that wraps past the top of the address space.
    if (addr < vma->vm_start || end > vma->vm_end || end < addr)
        return -EFAULT;
    vma_make_mixed(vma);
    mm_struct *mm = vma->vm_mm;
    unsigned long remaining = *num;
    int ret = 0;

    while (remaining) {
        pgd_t *pgd = pgd_offset(mm, addr);
        pud_t *pud = pud_alloc(mm, pgd, addr);
        pmd_t *pmd = pud ? pmd_alloc(mm, pud, addr) : nullptr;
        if (!pmd) {
            ret = -EFAULT;
            break;
        }
        if (pte_alloc(mm, pmd)) {
            ret = -ENOMEM;
            break;
        }
        // the pages of this PTE table, at most 8 per lock hold
        unsigned long in_table = (pmd_addr_end(addr, end) - addr) >> PAGE_SHIFT;
        // Starting 3 pages before the end of a table with 20 pages to go, the batches are 3, 8, 8
        // and 1. pmd_addr_end is capped at end, so a batch cannot exceed remaining.
        unsigned long batch = min(in_table, 8UL);
        spinlock_t *ptl;
        pte_t *pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
        if (!pte) {
            ret = -EFAULT;
            break;
        }
        for (unsigned long i = 0; i < batch; i++, pte++) {
            // *num keeps its initial value until the loop is over, so with 20 requested and 17
            // remaining this picks pages[3].
            page *pg = pages[*num - remaining];
            ret = page_count(pg) ? validate_page_before_insert(pg) : -EINVAL;
            if (!ret)
                ret = insert_page_into_pte_locked(vma, pte, addr, pg, vma->vm_page_prot);
            if (ret)
                break;
            addr += PAGE_SIZE;
            remaining--;
        }
        // pte has moved on from the slot that was mapped, so the lock is dropped through ptl
        // alone.
        ptl_unlock(ptl);
        if (ret)
            break;
    }
    *num = remaining;
    return ret;
}

// Fills the whole area, starting with pages[offset]. If an insertion fails, the pages before it
// stay mapped and the error goes to the caller.
static int __vm_map_pages(vm_area_struct *vma, page **pages, unsigned long num,
                          unsigned long offset)
{
    unsigned long count = vma_pages(vma);
    // Testing offset first keeps num - offset from wrapping. With num 10 and offset 4, an area of
    // 6 pages fits and one of 7 gets -ENXIO.
    if (offset >= num || count > num - offset)
        return -ENXIO;
    unsigned long uaddr = vma->vm_start;
    for (unsigned long i = 0; i < count; i++) {
        int ret = vm_insert_page(vma, uaddr, pages[offset + i]);
        if (ret < 0)
            return ret;
        uaddr += PAGE_SIZE;
    }
    return 0;
}

// The area's page offset selects the first page, so user space can map a part of the array.
int vm_map_pages(vm_area_struct *vma, page **pages, unsigned long num)
{
    return __vm_map_pages(vma, pages, num, vma->vm_pgoff);
}

// Ignores the area's page offset and starts at pages[0].
int vm_map_pages_zero(vm_area_struct *vma, page **pages, unsigned long num)
{
    return __vm_map_pages(vma, pages, num, 0);
}

// ---- raw frames ----
static bool pfn_t_devmap(unsigned long pfn) { return (pfn & (PFN_DEV | PFN_MAP)) == (PFN_DEV | PFN_MAP); }
// Flag bits travel in the same word as the frame number and must be stripped before an entry is
// built or compared.
static unsigned long pfn_t_to_pfn(unsigned long pfn) { return pfn & ~PFN_FLAGS_MASK; }

// Takes no reference, counter or reverse mapping for the frame. VM_FAULT_NOPAGE is the answer both
// for a new entry and for a slot already filled: either way the access is simply retried.
static vm_fault_t insert_pfn(vm_area_struct *vma, unsigned long addr, unsigned long pfn_val,
                             u64 prot, bool mkwrite)
{
    mm_struct *mm = vma->vm_mm;
    unsigned long pfn = pfn_t_to_pfn(pfn_val);
    spinlock_t *ptl;
    pte_t *pte = __get_locked_pte(mm, addr, &ptl);
    if (!pte)
        return VM_FAULT_OOM;
    pte_t cur = ptep_get(pte);
    if (!pte_none(cur)) {
        // Without mkwrite an existing entry is left as it is. With it, an entry for the same frame
        // is upgraded in place.
        if (mkwrite) {
            // A different frame is not overwritten; it draws a warning unless it is the zero page.
            if (pte_pfn(cur) != pfn) {
                WARN_ON_ONCE(!is_zero_pfn(pte_pfn(cur)));
            } else {
                // Young and dirty are set together with write permission, so the retried write
                // need not fault again to record them.
                pte_t entry = pte_mkdirty(pte_mkyoung(cur));
                if (vma->vm_flags & VM_WRITE)
                    entry = pte_mkwrite(entry);
                (void)ptep_set_access_flags(vma, addr, pte, entry, 1);
            }
        }
        pte_unmap_unlock(pte, ptl);
        return VM_FAULT_NOPAGE;
    }
    pte_t entry = pfn_pte(pfn, prot);
    // Devmap needs both PFN_DEV and PFN_MAP. vmf_insert_pfn_prot passes PFN_DEV alone, so its
    // entries become special.
    entry = pfn_t_devmap(pfn_val) ? pte_mkdevmap(entry) : pte_mkspecial(entry);
    if (mkwrite) {
        entry = pte_mkdirty(pte_mkyoung(entry));
        if (vma->vm_flags & VM_WRITE)
            entry = pte_mkwrite(entry);
    }
    set_pte_at(mm, addr, pte, entry);
    pte_unmap_unlock(pte, ptl);
    return VM_FAULT_NOPAGE;
}

// Lets a fault handler choose the protection of a single frame instead of using the area's own.
// The BUG_ON checks catch driver mistakes; an address outside the area is an ordinary SIGBUS.
vm_fault_t vmf_insert_pfn_prot(vm_area_struct *vma, unsigned long addr, unsigned long pfn, u64 pgprot)
{
    // exactly one kind of raw area; raw-frame areas cannot be copy-on-write
    BUG_ON(!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)));
    BUG_ON((vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) == (VM_PFNMAP | VM_MIXEDMAP));
    // VM_MAYWRITE without VM_SHARED is what marks an area as copy-on-write.
    BUG_ON((vma->vm_flags & VM_PFNMAP) && (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE);
    // A valid frame number has a struct page, and in a mixed area such a page has to be inserted
    // with its reference counted.
    BUG_ON((vma->vm_flags & VM_MIXEDMAP) && pfn_valid(pfn));
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return VM_FAULT_SIGBUS;
    return insert_pfn(vma, addr, pfn | PFN_DEV, pgprot, false);
}

vm_fault_t vmf_insert_pfn(vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
    return vmf_insert_pfn_prot(vma, addr, pfn, vma->vm_page_prot);
}

// Outside a mixed area only frames that will not be taken for ordinary counted pages are accepted:
// device-mapped, flagged special, or the zero page.
static bool vm_mixed_ok(vm_area_struct *vma, unsigned long pfn_val)
{
    if (vma->vm_flags & VM_MIXEDMAP)
        return true;
    if (pfn_t_devmap(pfn_val) || (pfn_val & PFN_SPECIAL))
        return true;
    return is_zero_pfn(pfn_t_to_pfn(pfn_val));
}

static vm_fault_t __vm_insert_mixed(vm_area_struct *vma, unsigned long addr, unsigned long pfn_val,
                                    u64 prot, bool mkwrite)
{
    BUG_ON(!vm_mixed_ok(vma, pfn_val));
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return VM_FAULT_SIGBUS;
    // pfn_val goes on with its flag bits, since insert_pfn picks the kind of entry from them.
    return insert_pfn(vma, addr, pfn_val, prot, mkwrite);
}

vm_fault_t vmf_insert_mixed_prot(vm_area_struct *vma, unsigned long addr, unsigned long pfn,
                                 u64 pgprot)
{
    return __vm_insert_mixed(vma, addr, pfn, pgprot, false);
}
vm_fault_t vmf_insert_mixed(vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
    return __vm_insert_mixed(vma, addr, pfn, vma->vm_page_prot, false);
}
// For write faults: the entry is dirty from the start, and writable if the area has VM_WRITE.
vm_fault_t vmf_insert_mixed_mkwrite(vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
    return __vm_insert_mixed(vma, addr, pfn, vma->vm_page_prot, true);
}

// ---- physical ranges ----
static int remap_pte_range(mm_struct *mm, pmd_t *pmd, unsigned long addr, unsigned long end,
                           unsigned long pfn, u64 prot)
{
    if (pte_alloc(mm, pmd))
        return -ENOMEM;
    spinlock_t *ptl;
    pte_t *start = pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (!start)
        return -ENOMEM;
    pte_t *pte = start;
    do {
        // The range is mapped when the area is created, so a filled slot means a broken caller,
        // not a lost race.
        BUG_ON(!pte_none(ptep_get(pte)));
        set_pte_at(mm, addr, pte, pte_mkspecial(pfn_pte(pfn, prot)));
        pfn++;
    } while (pte++, addr += PAGE_SIZE, addr != end);
    // Unmapping uses start because pte has already stepped past the last slot.
    pte_unmap_unlock(start, ptl);
    return 0;
}

static int remap_range(mm_struct *mm, unsigned long addr, unsigned long end, unsigned long pfn,
                       u64 prot)
{
    // Biases pfn so that adding any address's page number gives its frame. With addr 0x10000000
    // and pfn 0x80000 the bias is 0x70000, and address 0x10003000 yields 0x80003. A wrap in the
    // unsigned subtraction is cancelled by the later addition.
    pfn -= addr >> PAGE_SHIFT;
    pgd_t *pgd = pgd_offset(mm, addr);
    do {
        // All three loops advance the same addr, each up to the boundary its outer loop computed,
        // so an entry pointer does not run beyond its table. An error returns at once and leaves
        // the part already mapped for the caller to zap.
        unsigned long next = pgd_addr_end(addr, end);
        pud_t *pud = pud_alloc(mm, pgd, addr);
        if (!pud)
            return -ENOMEM;
        do {
            unsigned long pud_next = pud_addr_end(addr, next);
            pmd_t *pmd = pmd_alloc(mm, pud, addr);
            if (!pmd)
                return -ENOMEM;
            do {
                unsigned long pmd_next = pmd_addr_end(addr, pud_next);
                int err = remap_pte_range(mm, pmd, addr, pmd_next,
                                          pfn + (addr >> PAGE_SHIFT), prot);
                if (err)
                    return err;
                addr = pmd_next;
            } while (pmd++, addr != pud_next);
        } while (pud++, addr != next);
    } while (pgd++, addr != end);
    return 0;
}

int remap_pfn_range_notrack(vm_area_struct *vma, unsigned long addr, unsigned long pfn,
                            unsigned long size, u64 prot)
{
    if (WARN_ON_ONCE(!PAGE_ALIGNED(addr)))
        return -EINVAL;
    unsigned long end = addr + PAGE_ALIGN(size);
    // Rejects both a size of zero and a range that wraps.
    if (end <= addr)
        return -EINVAL;
    if ((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE) {
        // vm_normal_page tells mapped frames from private copies by the offset
        if (addr != vma->vm_start || end != vma->vm_end)
            return -EINVAL;
        // The page at offset i is then expected to hold frame pfn + i. With pfn 0x80000 the third
        // page should show 0x80002; any other frame there is a private copy.
        vma->vm_pgoff = pfn;
    }
    // Set before the first entry appears, so that nobody treats these frames as ordinary pages.
    // The area also may not grow beyond what is mapped here and is left out of core dumps.
    vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;

    int err = remap_range(vma->vm_mm, addr, end, pfn, prot);
    if (err) {
        // a partial raw mapping holds no references: none of it may stay
        zap_page_range_single(vma, addr, end - addr, nullptr);
    }
    return err;
}

int remap_pfn_range(vm_area_struct *vma, unsigned long addr, unsigned long pfn,
                    unsigned long size, u64 prot)
{
    // FIXME: memory-type tracking of the range comes with the attribute
    // tracker; this architecture has none
    return remap_pfn_range_notrack(vma, addr, pfn, size, prot);
}

// Maps a physical region into the whole area, with vm_pgoff as a page offset into the region. All
// limits are checked before anything is mapped.
int vm_iomap_memory(vm_area_struct *vma, phys_addr_t start, unsigned long len)
{
    if (start + len < start)
        return -EINVAL;
    // An unaligned start can touch one page more. For start 0x1800 and len 0x1000, len becomes
    // 0x1800, pfn is 1 and pages is 2.
    len += start & ~PAGE_MASK;
    unsigned long pfn = start >> PAGE_SHIFT;
    unsigned long pages = (len + ~PAGE_MASK) >> PAGE_SHIFT;
    if (pfn + pages < pfn)
        return -EINVAL;
    // An offset equal to pages passes here but leaves zero pages, so the size check below refuses
    // the area.
    if (vma->vm_pgoff > pages)
        return -EINVAL;
    pfn += vma->vm_pgoff;
    pages -= vma->vm_pgoff;
    unsigned long vm_len = vma->vm_end - vma->vm_start;
    if (vm_len >> PAGE_SHIFT > pages)
        return -EINVAL;
    return remap_pfn_range(vma, vma->vm_start, pfn, vm_len, vma->vm_page_prot);
}

// ---- a callback over every PTE slot ----
typedef int (*pte_fn_t)(u64 *pte, unsigned long addr, void *data);

// For user tables fn runs under the PTE lock and must not sleep. Kernel tables are walked without
// that lock, so their callers have to provide any exclusion they need.
static int apply_to_pte_range(mm_struct *mm, pmd_t *pmd, unsigned long addr, unsigned long end,
                              pte_fn_t fn, void *data, bool create)
{
    bool kernel = mm == &init_mm;
    spinlock_t *ptl = nullptr;
    pte_t *start;
    if (create) {
        if (kernel ? (pmd_none(READ_ONCE(*pmd)) && __pte_alloc_kernel(pmd)) : pte_alloc(mm, pmd))
            return -ENOMEM;
    }
    if (kernel) {
        start = pte_offset_kernel(pmd, addr);
    } else {
        start = pte_offset_map_lock(mm, pmd, addr, &ptl);
        if (!start)
            return -EINVAL;
    }
    int err = 0;
    pte_t *pte = start;
    do {
        // With create, fn sees empty slots too, so it can fill them; otherwise it is called for
        // filled slots only.
        if (create || !pte_none(ptep_get(pte))) {
            err = fn(pte, addr, data);
            // The first nonzero result ends the walk and is passed up unchanged through every
            // level.
            if (err)
                break;
        }
    } while (pte++, addr += PAGE_SIZE, addr != end);
    // ptl is still null for kernel tables, where nothing was locked.
    if (ptl)
        pte_unmap_unlock(start, ptl);
    return err;
}

static int apply_to_pmd_range(mm_struct *mm, pud_t *pud, unsigned long addr, unsigned long end,
                              pte_fn_t fn, void *data, bool create)
{
    pmd_t *pmd = create ? pmd_alloc(mm, pud, addr) : pmd_offset(pud, addr);
    if (!pmd)
        return -ENOMEM;
    do {
        unsigned long next = pmd_addr_end(addr, end);
        pmd_t val = READ_ONCE(*pmd);
        if (pmd_none(val) && !create) {
            addr = next;
            // continue jumps to the loop condition, which still advances pmd and tests for the
            // end.
            continue;
        }
        // A present entry that is not a table maps a block, and there are no PTE slots below it to
        // visit.
        if (WARN_ON_ONCE(pmd_present(val) && !pmd_table(val)))
            return -EINVAL;
        if (!pmd_none(val) && WARN_ON_ONCE(pmd_bad(val))) {
            if (!create) {
                addr = next;
                continue;
            }
            // Clearing the bad entry lets apply_to_pte_range see an empty one and allocate a fresh
            // table. Without create the entry is skipped instead.
            pmd_clear_bad(pmd);
        }
        int err = apply_to_pte_range(mm, pmd, addr, next, fn, data, create);
        if (err)
            return err;
        addr = next;
    } while (pmd++, addr != end);
    return 0;
}

static int apply_to_pud_range(mm_struct *mm, pgd_t *pgd, unsigned long addr, unsigned long end,
                              pte_fn_t fn, void *data, bool create)
{
    // Without create the caller has already skipped empty top-level entries, so there is a table
    // to index.
    pud_t *pud = create ? pud_alloc(mm, pgd, addr) : pud_offset(pgd, addr);
    if (!pud)
        return -ENOMEM;
    do {
        unsigned long next = pud_addr_end(addr, end);
        pud_t val = READ_ONCE(*pud);
        if (pud_none(val) && !create) {
            addr = next;
            continue;
        }
        if (WARN_ON_ONCE(pud_present(val) && !pmd_table(val)))
            return -EINVAL;
        if (!pud_none(val) && WARN_ON_ONCE(pud_bad(val))) {
            if (!create) {
                addr = next;
                continue;
            }
            pud_clear_bad(pud);
        }
        int err = apply_to_pmd_range(mm, pud, addr, next, fn, data, create);
        if (err)
            return err;
        addr = next;
    } while (pud++, addr != end);
    return 0;
}

// addr and size must be multiples of the page size, because the innermost loop stops only when
// addr equals end exactly. Slots handled before an error are not rolled back.
static int __apply_to_page_range(mm_struct *mm, unsigned long addr, unsigned long size,
                                 pte_fn_t fn, void *data, bool create)
{
    unsigned long end = addr + size;
    if (WARN_ON(addr >= end))
        return -EINVAL;
    pgd_t *pgd = pgd_offset(mm, addr);
    do {
        unsigned long next = pgd_addr_end(addr, end);
        pgd_t val = READ_ONCE(*pgd);
        if (pgd_none(val) && !create) {
            addr = next;
            continue;
        }
        if (!pgd_none(val) && WARN_ON_ONCE(pgd_bad(val))) {
            if (!create) {
                addr = next;
                continue;
            }
            pgd_clear_bad(pgd);
        }
        int err = apply_to_pud_range(mm, pgd, addr, next, fn, data, create);
        if (err)
            return err;
        addr = next;
    } while (pgd++, addr != end);
    return 0;
}

// Allocates missing tables on the way, so fn is called for every page of the range unless an error
// stops the walk.
int apply_to_page_range(mm_struct *mm, unsigned long address, unsigned long size, pte_fn_t fn,
                        void *data)
{
    return __apply_to_page_range(mm, address, size, fn, data, true);
}

// Allocates nothing and passes over holes; a range with no tables at all returns 0 without calling
// fn.
int apply_to_existing_page_range(mm_struct *mm, unsigned long address, unsigned long size,
                                 pte_fn_t fn, void *data)
{
    return __apply_to_page_range(mm, address, size, fn, data, false);
}
