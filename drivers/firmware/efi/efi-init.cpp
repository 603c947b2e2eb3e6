// UEFI start-up of the kernel on arm64: the stub's parameters in /chosen,
// the memory map that replaces the device tree's memory nodes, the system
// table and its configuration tables, and the persistent reservation list
// at run time.
//
// Locking: start-up runs on the boot CPU before other CPUs start. Slots of
// the persistent reservation list are taken with an atomic compare and
// swap; only linking a new list page takes efi_mem_reserve_persistent_lock.
#define pr_fmt(fmt) "efi: " fmt
#include <ovrel/efi.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/panic.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/memblock.h>
#include <ovrel/early_ioremap.h>
#include <ovrel/of_fdt.h>
#include <ovrel/spinlock.h>
#include <ovrel/mm.h>
#include <ovrel/gfp.h>
#include <ovrel/slab.h>
#include <ovrel/ioport.h>
#include <ovrel/kexec.h>
#include <ovrel/notifier.h>
#include <ovrel/reboot.h>
#include <asm/memory.h>
#include <asm/io.h>
#include <asm/pgtable.h>
#include <ovrel/vmalloc.h>
#include <libfdt.h>
#include "stub/efistub.h" // screen_info, filled by the stub inside this image

static bool efi_init_done;

bool efi_booted(void)
{
    if (efi_init_done)
        return efi_enabled(EFI_BOOT);
    // asked before efi_init ran: the stub's system-table property decides
    if (!boot_fdt)
        return false;
    int node = fdt_path_offset(boot_fdt, "/chosen");
    return node >= 0 && fdt_getprop(boot_fdt, node, "ovrel,uefi-system-table", nullptr);
}

// --- mapping firmware data --------------------------------------------------------

void *efi_early_memremap(phys_addr_t addr, unsigned long size) { return early_memremap(addr, size); }
void *efi_early_memremap_ro(phys_addr_t addr, unsigned long size) { return early_memremap_ro(addr, size); }
void efi_early_memunmap(void *p, unsigned long size) { early_memunmap(p, size); }

// Write-back mapping after boot. Firmware data in RAM is reached through the
// linear map, which already maps it write-back; memory the linear map
// leaves out (the firmware's no-map regions) gets a cacheable mapping of its
// own. A range that is partly in the linear map is refused: a second mapping
// of linear-mapped RAM is never made.
void *efi_memremap_wb(phys_addr_t addr, unsigned long size)
{
    if (!size || addr + size - 1 < addr)
        return nullptr;
    unsigned long mapped = 0, pages = 0;
    for (phys_addr_t pa = addr & PAGE_MASK; pa < addr + size; pa += PAGE_SIZE, pages++)
        mapped += memblock_is_map_memory(pa);
    if (mapped == pages)
        return __va(addr);
    if (mapped) {
        pr_warn("Not remapping %pa+0x%lx: only part of it is in the linear map\n", &addr, size);
        return nullptr;
    }
    return (void *)ioremap_prot(addr, size, PAGE_KERNEL);
}

// Only a mapping of its own is undone; linear-map addresses stay.
void efi_memunmap(void *p)
{
    if (is_vmalloc_addr(p))
        iounmap((void __iomem *)p);
}

