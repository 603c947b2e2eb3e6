// The UEFI memory map in the kernel: mapping it, turning it into boot memory,
// lookups over it, and the Memory Attributes table that tightens the runtime
// mappings. Runs on the boot CPU before other CPUs start; the lookups only
// read the map, which stays mapped for the life of the system.
#define pr_fmt(fmt) "efi: " fmt
#include <ovrel/efi.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/sprintf.h>
#include <ovrel/errno.h>
#include <ovrel/bug.h>
#include <ovrel/memblock.h>

// Holds the firmware's memory descriptors in efi.memmap and answers questions from them. Both init
// functions map the array and pass it to efi_memmap_install, which records it and sets EFI_MEMMAP;
// efi_memmap_unmap belongs between the early and the late one and leaves the descriptor size and
// version behind for the late one to reuse. Region setup and lookups walk that shared array. For
// the Memory Attributes table, efi_memattr_init checks the header and stores the total size here;
// efi_memattr_apply_permissions later maps that many bytes and hands valid entries to a callback
// until one fails. A size of 0 means there is no table to apply.
unsigned long efi_memattr_table_size;

bool __efi_soft_reserve_enabled(void) { return !efi_enabled(EFI_MEM_NO_SOFT_RESERVE); }

// --- mapping the map ------------------------------------------------------------

static void efi_memmap_install(void *map, const efi_memory_map_data *data)
{
    efi.memmap.phys_map = data->phys_map;
    efi.memmap.map = map;
    efi.memmap.map_end = (char *)map + data->size;
    // The count follows the firmware's stride: 480 bytes with a desc_size of 48 give 10
    // descriptors. A stride of 0 yields an empty map instead of a division by zero.
    efi.memmap.nr_map = data->desc_size ? (int)(data->size / data->desc_size) : 0;
    efi.memmap.desc_version = data->desc_version;
    efi.memmap.desc_size = data->desc_size;
    efi.memmap.flags = data->flags;
    // The lookups take this bit as the sign that the fields above are filled in.
    efi.flags |= 1UL << EFI_MEMMAP;
}

// Clears the flags in the caller's record too, which marks the mapping as early so that
// efi_memmap_unmap picks the matching unmap call. If mapping fails, efi.memmap keeps its former
// contents.
int efi_memmap_init_early(efi_memory_map_data *data)
{
    WARN_ON(efi.memmap.flags & EFI_MEMMAP_LATE);
    data->flags = 0;
    void *map = efi_early_memremap(data->phys_map, data->size);
    if (!map) {
        pr_err("Could not map the memory map!\n");
        return -ENOMEM;
    }
    efi_memmap_install(map, data);
    return 0;
}

// Takes just an address and a size; the stride and version come from the early map, so
// efi_memmap_init_early must have succeeded before. The early mapping must already be gone, or its
// pointer would be overwritten here.
int efi_memmap_init_late(phys_addr_t addr, unsigned long size)
{
    WARN_ON(efi.memmap.map);
    efi_memory_map_data data = {
        .phys_map = addr,
        .size = size,
        .desc_version = efi.memmap.desc_version,
        .desc_size = efi.memmap.desc_size,
        .flags = EFI_MEMMAP_LATE,
    };
    void *map = efi_memremap_wb(addr, size);
    if (!map) {
        pr_err("Could not map the memory map!\n");
        return -ENOMEM;
    }
    efi_memmap_install(map, &data);
    return 0;
}

void efi_memmap_unmap(void)
{
    if (!efi_enabled(EFI_MEMMAP))
        return;
    // Each kind of mapping has its own unmap call, and the early one also needs the length, which
    // is recovered from the two end pointers.
    if (efi.memmap.flags & EFI_MEMMAP_LATE)
        efi_memunmap(efi.memmap.map);
    else
        efi_early_memunmap(efi.memmap.map,
                           (unsigned long)((char *)efi.memmap.map_end - (char *)efi.memmap.map));
    efi.memmap.map = nullptr;
    efi.flags &= ~(1UL << EFI_MEMMAP);
}

// --- boot memory from the map ---------------------------------------------------

static bool efi_md_is_memory(const efi_memory_desc_t *md)
{
    // Any one of write-back, write-through or write-combining is enough; the region type plays no
    // part here.
    return md->attribute & (EFI_MEMORY_WB | EFI_MEMORY_WT | EFI_MEMORY_WC);
}

