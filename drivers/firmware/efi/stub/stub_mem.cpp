// The stub's memory services over the boot services (memory map, aligned and
// random allocation, configuration tables, random bytes) and the decision
// where the kernel runs.
#include "efistub.h"

// Wraps the firmware's page, pool and table calls and uses them to choose the kernel's address.
// stub_handle_kernel_image tries a random slot when it has a seed, then the present location, then
// any aligned block, and copies the image if it moves. The random path and the in-place check both
// take a fresh memory map and walk it here by the firmware's desc_size, which may exceed the size
// of the declared structure. Maps come from the pool and must be freed by whoever asked for them.
static inline efi_memory_desc_t *md_at(stub_memory_map *m, unsigned long i)
{
    return (efi_memory_desc_t *)((char *)m->map + i * m->desc_size);
}

// Asks twice: once with no buffer to learn the sizes, then into a pool block. On success the
// caller owns the block in *out; on failure *out is not written.
efi_status_t stub_get_memory_map(stub_memory_map **out, bool publish)
{
    unsigned long size = 0, key, desc_size = 0;
    u32 desc_ver;
    efi_status_t status = stub_bs()->get_memory_map(&size, nullptr, &key, &desc_size, &desc_ver);
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    // The pool allocation can itself split regions and lengthen the map, so there is room for
    // eight more descriptors.
    size += 8 * desc_size;
    stub_memory_map *m;
    // Boot-services pool of the ACPI reclaim type stays intact after the firmware exits, which a
    // published table needs.
    status = stub_bs()->allocate_pool(publish ? EFI_ACPI_RECLAIM_MEMORY : EFI_LOADER_DATA,
                                      sizeof(*m) + size, (void **)&m);
    if (status != EFI_SUCCESS)
        return status;
    efi_guid_t guid = OVREL_EFI_BOOT_MEMMAP_GUID;
    if (publish) {
        // Installed before the map is read, since installing may allocate memory and make an
        // already fetched map key stale.
        status = stub_bs()->install_configuration_table(&guid, m);
        if (status != EFI_SUCCESS) {
            stub_bs()->free_pool(m);
            return status;
        }
    }
    m->buff_size = m->map_size = size;
    status = stub_bs()->get_memory_map(&m->map_size, m->map, &m->map_key, &m->desc_size, &m->desc_ver);
    if (status != EFI_SUCCESS) {
        // Withdraws the table entry first, so the configuration table does not keep a pointer to
        // freed pool.
        if (publish)
            stub_bs()->install_configuration_table(&guid, nullptr);
        stub_bs()->free_pool(m);
        return status;
    }
    *out = m;
    return EFI_SUCCESS;
}

// Asks for extra pages, rounds the start up within them and gives the unused head and tail back.
// *addr is written only on success.
efi_status_t stub_allocate_pages_aligned(unsigned long size, unsigned long *addr, unsigned long max,
                                         unsigned long align, int memory_type)
{
    if (align < STUB_ALLOC_ALIGN)
        align = STUB_ALLOC_ALIGN;
    // Nothing larger than the ceiling fits below it; refusing such sizes
    // also keeps the rounding below from wrapping to a tiny block that the
    // caller would then fill with the size it asked for.
    if (size > STUB_ALLOC_LIMIT)
        return EFI_OUT_OF_RESOURCES;
    // The sum is formed after clamping, so a max of ULONG_MAX does not wrap to 0.
    unsigned long top = max >= STUB_ALLOC_LIMIT ? STUB_ALLOC_LIMIT + 1 : max + 1;
    // no aligned block ends at or below a limit under the alignment
    if (STUB_ROUND_DOWN(top, align) == 0)
        return EFI_OUT_OF_RESOURCES;
    // Page allocation takes the highest usable address, hence the inclusive end just under an
    // aligned boundary.
    efi_physical_addr_t alloc_addr = STUB_ROUND_DOWN(top, align) - 1;
    size = STUB_ROUND_UP(size, STUB_ALLOC_ALIGN);
    // With 4 KiB pages and 2 MiB alignment this is 511 pages. A 64 KiB request that lands at
    // 0x40201000 is then moved to 0x40400000: 511 pages are freed in front and none behind.
    unsigned long slack = align / EFI_PAGE_SIZE - 1;
    efi_status_t status = stub_bs()->allocate_pages(EFI_ALLOCATE_MAX_ADDRESS, memory_type,
                                                    size / EFI_PAGE_SIZE + slack, &alloc_addr);
    if (status != EFI_SUCCESS)
        return status;
    unsigned long aligned = STUB_ROUND_UP(alloc_addr, align);
    if (slack) {
        if (aligned > alloc_addr)
            stub_bs()->free_pages(alloc_addr, (aligned - alloc_addr) / EFI_PAGE_SIZE);
        unsigned long tail = alloc_addr + (size / EFI_PAGE_SIZE + slack) * EFI_PAGE_SIZE;
        if (tail > aligned + size)
            stub_bs()->free_pages(aligned + size, (tail - aligned - size) / EFI_PAGE_SIZE);
    }
    *addr = aligned;
    return EFI_SUCCESS;
}

