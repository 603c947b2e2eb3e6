// Transitional page tables: a writable copy of kernel mappings and a
// single-page identity map, for code that switches tables under itself.
#define pr_fmt(fmt) fmt
#include <asm/trans_pgd.h>
#include <asm/pgtable.h>
#include <asm/memory.h>
#include <ovrel/kernel.h>
#include <ovrel/errno.h>
#include <ovrel/printk.h>

// Builds temporary page tables from pages supplied by the caller's callback. trans_pgd_copy_from
// duplicates a range of a source table through the recursive copy_level, while
// trans_pgd_idmap_page builds one chain of tables from the last level upwards. Nothing is freed
// here: if an allocation fails halfway, the pages handed out so far remain the caller's to
// release.
static u64 *trans_alloc(trans_pgd_info *info) { return (u64 *)info->trans_alloc_page(info->trans_alloc_arg); }

static const u64 *table_of(u64 entry) { return (const u64 *)phys_to_virt(pte_phys_val(entry)); }

// The next-level table of a copied entry, allocated on first use.
static u64 *dst_table(trans_pgd_info *info, u64 *dst_entry, u64 table_bits)
{
    // Zero means that no table exists yet, so the callback must supply zeroed pages.
    if (!*dst_entry) {
        u64 *t = trans_alloc(info);
        if (!t)
            return nullptr;
        *dst_entry = virt_to_phys(t) | PMD_TYPE_TABLE | table_bits;
    }
    return (u64 *)phys_to_virt(pte_phys_val(*dst_entry));
}

// Copies of leaves must be writable: the copy is used to restore memory.
static u64 mk_write(u64 pte)
{
    pte |= PTE_WRITE;
    if (pte & PTE_DIRTY)
        pte &= ~PTE_RDONLY;
    return pte;
}

static int copy_level(trans_pgd_info *info, u64 *dst, const u64 *src, int level,
                      unsigned long start, unsigned long last)
{
    static const unsigned shifts[] = {PGDIR_SHIFT, PUD_SHIFT, PMD_SHIFT, 12};
    unsigned long span = 1UL << shifts[level];
    for (unsigned long addr = start;;) {
        unsigned idx = (addr >> shifts[level]) & 511;
        unsigned long entry_last = min(addr | (span - 1), last);
        u64 v = src[idx];
        if (level == 3) {
            // Invalid entries are skipped, which leaves the zero of the fresh table in place.
            if (v & PTE_VALID)
                dst[idx] = mk_write(v);
        } else if (v && pmd_table_val(v)) {
            // no kernel execution below levels 0 and 1, no user execution
            // below level 2
            u64 *next = dst_table(info, &dst[idx], level < 2 ? PMD_TABLE_PXN : PMD_TABLE_UXN);
            if (!next)
                return -ENOMEM;
            int rc = copy_level(info, next, table_of(v), level + 1, addr, entry_last);
            if (rc)
                return rc;
        } else if (v && pmd_sect_val(v)) {
            // A block is copied as one entry of the same size, so no lower table is allocated for
            // it.
            dst[idx] = v & ~PTE_RDONLY;
        }
        // last is inclusive and compared before stepping on, since the next address may wrap to 0
        // at the top of the address space.
        if (entry_last == last)
            return 0;
        addr = entry_last + 1;
    }
}

int trans_pgd_copy_from(trans_pgd_info *info, const u64 *src_pgd, u64 **dst_pgdp,
                        unsigned long start, unsigned long end)
{
    u64 *trans_pgd = trans_alloc(info);
    if (!trans_pgd) {
        pr_err("Failed to allocate memory for temporary page tables.\n");
        return -ENOMEM;
    }
    // An empty range yields an empty top-level table. It must not reach copy_level, where end - 1
    // would lie before start. The caller's pointer is set on success alone.
    int rc = start == end ? 0 : copy_level(info, trans_pgd, src_pgd, 0, start, end - 1);
    if (!rc)
        *dst_pgdp = trans_pgd;
    return rc;
}

int trans_pgd_idmap_page(trans_pgd_info *info, phys_addr_t *trans_ttbr0, unsigned long *t0sz,
                         void *page)
{
    static const unsigned shifts[] = {PGDIR_SHIFT, PUD_SHIFT, PMD_SHIFT, 12};
    phys_addr_t dst_addr = virt_to_phys(page) & PAGE_MASK;
    // The highest address bit the map must cover. For a page below 1 << 48 it is 47, which makes
    // t0sz 64 - 48 = 16.
    unsigned max_msb = (dst_addr & GENMASK_ULL(52, 48)) ? 51 : 47;
    u64 prev_level_entry = dst_addr | _PAGE_KERNEL_ROX | PTE_MAYBE_NG;
    phys_addr_t table = 0;

    // Each round makes a table with a single entry pointing to the result of the round before,
    // first the page itself. For physical 0x80201000 the indices from level 3 up to level 0 are 1,
    // 1, 2 and 0. The last table made is the root.
    for (int level = 3; level >= 0; level--) {
        u64 *t = trans_alloc(info);
        if (!t)
            return -ENOMEM;
        unsigned lsb = shifts[level];
        unsigned msb = min(lsb + 8, max_msb);
        t[(dst_addr & GENMASK_ULL(msb, lsb)) >> lsb] = prev_level_entry;
        table = virt_to_phys(t);
        prev_level_entry = table | PMD_TYPE_TABLE;
        if (msb == max_msb)
            break;
    }
    *trans_ttbr0 = table;
    *t0sz = 64 - (max_msb + 1);
    return 0;
}

#ifndef VMOVREL_HOST
#include <asm/cacheflush.h>
#include <ovrel/errno.h>
#include <ovrel/string.h>

int trans_pgd_copy_el2_vectors(trans_pgd_info *info, phys_addr_t *el2_vectors)
{
    void *stub = trans_alloc(info);
    if (!stub)
        return -ENOMEM;
    *el2_vectors = virt_to_phys(stub);
    memcpy(stub, trans_pgd_stub_vectors, TRANS_PGD_VECTORS_SIZE);
    // EL2 fetches them with its own view of the caches
    unsigned long start = (unsigned long)stub;
    // Cache maintenance has to follow the copy: first to the point where instruction and data
    // caches agree, then on to the point of coherency for fetches that bypass the caches.
    caches_clean_inval_pou(start, start + TRANS_PGD_VECTORS_SIZE);
    dcache_clean_inval_poc(start, start + TRANS_PGD_VECTORS_SIZE);
    return 0;
}

int trans_pgd_create_copy(trans_pgd_info *info, u64 **dst_pgdp, unsigned long start,
                          unsigned long end)
{
    // The source is the kernel's own table. The tables are duplicated, so later changes to the
    // kernel's entries do not show up in the copy.
    return trans_pgd_copy_from(info, swapper_pg_dir, dst_pgdp, start, end);
}
#endif