// RAM the kernel may use as its own once boot services are gone.
bool efi_md_is_usable_ram(const efi_memory_desc_t *md)
{
    switch (md->type) {
    case EFI_LOADER_CODE:
    case EFI_LOADER_DATA:
    case EFI_BOOT_SERVICES_CODE:
    case EFI_BOOT_SERVICES_DATA:
    case EFI_CONVENTIONAL_MEMORY:
    case EFI_ACPI_RECLAIM_MEMORY:
    case EFI_PERSISTENT_MEMORY:
        // A suitable type is not enough: without write-back caching the region is still refused,
        // and efi_reserve_regions then marks it nomap.
        return md->attribute & EFI_MEMORY_WB;
    default:
        return false;
    }
}

// The UEFI map replaces whatever memory the device tree described: every
// cacheable region becomes memory, kept out of the linear map unless the
// kernel may use it; ACPI tables stay reserved until ACPI is done with them.
void efi_reserve_regions(void)
{
    if (efi_enabled(EFI_DBG))
        pr_info("Processing EFI memory map:\n");
    memblock_dump_all();
    // This must come before the loop, since it would otherwise throw away the regions the loop
    // adds.
    memblock_remove(0, PHYS_ADDR_MAX);

    efi_memory_desc_t *md;
    for_each_efi_memory_desc(md) {
        u64 start = md->phys_addr;
        // Sizes are counted in 4 KB UEFI pages whatever page size the kernel uses: 0x10 pages at
        // 0x80000000 cover 0x80000000-0x8000ffff.
        u64 size = md->num_pages << EFI_PAGE_SHIFT;
        if (efi_enabled(EFI_DBG)) {
            char buf[64];
            pr_info("  0x%012llx-0x%012llx %s\n", (unsigned long long)start,
                    (unsigned long long)(start + size - 1), efi_md_typeattr_format(buf, sizeof(buf), md));
        }
        if (!efi_md_is_memory(md))
            continue;
        // specific-purpose memory is left to its drivers
        if (__efi_soft_reserve_enabled() && (md->attribute & EFI_MEMORY_SP))
            continue;
        memblock_add(start, size);
        // The region is added first and marked afterwards, so it is known as memory but stays
        // unmapped; runtime services code is one such case.
        if (!efi_md_is_usable_ram(md))
            memblock_mark_nomap(start, size);
        // ACPI reclaim memory with write-back caching counts as usable RAM above, so it stays
        // mapped and needs this reservation to keep the allocator away.
        if (md->type == EFI_ACPI_RECLAIM_MEMORY)
            memblock_reserve(start, size);
    }
}

void efi_find_mirror(void)
{
    if (!efi_enabled(EFI_MEMMAP))
        return;
    u64 total = 0, mirrored = 0;
    efi_memory_desc_t *md;
    for_each_efi_memory_desc(md) {
        u64 size = md->num_pages << EFI_PAGE_SHIFT;
        // The total covers every descriptor, device regions included, so the second figure in the
        // message can exceed the installed RAM.
        total += size;
        if (md->attribute & EFI_MEMORY_MORE_RELIABLE) {
            memblock_mark_mirror(md->phys_addr, size);
            mirrored += size;
        }
    }
    if (mirrored)
        pr_info("Memory: %lldM/%lldM mirrored memory\n", (long long)(mirrored >> 20),
                (long long)(total >> 20));
}

void efi_mem_reserve(phys_addr_t addr, u64 size)
{
    if (!memblock_is_region_reserved(addr, size))
        memblock_reserve(addr, size);
    // no architecture hook on arm64: boot-services memory is never freed
    // back behind the kernel's back
}

// --- lookups ---------------------------------------------------------------------

u64 efi_mem_desc_end(const efi_memory_desc_t *md)
{
    // The end is exclusive: one page at 0x1000 ends at 0x2000, which already belongs to the next
    // region.
    return md->phys_addr + (md->num_pages << EFI_PAGE_SHIFT);
}

// Walks the map linearly and returns the first region that holds the address, as a pointer into
// the live map. It does not test EFI_MEMMAP itself, so callers do that first.
static efi_memory_desc_t *efi_find_desc(u64 phys)
{
    efi_memory_desc_t *md;
    for_each_efi_memory_desc(md) {
        if (phys >= md->phys_addr && phys < efi_mem_desc_end(md))
            return md;
    }
    return nullptr;
}

// Gives the caller a copy, so changing it does not alter the map. The two misuse messages are
// printed once each, while the error code is returned on every such call; an address outside the
// map gives -ENOENT silently.
int efi_mem_desc_lookup(u64 phys, efi_memory_desc_t *out)
{
    static bool warned_map, warned_out;
    if (!efi_enabled(EFI_MEMMAP)) {
        if (!warned_map) {
            warned_map = true;
            pr_err("EFI_MEMMAP is not enabled.\n");
        }
        return -EINVAL;
    }
    if (!out) {
        if (!warned_out) {
            warned_out = true;
            pr_err("out_md is null.\n");
        }
        return -EINVAL;
    }
    efi_memory_desc_t *md = efi_find_desc(phys);
    if (!md)
        return -ENOENT;
    memcpy(out, md, sizeof(*out));
    return 0;
}