unsigned long efi_get_fdt_params(const void *fdt, efi_memory_map_data *mm, u32 *secure_boot)
{
    struct param {
        const char *chosen;
        const char *xen;
        const char *label;
        int field; // 0 systab, 1 mmap, 2 size, 3 desc size, 4 desc ver, 5 secure boot
    };
    const param params[] = {
        {"ovrel,uefi-system-table", "xen,uefi-system-table", "System Table         ", 0},
        {"ovrel,uefi-mmap-start", "xen,uefi-mmap-start", "MemMap Address       ", 1},
        {"ovrel,uefi-mmap-size", "xen,uefi-mmap-size", "MemMap Size          ", 2},
        {"ovrel,uefi-mmap-desc-size", "xen,uefi-mmap-desc-size", "MemMap Desc. Size    ", 3},
        {"ovrel,uefi-mmap-desc-ver", "xen,uefi-mmap-desc-ver", "MemMap Desc. Version ", 4},
        {"ovrel,uefi-secure-boot", nullptr, "Secure Boot Enabled  ", 5},
    };
    if (!fdt)
        return 0;
    bool xen = true;
    const char *path = "/hypervisor/uefi";
    int node = fdt_path_offset(fdt, path);
    if (node < 0) {
        xen = false;
        path = "/chosen";
        node = fdt_path_offset(fdt, path);
    }
    if (node < 0) {
        pr_info("UEFI not found.\n");
        return 0;
    }
    if (efi_enabled(EFI_DBG))
        pr_info("Getting UEFI parameters from %s in DT:\n", path);
    u64 systab = 0;
    *secure_boot = 0;
    mm->flags = 0;
    for (const param &p : params) {
        const char *name = xen ? p.xen : p.chosen;
        if (!name) {
            *secure_boot = 0;
            continue;
        }
        int len;
        const u8 *prop = (const u8 *)fdt_getprop(fdt, node, name, &len);
        if (!prop) {
            if (p.field == 0) {
                pr_info("UEFI not found.\n");
                return 0;
            }
            pr_info("Can't find property '%s' in DT!\n", name);
            return 0;
        }
        u64 v = 0;
        if (len == 4 || len == 8)
            for (int i = 0; i < len; i++)
                v = (v << 8) | prop[i];
        switch (p.field) {
        case 0: systab = v; break;
        case 1: mm->phys_map = v; break;
        case 2: mm->size = v; break;
        case 3: mm->desc_size = v; break;
        case 4: mm->desc_version = v; break;
        case 5: *secure_boot = v > 0xffffffffULL ? 0xffffffffU : (u32)v; break;
        }
        if (efi_enabled(EFI_DBG))
            pr_info("  %s: 0x%0*llx\n", p.label, len * 2, (unsigned long long)v);
    }
    if (xen)
        efi.flags |= 1UL << EFI_PARAVIRT;
    return systab;
}


// --- start-up ----------------------------------------------------------------------

static int __init uefi_init(u64 systab_phys)
{
    auto *systab = (efi_system_table_t *)efi_early_memremap_ro(systab_phys, sizeof(efi_system_table_t));
    if (!systab) {
        pr_warn("Unable to map EFI system table.\n");
        return -ENOMEM;
    }
    int ret = efi_systab_check_header(&systab->hdr, 2);
    if (ret)
        goto out;
    efi.runtime = (unsigned long)systab->runtime;
    efi.runtime_version = systab->hdr.revision;
    efi_systab_report_header(&systab->hdr, systab->fw_vendor);
    {
        unsigned long table_size = sizeof(efi_config_table_t) * systab->nr_tables;
        auto *tables = (const efi_config_table_t *)efi_early_memremap_ro(efi_to_phys(systab->tables), table_size);
        if (!tables) {
            pr_warn("Unable to map EFI config table array.\n");
            ret = -ENOMEM;
            goto out;
        }
        ret = efi_config_parse_tables(tables, (int)systab->nr_tables, nullptr);
        efi_early_memunmap((void *)tables, table_size);
    }
out:
    efi_early_memunmap(systab, sizeof(efi_system_table_t));
    return ret;
}

// A frame buffer the firmware placed in RAM must not be reached through
// the cacheable linear map.
static void __init efi_fb_nomap(void)
{
    if (screen_info.orig_video_is_vga != VIDEO_TYPE_EFI)
        return;
    u64 base = screen_info.lfb_base;
    if (screen_info.capabilities & VIDEO_CAPABILITY_64BIT_BASE)
        base |= (u64)screen_info.ext_lfb_base << 32;
    u64 size = screen_info.lfb_size;
    if (base && size && memblock_is_map_memory(base))
        memblock_mark_nomap(base, size);
}

void __init efi_init(void)
{
    efi_memory_map_data data;
    u32 secure_boot;
    efi_init_done = true;
    u64 systab = efi_get_fdt_params(boot_fdt, &data, &secure_boot);
    if (!systab)
        return;
    efi.flags |= (1UL << EFI_BOOT) | (1UL << EFI_64BIT);
    if (efi_memmap_init_early(&data) < 0)
        panic("Unable to map EFI memory map.\n");
    WARN(efi.memmap.desc_version != 1, "Unexpected EFI_MEMORY_DESCRIPTOR version %ld",
         (long)efi.memmap.desc_version);

    if (uefi_init(systab) < 0) {
        efi_memmap_unmap();
        return;
    }
    efi_set_secure_boot_mode(secure_boot);
    efi_reserve_regions();
    early_init_dt_check_for_usable_mem_range();
    efi_find_mirror();
    efi_esrt_init();
    efi_mokvar_table_init();

    memblock_reserve(data.phys_map & PAGE_MASK,
                     PAGE_ALIGN(data.size + (data.phys_map & ~PAGE_MASK)));
    efi_fb_nomap();
}

