// Building kernel mappings: how a range is mapped (1 GB blocks, 2 MB
// blocks, contiguous runs of sixteen entries or single 4 KB pages) and which
// changes of live entries are allowed.
//
// Locking: the caller holds the fixed-window lock; the tables below the top
// level are reached through the three temporary slots, one per level.
#include <asm/pgtable.h>
#include <ovrel/kernel.h>
#include <ovrel/bug.h>
#include <ovrel/mutex.h>

// Builds mappings from the top level down: __create_pgd_mapping takes the mutex, the locked
// variant walks the top-level entries, and each level below cuts the range at its own entry
// boundaries. A piece that is aligned and allowed to be a block is written as one; otherwise the
// walk goes a level deeper, allocating a missing table on the way, until init_pte writes single
// pages. Each level keeps its table mapped in its own slot while deeper levels run. Changes to
// populated entries are judged by pgattr_change_is_safe, which also guards the single-entry huge
// setters.
static inline u64 read_entry(const u64 *p) { return *(const volatile u64 *)p; }
static inline void write_entry(u64 *p, u64 v) { *(volatile u64 *)p = v; }

// A valid entry of the kernel (not user) needs the walker barrier.
static inline void set_kernel_entry(u64 *p, u64 v)
{
    write_entry(p, v);
    if ((v & PTE_VALID) && !(v & PTE_USER))
        pgtable_sync_kernel_entry();
}

static inline unsigned long addr_end(unsigned long addr, unsigned long end, unsigned long size)
{
    // Both sides are compared minus one so that a boundary or end of 0, the top of the address
    // space, counts as the highest value. With 2 MB steps, 0x201000 to 0x600000 first stops at
    // 0x400000; from there the boundary equals the end.
    unsigned long boundary = (addr + size) & ~(size - 1);
    return boundary - 1 < end - 1 ? boundary : end;
}

static inline bool attr_is_normal(u64 v)
{
    u64 attr = v & PTE_ATTRINDX_MASK;
    return attr == PTE_ATTRINDX(MT_NORMAL) || attr == PTE_ATTRINDX(MT_NORMAL_TAGGED);
}

bool pgattr_change_is_safe(u64 old_val, u64 new_val)
{
    // permission bits and the global bit may change in place
    u64 mask = PTE_PXN | PTE_RDONLY | PTE_WRITE | PTE_NG;

    // Filling an empty entry or emptying one is no change of a live translation. The test is for
    // zero, not for PTE_VALID, so an invalid entry with other bits set still goes through the
    // checks below.
    if (old_val == 0 || new_val == 0)
        return true;
    // a contiguous run must be broken down before any entry changes
    if ((old_val | new_val) & PTE_CONT)
        return false;
    // going from not-global to global needs break-before-make
    if (old_val & ~new_val & PTE_NG)
        return false;
    // between the normal memory types the cacheability is the same
    if (attr_is_normal(old_val) && attr_is_normal(new_val))
        mask |= PTE_ATTRINDX_MASK;
    // Any differing bit outside the mask makes the change unsafe, such as the output address, the
    // valid bit or PTE_UXN. Going from read-only to writable touches just PTE_RDONLY and PTE_WRITE
    // and passes.
    return ((old_val ^ new_val) & ~mask) == 0;
}

int pud_set_huge(u64 *pudp, phys_addr_t phys, u64 prot)
{
    u64 new_val = (phys & PUD_MASK & PTE_ADDR_MASK) | mk_sect_prot(prot);
    // On refusal the entry is left untouched and 0 is returned. An entry pointing to a table is
    // refused as well, so that table has to be released first, as pud_free_pmd_page does.
    if (!pgattr_change_is_safe(read_entry(pudp), new_val))
        return 0;
    set_kernel_entry(pudp, new_val);
    return 1;
}

int pmd_set_huge(u64 *pmdp, phys_addr_t phys, u64 prot)
{
    u64 new_val = (phys & PMD_MASK & PTE_ADDR_MASK) | mk_sect_prot(prot);
    if (!pgattr_change_is_safe(read_entry(pmdp), new_val))
        return 0;
    set_kernel_entry(pmdp, new_val);
    return 1;
}

int pud_clear_huge(u64 *pudp)
{
    if (!pmd_sect_val(read_entry(pudp)))
        return 0;
    // No TLB invalidation happens here; a stale block translation can live on until the caller
    // flushes it.
    write_entry(pudp, 0);
    return 1;
}