// A result of 0 can mean no map, no region at that address, or a region without attributes.
u64 efi_mem_attributes(unsigned long phys)
{
    if (!efi_enabled(EFI_MEMMAP))
        return 0;
    efi_memory_desc_t *md = efi_find_desc(phys);
    return md ? md->attribute : 0;
}

// Errors are negative, so they cannot be confused with the small type numbers: -ENOTSUPP without a
// map, -EINVAL for an address no region holds.
int efi_mem_type(unsigned long phys)
{
    if (!efi_enabled(EFI_MEMMAP))
        return -ENOTSUPP;
    efi_memory_desc_t *md = efi_find_desc(phys);
    return md ? (int)md->type : -EINVAL;
}

// Undoes the runtime virtual map for pointers the firmware has converted, such as the vendor
// string. An address outside the runtime regions comes back unchanged.
unsigned long efi_to_phys(unsigned long addr)
{
    efi_memory_desc_t *md;
    for_each_efi_memory_desc(md) {
        if (!(md->attribute & EFI_MEMORY_RUNTIME))
            continue;
        if (md->virt_addr == 0)
            return addr; // no virtual map installed
        // With a region at physical 0x83fe0000 and virtual 0x20000000, address 0x20001000 becomes
        // 0x83fe1000.
        if (addr >= md->virt_addr && addr < md->virt_addr + (md->num_pages << EFI_PAGE_SHIFT))
            return md->phys_addr + addr - md->virt_addr;
    }
    return addr;
}

// Returns buf in all cases so the call can sit inside a print argument list. The longest regular
// text is 13 characters for the type and 48 for the attributes, 61 in total, which fits the
// 64-byte buffers used by the callers here.
char *efi_md_typeattr_format(char *buf, size_t size, const efi_memory_desc_t *md)
{
    static const char type_names[15][13] = {
        "Reserved", "Loader Code", "Loader Data", "Boot Code", "Boot Data",
        "Runtime Code", "Runtime Data", "Conventional", "Unusable", "ACPI Reclaim",
        "ACPI Mem NVS", "MMIO", "MMIO Port", "PAL Code", "Persistent",
    };
    if (!size)
        return buf;
    char *pos = buf;
    int n;
    if (md->type >= 15)
        n = snprintf(pos, size, "[type=%u", md->type);
    else
        n = snprintf(pos, size, "[%-*s", 12, type_names[md->type]);
    // The type alone filled the buffer; going on would make the remaining size wrap around.
    if (n >= (int)size)
        return buf;
    pos += n;
    size -= n;
    u64 a = md->attribute;
    // An attribute bit without a column below would vanish from the output, so the whole value is
    // printed in hex instead.
    if (a & ~0x80000000001FF01FULL) {
        snprintf(pos, size, "|attr=0x%016llx]", (unsigned long long)a);
    } else {
        snprintf(pos, size, "|%3s|%2s|%2s|%2s|%2s|%2s|%2s|%2s|%2s|%2s|%3s|%2s|%2s|%2s|%2s]",
                 a & EFI_MEMORY_RUNTIME ? "RUN" : "", a & EFI_MEMORY_HOT_PLUGGABLE ? "HP" : "",
                 a & EFI_MEMORY_MORE_RELIABLE ? "MR" : "", a & EFI_MEMORY_CPU_CRYPTO ? "CC" : "",
                 a & EFI_MEMORY_SP ? "SP" : "", a & EFI_MEMORY_NV ? "NV" : "",
                 a & EFI_MEMORY_XP ? "XP" : "", a & EFI_MEMORY_RP ? "RP" : "",
                 a & EFI_MEMORY_WP ? "WP" : "", a & EFI_MEMORY_RO ? "RO" : "",
                 a & EFI_MEMORY_UCE ? "UCE" : "", a & EFI_MEMORY_WB ? "WB" : "",
                 a & EFI_MEMORY_WT ? "WT" : "", a & EFI_MEMORY_WC ? "WC" : "",
                 a & EFI_MEMORY_UC ? "UC" : "");
    }
    return buf;
}

// --- Memory Attributes table -------------------------------------------------------