// --- persistent reservations ----------------------------------------------------------

static ovrel_efi_memreserve *efi_memreserve_root __read_mostly;
static DEFINE_SPINLOCK(efi_mem_reserve_persistent_lock);

static int efi_memreserve_map_root(void)
{
    if (efi_memreserve_table == EFI_INVALID_TABLE_ADDR)
        return -ENODEV;
    efi_memreserve_root = (ovrel_efi_memreserve *)efi_memremap_wb(efi_memreserve_table,
                                                                   sizeof(*efi_memreserve_root));
    if (WARN_ON_ONCE(!efi_memreserve_root))
        return -ENOMEM;
    return 0;
}

static int __init efi_memreserve_root_init(void)
{
    if (efi_memreserve_root)
        return 0;
    if (efi_memreserve_map_root())
        efi_memreserve_root = (ovrel_efi_memreserve *)(uintptr_t)-1;
    return 0;
}
early_initcall(efi_memreserve_root_init);

// Keeps a range claimed in this kernel too: a busy "reserved" resource,
// normally inside System RAM, and the boot-memory record.
static int efi_mem_reserve_iomem(phys_addr_t addr, u64 size)
{
    auto *res = (resource *)kzalloc(sizeof(resource), GFP_ATOMIC);
    if (!res)
        return -ENOMEM;
    res->name = "reserved";
    res->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
    res->start = addr;
    res->end = addr + size - 1;
    resource *parent = request_resource_conflict(&iomem_resource, res);
    int ret = parent ? request_resource(parent, res) : 0;
    if (ret) {
        kfree(res);
        return ret;
    }
    memblock_reserve(addr, size);
    return 0;
}

int efi_mem_reserve_persistent(phys_addr_t addr, u64 size)
{
    if (efi_memreserve_root == (ovrel_efi_memreserve *)(uintptr_t)-1)
        return -ENODEV;
    if (!efi_memreserve_root) {
        int rc = efi_memreserve_map_root();
        if (rc)
            return rc;
    }
    // a free slot in an existing list page
    for (u64 prsv = efi_memreserve_root->next; prsv;) {
        auto *rsv = (ovrel_efi_memreserve *)efi_memremap_wb(prsv, PAGE_SIZE);
        if (!rsv)
            return -ENOMEM;
        u32 count = __atomic_load_n(&rsv->count, __ATOMIC_RELAXED);
        bool taken = false;
        while (rsv->size > 0 && count < (u32)rsv->size) {
            if (__atomic_compare_exchange_n(&rsv->count, &count, count + 1, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_RELAXED)) {
                taken = true;
                break;
            }
        }
        if (taken) {
            rsv->entry[count].base = addr;
            rsv->entry[count].size = size;
            efi_memunmap(rsv);
            return efi_mem_reserve_iomem(addr, size);
        }
        prsv = rsv->next;
        efi_memunmap(rsv);
    }

    // no room: a new page, linked first
    auto *rsv = (ovrel_efi_memreserve *)get_zeroed_page(GFP_ATOMIC);
    if (!rsv)
        return -ENOMEM;
    int rc = efi_mem_reserve_iomem(__pa(rsv), PAGE_SIZE);
    if (rc) {
        free_page((unsigned long)rsv);
        return rc;
    }
    rsv->size = EFI_MEMRESERVE_PAGE_CAPACITY;
    rsv->count = 1;
    rsv->entry[0].base = addr;
    rsv->entry[0].size = size;
    unsigned long flags;
    spin_lock_irqsave(&efi_mem_reserve_persistent_lock, flags);
    rsv->next = efi_memreserve_root->next;
    // readers walk the list without the lock: the page's contents must be
    // visible before the link that leads to it
    smp_store_release(&efi_memreserve_root->next, (u64)__pa(rsv));
    spin_unlock_irqrestore(&efi_mem_reserve_persistent_lock, flags);
    return efi_mem_reserve_iomem(addr, size);
}

// --- random seed for the next kernel -------------------------------------------------

static int update_efi_random_seed(notifier_block *nb, unsigned long code, void *unused)
{
    if (kexec_in_progress)
        efi_random_seed_refresh();
    return NOTIFY_DONE;
}

static notifier_block efi_random_seed_nb = {.notifier_call = update_efi_random_seed, .priority = 0};

static int __init register_update_efi_random_seed(void)
{
    if (efi_rng_seed_table == EFI_INVALID_TABLE_ADDR)
        return 0;
    return register_reboot_notifier(&efi_random_seed_nb);
}
late_initcall(register_update_efi_random_seed);
