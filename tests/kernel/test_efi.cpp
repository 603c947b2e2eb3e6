// UEFI start-up, checked in the running kernel: boot memory built from the
// firmware's memory map, the boot loader's seed wiped after use, the RAM
// disk taken from the configuration table, the runtime mapping with the
// Memory Attributes permissions, and persistent reservations. A case whose
// table or start-up road is missing reports itself skipped, never passed.
#include <ovrel/ktest.h>
#include <ovrel/efi.h>
#include <ovrel/memblock.h>
#include <ovrel/initrd.h>
#include <ovrel/string.h>
#include <asm/efi.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/gfp.h>
#include <ovrel/mm.h>

static bool desc_is_memory(const efi_memory_desc_t *md)
{
    return md->attribute & (EFI_MEMORY_WB | EFI_MEMORY_WT | EFI_MEMORY_WC);
}

KTEST(efi_memblock_follows_memory_map)
{
    if (!efi_enabled(EFI_MEMMAP))
        KSKIP("not started through UEFI: no memory map");
    int checked = 0;
    efi_memory_desc_t *md;
    for_each_efi_memory_desc(md) {
        u64 start = md->phys_addr, size = md->num_pages << EFI_PAGE_SHIFT;
        if (desc_is_memory(md) && !(md->attribute & EFI_MEMORY_SP)) {
            KEXPECT(memblock_is_region_memory(start, size));
            // usable RAM is in the linear map unless something asked for it
            // to be left out since (a frame buffer); everything else never is
            if (!efi_md_is_usable_ram(md))
                KEXPECT(!memblock_is_map_memory(start));
            if (md->type == EFI_ACPI_RECLAIM_MEMORY)
                KEXPECT(memblock_is_region_reserved(start, size));
            checked++;
        } else if (!desc_is_memory(md)) {
            KEXPECT(!memblock_is_memory(start));
        }
    }
    KEXPECT(checked > 0);
    // the map itself is kept
    KEXPECT(memblock_is_region_reserved(efi.memmap.phys_map, efi.memmap.nr_map * efi.memmap.desc_size));
    // and stays mapped for the lookups
    KEXPECT(efi_mem_type(__pa_symbol(_text)) == EFI_LOADER_CODE || efi_mem_type(__pa_symbol(_text)) == EFI_LOADER_DATA);
}

KTEST(efi_random_seed_wiped)
{
    if (efi_rng_seed_table == EFI_INVALID_TABLE_ADDR)
        KSKIP("no random-seed table");
    // the table lives in reserved ACPI reclaim memory, inside the linear map
    auto *seed = (const ovrel_efi_random_seed *)efi_memremap_wb(efi_rng_seed_table, 4);
    KASSERT(seed);
    KEXPECT(seed->size > 0);
    u32 n = min(seed->size, EFI_RANDOM_SEED_BOOT_MAX);
    seed = (const ovrel_efi_random_seed *)efi_memremap_wb(efi_rng_seed_table, 4 + n);
    KASSERT(seed);
    u8 any = 0;
    for (u32 i = 0; i < n; i++)
        any |= seed->bits[i];
    KEXPECT(any == 0);
}

KTEST(efi_initrd_from_config_table)
{
    if (efi_initrd_table == EFI_INVALID_TABLE_ADDR)
        KSKIP("no RAM-disk table");
    KEXPECT(phys_initrd_size > 0);
    KEXPECT(efi_mem_type(phys_initrd_start) == EFI_LOADER_DATA);
}

// The entry that maps `va` in the EFI space (0 when none) and the size of
// what it maps.
static u64 efi_space_pte(unsigned long va, u64 *span = nullptr, const u64 *pgd = efi_mm.pgd)
{
    u64 e = pgd[pgd_index(va)];
    const int shifts[3] = {PUD_SHIFT, PMD_SHIFT, PAGE_SHIFT};
    for (int shift : shifts) {
        if (!pmd_table_val(e))
            return 0;
        e = ((u64 *)__va(pte_phys_val(e)))[(va >> shift) & 511];
        if (span)
            *span = 1UL << shift;
        if (shift != PAGE_SHIFT && !pmd_table_val(e))
            return e; // a block
    }
    return e;
}

KTEST(efi_runtime_mapping)
{
    if (!efi_enabled(EFI_BOOT) || !efi_mm.pgd)
        KSKIP("not started through UEFI: no runtime mapping");
    int regions = 0;
    efi_memory_desc_t *md;
    for_each_efi_memory_desc(md) {
        if (!(md->attribute & EFI_MEMORY_RUNTIME))
            continue;
        u64 size = md->num_pages << EFI_PAGE_SHIFT;
        const u64 first_and_last[2] = {0, size - PAGE_SIZE};
        for (u64 off : first_and_last) {
            u64 span = 0;
            u64 pte = efi_space_pte(md->virt_addr + off, &span);
            KEXPECT(pte & PTE_VALID);
            KEXPECT(pte & PTE_NG);
            KEXPECT(pte_phys_val(pte) == ((md->phys_addr + off) & ~(span - 1)));
            if (md->type == EFI_RUNTIME_SERVICES_DATA)
                KEXPECT(pte & PTE_PXN);
        }
        regions++;
    }
    KEXPECT(regions > 0);
}