int pmd_clear_huge(u64 *pmdp)
{
    if (!pmd_sect_val(read_entry(pmdp)))
        return 0;
    write_entry(pmdp, 0);
    return 1;
}

static u64 table_desc(phys_addr_t table, int flags)
{
    // These bits limit everything below the table whatever the leaf entries say. They are set when
    // the table is created, so a later call with other flags that finds the table present does not
    // change them.
    u64 v = table | PMD_TYPE_TABLE | PMD_TABLE_UXN;
    if (flags & NO_EXEC_MAPPINGS)
        v |= PMD_TABLE_PXN;
    return v;
}

static void init_pte(u64 *ptep, unsigned long addr, unsigned long end, phys_addr_t phys, u64 prot)
{
    do {
        // The old value must be read before the store, since the check below compares it with what
        // the entry holds afterwards.
        u64 old_val = read_entry(ptep);
        u64 new_val = (phys & PTE_ADDR_MASK) | prot;
        set_kernel_entry(ptep, new_val);
        // once populated, only permission attributes may change
        BUG_ON(!pgattr_change_is_safe(old_val, read_entry(ptep)));
        phys += 4096;
        ptep++;
    } while (addr += 4096, addr != end);
}

static void alloc_init_cont_pte(u64 *pmdp, unsigned long addr, unsigned long end,
                                phys_addr_t phys, u64 prot, pgtable_alloc_fn pgtable_alloc,
                                int flags)
{
    u64 pmd = read_entry(pmdp);
    // A block is not split here: mapping pages inside an existing 2 MB block stops the kernel.
    BUG_ON(pmd_sect_val(pmd));
    if (!pmd) {
        BUG_ON(!pgtable_alloc);
        // The allocator must return a zeroed page, because init_pte takes a nonzero entry for a
        // live one. The shift tells it the level: pgd_pgtable_alloc uses it to decide whether the
        // page is counted.
        phys_addr_t pte_phys = pgtable_alloc(12);
        write_entry(pmdp, table_desc(pte_phys, flags));
        pgtable_sync_kernel_entry();
        pmd = read_entry(pmdp);
    }
    BUG_ON(!pmd_table_val(pmd));

    u64 *table = pgtable_map_table(PGTABLE_SLOT_PTE, pte_phys_val(pmd));
    do {
        unsigned long next = addr_end(addr, end, CONT_PTE_SIZE);
        u64 run_prot = prot;
        // One low bit in either address or in the end rules the run out. Virtual 0x10000 to
        // 0x20000 on physical 0x80010000 gets PTE_CONT; on physical 0x80011000 it does not. The
        // protection starts afresh for each piece, so the bit does not leak into the next one.
        if (((addr | next | phys) & ~CONT_PTE_MASK) == 0 && !(flags & NO_CONT_MAPPINGS))
            run_prot |= PTE_CONT;
        init_pte(table + pte_index(addr), addr, next, phys, run_prot);
        phys += next - addr;
        addr = next;
    } while (addr != end);
    pgtable_unmap_table(PGTABLE_SLOT_PTE);
}

static void init_pmd(u64 *pudp, unsigned long addr, unsigned long end, phys_addr_t phys, u64 prot,
                     pgtable_alloc_fn pgtable_alloc, int flags)
{
    u64 *table = pgtable_map_table(PGTABLE_SLOT_PMD, pte_phys_val(read_entry(pudp)));
    u64 *pmdp = table + pmd_index(addr);
    do {
        unsigned long next = addr_end(addr, end, PMD_SIZE);
        u64 old_pmd = read_entry(pmdp);
        if (((addr | next | phys) & ~PMD_MASK) == 0 && !(flags & NO_BLOCK_MAPPINGS)) {
            pmd_set_huge(pmdp, phys, prot);
            BUG_ON(!pgattr_change_is_safe(old_pmd, read_entry(pmdp)));
        } else {
            alloc_init_cont_pte(pmdp, addr, next, phys, prot, pgtable_alloc, flags);
            // An entry that was already populated must still point to the same table: the step
            // below may fill that table but not replace it.
            BUG_ON(old_pmd != 0 && old_pmd != read_entry(pmdp));
        }
        phys += next - addr;
        pmdp++;
        addr = next;
    } while (addr != end);
    pgtable_unmap_table(PGTABLE_SLOT_PMD);
}