efi_status_t stub_allocate_pages(unsigned long size, unsigned long *addr, unsigned long max)
{
    return stub_allocate_pages_aligned(size, addr, max, STUB_ALLOC_ALIGN, EFI_LOADER_DATA);
}

// Rounds the size as the allocators do, so callers pass the size they asked for. Size 0 means
// nothing was allocated.
void stub_free(unsigned long size, unsigned long addr)
{
    if (!size)
        return;
    stub_bs()->free_pages(addr, STUB_ROUND_UP(size, STUB_ALLOC_ALIGN) / EFI_PAGE_SIZE);
}

// Slots of one descriptor where an aligned block of size fits between
// alloc_min and alloc_max.
static unsigned long random_slots(const efi_memory_desc_t *md, unsigned long size, unsigned long align,
                                  unsigned long alloc_min, unsigned long alloc_max)
{
    if (md->type != EFI_CONVENTIONAL_MEMORY || (md->attribute & EFI_MEMORY_HOT_PLUGGABLE))
        return 0;
    if (!stub_nosoftreserve && (md->attribute & EFI_MEMORY_SP))
        return 0;
    u64 start = md->phys_addr;
    // An inclusive end, to match alloc_max.
    u64 region_end = start + md->num_pages * EFI_PAGE_SIZE - 1;
    if (region_end > alloc_max)
        region_end = alloc_max;
    // Keeps the subtraction for the last slot from wrapping below zero.
    if (region_end < size)
        return 0;
    u64 first = STUB_ROUND_UP(start > alloc_min ? start : alloc_min, align);
    u64 last = STUB_ROUND_DOWN(region_end - size + 1, align);
    if (first > last)
        return 0;
    // For 1 MiB at 0x40000000, size 0x80000 and align 0x10000, the slots run from 0x40000000 to
    // 0x40080000, which makes 9.
    return (last - first) / align + 1;
}

// Counts the slots of all regions, maps the seed to one slot number, then walks the regions again
// to find it. It makes a single attempt at that address, so the caller needs a fallback.
efi_status_t stub_random_alloc(unsigned long size, unsigned long align, unsigned long *addr,
                               unsigned long random_seed, int memory_type, unsigned long alloc_min,
                               unsigned long alloc_max)
{
    stub_memory_map *m;
    efi_status_t status = stub_get_memory_map(&m, false);
    if (status != EFI_SUCCESS)
        return status;
    if (align < STUB_ALLOC_ALIGN)
        align = STUB_ALLOC_ALIGN;
    size = STUB_ROUND_UP(size, STUB_ALLOC_ALIGN);
    // Keeps address 0 out of the candidates.
    if (!alloc_min)
        alloc_min = align;
    unsigned long n = m->desc_size ? m->map_size / m->desc_size : 0;
    unsigned long total = 0, total_mirrored = 0;
    // the virtual-start field holds each descriptor's slot count meanwhile
    for (unsigned long i = 0; i < n; i++) {
        efi_memory_desc_t *md = md_at(m, i);
        unsigned long slots = random_slots(md, size, align, alloc_min, alloc_max);
        md->virt_addr = slots;
        total += slots;
        if (md->attribute & EFI_MEMORY_MORE_RELIABLE)
            total_mirrored += slots;
    }
    // If any slot lies in more reliable memory, the choice is confined to such regions, and the
    // second pass must skip the others to stay in step with the total.
    bool mirrored_only = total_mirrored > 0;
    if (mirrored_only)
        total = total_mirrored;
    // Scales the low 32 seed bits to 0 up to total - 1 without a division; the 128-bit product
    // cannot overflow. Nine slots with seed 0x80000000 give slot 4, which is 0x40040000 in the
    // region of nine slots starting at 0x40000000.
    unsigned long target = (unsigned long)(((u128)total * (random_seed & 0xffffffff)) >> 32);
    status = EFI_OUT_OF_RESOURCES;
    for (unsigned long i = 0; total && i < n; i++) {
        efi_memory_desc_t *md = md_at(m, i);
        if (mirrored_only && !(md->attribute & EFI_MEMORY_MORE_RELIABLE))
            continue;
        // Leaves target as an index within the region once the right one is reached.
        if (target >= md->virt_addr) {
            target -= md->virt_addr;
            continue;
        }
        u64 start = md->phys_addr > alloc_min ? md->phys_addr : alloc_min;
        efi_physical_addr_t target_addr = STUB_ROUND_UP(start, align) + target * align;
        status = stub_bs()->allocate_pages(EFI_ALLOCATE_ADDRESS, memory_type, size / EFI_PAGE_SIZE,
                                           &target_addr);
        if (status == EFI_SUCCESS)
            *addr = target_addr;
        break;
    }
    stub_bs()->free_pool(m);
    return status;
}