// The Memory Attributes table tightened runtime code pages: some read-only
// executable, the rest non-executable.
KTEST(efi_runtime_mapping_memory_attributes)
{
    if (!efi_enabled(EFI_BOOT) || !efi_mm.pgd)
        KSKIP("not started through UEFI: no runtime mapping");
    if (!efi_enabled(EFI_MEM_ATTR))
        KSKIP("no Memory Attributes table");
    int ro = 0, xp = 0;
    efi_memory_desc_t *md;
    for_each_efi_memory_desc(md) {
        if (md->type != EFI_RUNTIME_SERVICES_CODE || !(md->attribute & EFI_MEMORY_RUNTIME))
            continue;
        for (u64 off = 0; off < md->num_pages << EFI_PAGE_SHIFT; off += PAGE_SIZE) {
            u64 pte = efi_space_pte(md->virt_addr + off);
            if (pte & PTE_RDONLY) {
                KEXPECT(!(pte & PTE_PXN));
                ro++;
            } else if (pte & PTE_PXN) {
                xp++;
            }
        }
    }
    KEXPECT(ro > 0 && xp > 0);
}

// The protection a runtime region gets when it is first mapped, before any
// Memory Attributes entry tightens it. Mapped into a scratch space so the
// live EFI space is left alone.
KTEST(efi_create_mapping_protection)
{
    struct case_t {
        u32 type;
        u64 attr;
        bool ro, exec;
    };
    const case_t cases[] = {
        {EFI_RUNTIME_SERVICES_CODE, EFI_MEMORY_WB, false, true},
        {EFI_RUNTIME_SERVICES_CODE, EFI_MEMORY_WB | EFI_MEMORY_XP, false, false},
        {EFI_RUNTIME_SERVICES_CODE, EFI_MEMORY_WB | EFI_MEMORY_RO, true, true},
        {EFI_RUNTIME_SERVICES_CODE, EFI_MEMORY_WB | EFI_MEMORY_RO | EFI_MEMORY_XP, true, false},
        {EFI_RUNTIME_SERVICES_DATA, EFI_MEMORY_WB, false, false},
    };
    struct efi_mm scratch = {};
    scratch.pgd = (u64 *)get_zeroed_page(GFP_KERNEL);
    KASSERT(scratch.pgd);
    const unsigned long va0 = 0x40000000UL;
    for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
        efi_memory_desc_t md = {};
        md.type = cases[i].type;
        md.attribute = cases[i].attr | EFI_MEMORY_RUNTIME;
        md.phys_addr = __pa_symbol(_text);
        md.virt_addr = va0 + i * PAGE_SIZE;
        md.num_pages = 1;
        KASSERT(efi_create_mapping(&scratch, &md) == 0);
        u64 pte = efi_space_pte(md.virt_addr, nullptr, scratch.pgd);
        KEXPECT(pte & PTE_VALID);
        KEXPECT(pte & PTE_NG);
        KEXPECT(!!(pte & PTE_RDONLY) == cases[i].ro);
        KEXPECT(!(pte & PTE_PXN) == cases[i].exec);
    }
}

KTEST(efi_persistent_reservation)
{
    if (efi_memreserve_table == EFI_INVALID_TABLE_ADDR) {
        KEXPECT(efi_mem_reserve_persistent(0x1000, 0x1000) == -ENODEV);
        return;
    }
    const phys_addr_t a = 0x7f000000, b = 0x7f100000;
    KASSERT(efi_mem_reserve_persistent(a, 0x2000) == 0);
    KASSERT(efi_mem_reserve_persistent(b, 0x1000) == 0);
    auto *root = (ovrel_efi_memreserve *)efi_memremap_wb(efi_memreserve_table, 16);
    KASSERT(root && root->next);
    auto *page = (ovrel_efi_memreserve *)__va(root->next);
    KEXPECT(page->size == EFI_MEMRESERVE_PAGE_CAPACITY);
    KASSERT(page->count >= 2);
    u32 n = page->count;
    KEXPECT(page->entry[n - 2].base == a && page->entry[n - 2].size == 0x2000);
    KEXPECT(page->entry[n - 1].base == b && page->entry[n - 1].size == 0x1000);
    KEXPECT(memblock_is_region_reserved(a, 0x2000));
}

KTEST(efi_persistent_reservation_full_page_links_a_new_one)
{
    if (efi_memreserve_table == EFI_INVALID_TABLE_ADDR)
        KSKIP("no persistent-reservation table");
    auto *root = (ovrel_efi_memreserve *)efi_memremap_wb(efi_memreserve_table, 16);
    KASSERT(root);
    KASSERT(efi_mem_reserve_persistent(0x7f200000, 0x1000) == 0);
    u64 head = root->next;
    auto *page = (ovrel_efi_memreserve *)__va(head);
    // fill the head page to its capacity, then one more
    for (u32 i = page->count; i < (u32)page->size; i++)
        KASSERT(efi_mem_reserve_persistent(0x7f300000 + i * 0x1000, 0x1000) == 0);
    KEXPECT(root->next == head);
    KEXPECT(page->count == EFI_MEMRESERVE_PAGE_CAPACITY);
    KASSERT(efi_mem_reserve_persistent(0x7f400000, 0x1000) == 0);
    KASSERT(root->next != head);
    auto *fresh = (ovrel_efi_memreserve *)__va(root->next);
    KEXPECT(fresh->next == head);
    KEXPECT(fresh->size == EFI_MEMRESERVE_PAGE_CAPACITY && fresh->count == 1);
    KEXPECT(fresh->entry[0].base == 0x7f400000 && fresh->entry[0].size == 0x1000);
    // the new page itself is kept from this kernel's allocators too
    KEXPECT(memblock_is_region_reserved(root->next, PAGE_SIZE));
}