static void alloc_init_cont_pmd(u64 *pudp, unsigned long addr, unsigned long end,
                                phys_addr_t phys, u64 prot, pgtable_alloc_fn pgtable_alloc,
                                int flags)
{
    // The entry lies in the table that alloc_init_pud holds in the PUD slot, so that slot must
    // stay mapped until this function returns.
    u64 pud = read_entry(pudp);
    BUG_ON(pmd_sect_val(pud));
    if (!pud) {
        BUG_ON(!pgtable_alloc);
        phys_addr_t pmd_phys = pgtable_alloc(PMD_SHIFT);
        write_entry(pudp, table_desc(pmd_phys, flags));
        pgtable_sync_kernel_entry();
        pud = read_entry(pudp);
    }
    BUG_ON(!pmd_table_val(pud));
    do {
        unsigned long next = addr_end(addr, end, CONT_PMD_SIZE);
        u64 run_prot = prot;
        // A piece aligned to 32 MB consists of aligned 2 MB and 64 KB pieces too, so the bit stays
        // correct even if blocks are forbidden and the range ends up as pages.
        if (((addr | next | phys) & ~CONT_PMD_MASK) == 0 && !(flags & NO_CONT_MAPPINGS))
            run_prot |= PTE_CONT;
        init_pmd(pudp, addr, next, phys, run_prot, pgtable_alloc, flags);
        phys += next - addr;
        addr = next;
    } while (addr != end);
}

static void alloc_init_pud(u64 *pgdp, unsigned long addr, unsigned long end, phys_addr_t phys,
                           u64 prot, pgtable_alloc_fn pgtable_alloc, int flags)
{
    u64 pgd = read_entry(pgdp);
    if (!pgd) {
        // A caller may pass no allocator if the tables it needs already exist; a missing one then
        // stops the kernel.
        BUG_ON(!pgtable_alloc);
        phys_addr_t pud_phys = pgtable_alloc(PUD_SHIFT);
        pgtable_write_top(pgdp, table_desc(pud_phys, flags));
        pgd = read_entry(pgdp);
    }
    BUG_ON(!pmd_table_val(pgd));

    u64 *table = pgtable_map_table(PGTABLE_SLOT_PUD, pte_phys_val(pgd));
    u64 *pudp = table + pud_index(addr);
    do {
        unsigned long next = addr_end(addr, end, PUD_SIZE);
        u64 old_pud = read_entry(pudp);
        if (((addr | next | phys) & ~PUD_MASK) == 0 && !(flags & NO_BLOCK_MAPPINGS)) {
            pud_set_huge(pudp, phys, prot);
            BUG_ON(!pgattr_change_is_safe(old_pud, read_entry(pudp)));
        } else {
            alloc_init_cont_pmd(pudp, addr, next, phys, prot, pgtable_alloc, flags);
            BUG_ON(old_pud != 0 && old_pud != read_entry(pudp));
        }
        phys += next - addr;
        pudp++;
        addr = next;
    } while (addr != end);
    pgtable_unmap_table(PGTABLE_SLOT_PUD);
}

void __create_pgd_mapping_locked(u64 *pgdir, phys_addr_t phys, unsigned long virt,
                                 phys_addr_t size, u64 prot, pgtable_alloc_fn pgtable_alloc,
                                 int flags)
{
    // physical and virtual addresses must share their offset in the page
    BUG_ON((phys ^ virt) & ~PAGE_MASK);
    phys &= PAGE_MASK;
    unsigned long addr = virt & PAGE_MASK;
    // The range grows to whole pages: virt 0x1800 with size 0x1000 covers 0x1000 to 0x3000, two
    // pages. If nothing remains the function must return below, because the loops test for the end
    // after the first step and would run past it.
    unsigned long end = PAGE_ALIGN(virt + size);
    if (addr == end)
        return;
    u64 *pgdp = pgdir + pgd_index(addr);
    do {
        unsigned long next = addr_end(addr, end, PGDIR_SIZE);
        alloc_init_pud(pgdp, addr, next, phys, prot, pgtable_alloc, flags);
        phys += next - addr;
        pgdp++;
        addr = next;
    } while (addr != end);
}

// Serialises every table construction: they share the temporary slots.
static DEFINE_MUTEX(fixmap_lock);

void __create_pgd_mapping(u64 *pgdir, phys_addr_t phys, unsigned long virt, phys_addr_t size,
                          u64 prot, pgtable_alloc_fn pgtable_alloc, int flags)
{
    // Taking the mutex may sleep, so this entry point is not for atomic context.
    mutex_lock(&fixmap_lock);
    __create_pgd_mapping_locked(pgdir, phys, virt, size, prot, pgtable_alloc, flags);
    mutex_unlock(&fixmap_lock);
}