// Passes the lookup status through, so the caller can tell a missing protocol (EFI_NOT_FOUND) from
// a failing generator.
efi_status_t stub_get_random_bytes(unsigned long size, u8 *out)
{
    efi_guid_t guid = EFI_RNG_PROTOCOL_GUID;
    efi_rng_protocol_t *rng = nullptr;
    efi_status_t status = stub_bs()->locate_protocol(&guid, nullptr, (void **)&rng);
    if (status != EFI_SUCCESS)
        return status;
    return rng->get_rng(rng, nullptr, size, out);
}

// Returns the first entry with this GUID, or null.
void *stub_get_config_table(const efi_guid_t &guid)
{
    const efi_config_table_t *t = (const efi_config_table_t *)stub_systab->tables;
    for (unsigned long i = 0; i < stub_systab->nr_tables; i++)
        if (efi_guidcmp_eq(t[i].guid, guid))
            return (void *)t[i].table;
    return nullptr;
}

// Whether the firmware's block that holds the image start also covers the
// whole image with its zero-initialised part.
static bool image_fits_in_place(unsigned long start, unsigned long memsize)
{
    stub_memory_map *m;
    // Without a map the answer is no, which sends the caller on to allocate a new block.
    if (stub_get_memory_map(&m, false) != EFI_SUCCESS)
        return false;
    bool ok = false;
    unsigned long n = m->desc_size ? m->map_size / m->desc_size : 0;
    for (unsigned long i = 0; i < n; i++) {
        efi_memory_desc_t *md = md_at(m, i);
        u64 end = md->phys_addr + md->num_pages * EFI_PAGE_SIZE;
        if (start >= md->phys_addr && start < end) {
            // Only the one descriptor holding start counts; free memory in the next descriptor
            // does not help.
            ok = start + memsize <= end;
            break;
        }
    }
    stub_bs()->free_pool(m);
    return ok;
}

// On return *reserve_size tells the caller what to free: the whole image for a new block, or 0
// when the image stays in place or no block was found.
efi_status_t stub_handle_kernel_image(unsigned long *image_addr, unsigned long *image_size,
                                      unsigned long *reserve_addr, unsigned long *reserve_size,
                                      efi_loaded_image_t *image, efi_handle_t image_handle)
{
    // Read before a missing seed can set stub_nokaslr below, so only the command-line option asks
    // for 2 MiB alignment.
    unsigned long min_align = stub_nokaslr ? STUB_SZ_2M : STUB_ALLOC_ALIGN;
    // Stays 0 when randomisation is off, the loader fixed the placement or no protocol was found,
    // and 0 skips the random attempt.
    u32 seed = 0;
    if (stub_nokaslr) {
        stub_info("KASLR disabled on kernel command line\n");
    } else {
        efi_guid_t fixed = OVREL_EFI_LOADED_IMAGE_FIXED_GUID;
        void *p;
        if (stub_bs()->handle_protocol(image_handle, &fixed, &p) == EFI_SUCCESS) {
            stub_info("Image placement fixed by loader\n");
        } else {
            efi_status_t status = stub_get_random_bytes(sizeof(seed), (u8 *)&seed);
            if (status == EFI_NOT_FOUND) {
                stub_info("EFI_RNG_PROTOCOL unavailable\n");
                stub_nokaslr = true;
            } else if (status != EFI_SUCCESS) {
                stub_err("efi_get_random_bytes() failed (0x%lx)\n", status);
                stub_nokaslr = true;
            }
        }
    }

    unsigned long start = stub_image_start();
    if ((unsigned long)image->image_base != start)
        stub_err("FIRMWARE BUG: efi_loaded_image_t::image_base has bogus value\n");
    if (start & (STUB_ALLOC_ALIGN - 1))
        stub_err("FIRMWARE BUG: kernel image not aligned on %dk boundary\n", 64);

    unsigned long memsize = stub_kernel_memsize();
    *image_size = 0;
    *reserve_size = memsize;
    efi_status_t status;
    if (seed) {
        status = stub_random_alloc(memsize, min_align, reserve_addr, seed, EFI_LOADER_CODE, 0,
                                   STUB_ALLOC_LIMIT);
        if (status == EFI_SUCCESS)
            goto copy;
        stub_warn("efi_random_alloc() failed: 0x%lx\n", status);
    }
    if (image_fits_in_place(start, memsize)) {
        // Staying put also requires the wanted alignment and an end within the ceiling; otherwise
        // control falls through to the allocation.
        if (!(start & (min_align - 1)) && start + memsize <= STUB_ALLOC_LIMIT) {
            *image_addr = start;
            *reserve_size = 0;
            return EFI_SUCCESS;
        }
    } else {
        stub_err("FIRMWARE BUG: Image BSS overlaps adjacent EFI memory region\n");
    }
    status = stub_allocate_pages_aligned(memsize, reserve_addr, ULONG_MAX, min_align, EFI_LOADER_CODE);
    if (status != EFI_SUCCESS) {
        stub_err("Failed to relocate kernel\n");
        *reserve_size = 0;
        return status;
    }
copy:
    *image_addr = *reserve_addr;
    // Copies only up to _edata. The rest of the block, up to _end, is reserved but not cleared
    // here.
    stub_memcpy((void *)*image_addr, (const void *)start, stub_kernel_size());
    return EFI_SUCCESS;
}