int efi_memattr_init(void)
{
    if (efi_mem_attr_table == EFI_INVALID_TABLE_ADDR)
        return 0;
    auto *tbl = (efi_memory_attributes_table_t *)efi_early_memremap(efi_mem_attr_table, sizeof(efi_memory_attributes_table_t));
    if (!tbl) {
        pr_err("memattr: Failed to map EFI Memory Attributes table @ 0x%lx\n", efi_mem_attr_table);
        return -ENOMEM;
    }
    // An unknown version is not an error for the caller: the size stays 0, and
    // efi_memattr_apply_permissions then does nothing.
    if (tbl->version > 2) {
        pr_warn("memattr: Unexpected EFI Memory Attributes table version %d\n", (int)tbl->version);
    } else {
        // Only the header is mapped here, so the full length is computed from it: 10 entries of 48
        // bytes add 480. The cast makes the product 64 bits wide.
        efi_memattr_table_size = sizeof(*tbl) + (unsigned long)tbl->num_entries * tbl->desc_size;
        // The contents are read much later, so the allocator must not reuse this memory in
        // between.
        memblock_reserve(efi_mem_attr_table, efi_memattr_table_size);
        efi.flags |= 1UL << EFI_MEM_ATTR;
    }
    efi_early_memunmap(tbl, sizeof(*tbl));
    return 0;
}

// Checks a Memory Attributes entry against the memory map and gives it the
// virtual address of the runtime region that holds it.
static bool efi_memattr_entry_is_valid(const efi_memory_desc_t *in, efi_memory_desc_t *out)
{
    *out = *in;
    if (in->type != EFI_RUNTIME_SERVICES_CODE && in->type != EFI_RUNTIME_SERVICES_DATA) {
        pr_warn("memattr: Entry type should be RuntimeServiceCode/Data\n");
        return false;
    }
    u64 in_start = in->phys_addr, in_end = efi_mem_desc_end(in);
    efi_memory_desc_t *md;
    for_each_efi_memory_desc(md) {
        if (!(md->attribute & EFI_MEMORY_RUNTIME))
            continue;
        // Physical address 0 is exempt because an identity mapping gives that region virtual
        // address 0 legitimately.
        if (md->virt_addr == 0 && md->phys_addr != 0)
            break; // no virtual mapping was installed
        if (in_start < md->phys_addr || in_start >= efi_mem_desc_end(md))
            continue;
        if (in_end > efi_mem_desc_end(md)) {
            pr_warn("memattr: Entry covers multiple EFI memory map regions\n");
            return false;
        }
        if (md->type != in->type) {
            pr_warn("memattr: Entry type deviates from EFI memory map region type\n");
            return false;
        }
        // The offset may wrap around but the sum comes out right: for a region at physical
        // 0x83fe0000 and virtual 0x20000000, an entry at 0x83ff0000 gets 0x20010000.
        out->virt_addr = in_start + (md->virt_addr - md->phys_addr);
        return true;
    }
    pr_warn("memattr: No matching entry found in the EFI memory map\n");
    return false;
}

// Returns 0 when there is nothing to apply and otherwise the first error from fn. Invalid entries
// are reported and skipped, whereas a failing fn ends the loop, leaving the earlier entries
// applied.
int efi_memattr_apply_permissions(struct efi_mm *mm, efi_memattr_perm_setter fn)
{
    if (efi_memattr_table_size <= sizeof(efi_memory_attributes_table_t))
        return 0;
    if (WARN_ON(!efi_enabled(EFI_MEMMAP)))
        return 0;
    auto *tbl = (efi_memory_attributes_table_t *)efi_memremap_wb(efi_mem_attr_table, efi_memattr_table_size);
    if (!tbl) {
        pr_err("memattr: Failed to map EFI Memory Attributes table @ 0x%lx\n", efi_mem_attr_table);
        return -ENOMEM;
    }
    if (efi_enabled(EFI_DBG))
        pr_info("memattr: Processing EFI Memory Attributes table:\n");
    int ret = 0;
    for (u32 i = 0; ret == 0 && i < tbl->num_entries; i++) {
        // an entry shorter than the record is read only as far as it goes,
        // never past the end of the table
        efi_memory_desc_t in = {};
        memcpy(&in, (const char *)tbl->entry + (size_t)i * tbl->desc_size,
               min<size_t>(tbl->desc_size, sizeof(in)));
        efi_memory_desc_t md;
        bool valid = efi_memattr_entry_is_valid(&in, &md);
        if (efi_enabled(EFI_DBG) || !valid) {
            char buf[64];
            pr_info("memattr: %s 0x%012llx-0x%012llx %s\n", valid ? "" : "!",
                    (unsigned long long)md.phys_addr, (unsigned long long)(efi_mem_desc_end(&md) - 1),
                    efi_md_typeattr_format(buf, sizeof(buf), &md));
        }
        if (valid) {
            ret = fn(mm, &md);
            if (ret)
                pr_err("memattr: Error updating mappings, skipping subsequent md's\n");
        }
    }
    efi_memunmap(tbl);
    return ret;
}
