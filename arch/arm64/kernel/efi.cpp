// UEFI runtime mapping on arm64: the EFI address space that maps every
// runtime region of the memory map at the virtual address the stub gave it
// with SetVirtualAddressMap, and the early step that builds it.
//
// Locking: built once at early initialisation, on the boot CPU.
#define pr_fmt(fmt) fmt
#include <asm/efi.h>
#include <asm/pgtable.h>
#include <asm/memory.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/errno.h>
#include <ovrel/mm.h>
#include <ovrel/gfp.h>
#include <ovrel/bug.h>
#include <ovrel/slab.h>
#include <ovrel/ioport.h>

struct efi_mm efi_mm;

// Page protection of a runtime region: device memory for MMIO, otherwise
// normal memory whose write and execute rights follow its type and
// attributes. Every entry is non-global: the space has its own ASID.
static u64 efi_mem_attributes_prot(const efi_memory_desc_t *md)
{
    if (md->type == EFI_MEMORY_MAPPED_IO || md->type == EFI_MEMORY_MAPPED_IO_PORT_SPACE)
        return _PROT_DEVICE_nGnRE;
    if ((md->attribute & EFI_MEMORY_RO) && (md->attribute & EFI_MEMORY_XP))
        return _PAGE_KERNEL_RO;
    if (md->attribute & EFI_MEMORY_RO)
        return _PAGE_KERNEL_ROX;
    // code the firmware marked execute-never (and nothing else of RP, WP,
    // XP) must not become executable here
    const u64 rp_wp_xp = EFI_MEMORY_RP | EFI_MEMORY_WP | EFI_MEMORY_XP;
    if ((md->attribute & rp_wp_xp) == EFI_MEMORY_XP || md->type != EFI_RUNTIME_SERVICES_CODE)
        return _PAGE_KERNEL;
    return _PAGE_KERNEL_EXEC;
}

// Tables of the EFI space come from the page allocator: boot memory has been
// handed over by the time runtime services are enabled.
static phys_addr_t efi_pgtable_alloc(int shift)
{
    unsigned long page = get_zeroed_page(GFP_KERNEL);
    BUG_ON(!page);
    return __pa((void *)page);
}

int efi_create_mapping(struct efi_mm *mm, efi_memory_desc_t *md)
{
    // runtime code and data may get finer permissions from the Memory
    // Attributes table later: map them with pages only
    bool page_mappings = md->type == EFI_RUNTIME_SERVICES_CODE || md->type == EFI_RUNTIME_SERVICES_DATA;
    int flags = page_mappings ? NO_BLOCK_MAPPINGS | NO_CONT_MAPPINGS : 0;
    if ((md->phys_addr ^ md->virt_addr) & ~PAGE_MASK)
        return -EINVAL;
    __create_pgd_mapping(mm->pgd, md->phys_addr, md->virt_addr, md->num_pages << EFI_PAGE_SHIFT,
                         efi_mem_attributes_prot(md) | PTE_NG, efi_pgtable_alloc, flags);
    return 0;
}

// The last-level entry of `va` in `pgd`, or null where a level is missing or
// maps a block.
static u64 *efi_leaf_pte(u64 *pgd, unsigned long va)
{
    u64 e = pgd[pgd_index(va)];
    if (!pmd_table_val(e))
        return nullptr;
    e = ((u64 *)__va(pte_phys_val(e)))[pud_index(va)];
    if (!pmd_table_val(e))
        return nullptr;
    e = ((u64 *)__va(pte_phys_val(e)))[pmd_index(va)];
    if (!pmd_table_val(e))
        return nullptr;
    return (u64 *)__va(pte_phys_val(e)) + pte_index(va);
}

int efi_set_mapping_permissions(struct efi_mm *mm, efi_memory_desc_t *md)
{
    if (md->type != EFI_RUNTIME_SERVICES_CODE && md->type != EFI_RUNTIME_SERVICES_DATA)
        return -EINVAL;
    u64 set = 0, clear = 0;
    if (md->attribute & EFI_MEMORY_RO) {
        set |= PTE_RDONLY;
        clear |= PTE_WRITE;
    }
    if (md->attribute & EFI_MEMORY_XP)
        set |= PTE_PXN;
    unsigned long va = md->virt_addr;
    unsigned long end = va + (md->num_pages << EFI_PAGE_SHIFT);
    for (; va < end; va += PAGE_SIZE) {
        u64 *ptep = efi_leaf_pte(mm->pgd, va);
        if (!ptep || !(*ptep & PTE_VALID))
            return -EINVAL;
        // the space is not live yet: no TLB maintenance needed
        *ptep = (*ptep & ~clear) | set;
    }
    return 0;
}

static bool __init efi_virtmap_init(void)
{
    efi_mm.pgd = (u64 *)get_zeroed_page(GFP_KERNEL);
    if (!efi_mm.pgd)
        return false;
    efi_mm.asid = 0;
    efi_memory_desc_t *md;
    for_each_efi_memory_desc(md) {
        if (!(md->attribute & EFI_MEMORY_RUNTIME))
            continue;
        // SetVirtualAddressMap failed: the stub marked every region so
        if (md->virt_addr == ~0ULL)
            return false;
        int ret = efi_create_mapping(&efi_mm, md);
        if (ret) {
            phys_addr_t phys = md->phys_addr;
            pr_warn("  EFI remap %pa: failed to create mapping (%d)\n", &phys, ret);
            return false;
        }
    }
    if (efi_memattr_apply_permissions(&efi_mm, efi_set_mapping_permissions))
        return false;
    return true;
}

int __init arm_enable_runtime_services(void)
{
    if (!efi_enabled(EFI_BOOT)) {
        pr_info("EFI services will not be available.\n");
        return 0;
    }
    efi_memmap_unmap();
    unsigned long mapsize = efi.memmap.desc_size * efi.memmap.nr_map;
    if (efi_memmap_init_late(efi.memmap.phys_map, mapsize)) {
        pr_err("Failed to remap EFI memory map\n");
        return 0;
    }
    // specific-purpose memory was left out of boot memory for its drivers
    if (__efi_soft_reserve_enabled()) {
        efi_memory_desc_t *md;
        for_each_efi_memory_desc(md) {
            if (!(md->attribute & EFI_MEMORY_SP))
                continue;
            auto *res = (resource *)kzalloc(sizeof(resource), GFP_KERNEL);
            if (WARN_ON(!res))
                break;
            res->start = md->phys_addr;
            res->end = efi_mem_desc_end(md) - 1;
            res->name = "Soft Reserved";
            res->flags = IORESOURCE_MEM;
            res->desc = IORES_DESC_SOFT_RESERVED;
            resource *conflict = insert_resource_conflict(&iomem_resource, res);
            if (conflict) {
                pr_warn("%s %pR conflicts with %s %pR; left out of the resource tree\n",
                        res->name, res, conflict->name, conflict);
                kfree(res);
            }
        }
    }

    if (efi_runtime_disabled()) {
        pr_info("EFI runtime services will be disabled.\n");
        return 0;
    }
    if (efi_enabled(EFI_RUNTIME_SERVICES)) {
        pr_info("EFI runtime services access via paravirt.\n");
        return 0;
    }
    pr_info("Remapping and enabling EFI services.\n");
    if (!efi_virtmap_init()) {
        pr_err("UEFI virtual mapping missing or invalid -- runtime services will not be available\n");
        return -ENOMEM;
    }
    // FIXME: the runtime-service wrappers (serialised through the
    // "efi_rts_wq" workqueue, inside the FP/SIMD bracket) install here and
    // set EFI_RUNTIME_SERVICES; until they exist the mapping is built and
    // runtime services stay off.
    return 0;
}
early_initcall(arm_enable_runtime_services);
