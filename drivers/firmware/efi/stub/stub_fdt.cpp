// The last phase of the stub: the device tree with the /chosen hand-over
// properties, Secure Boot state, leaving boot services with the final memory
// map, the runtime virtual map and the jump to the primary entry.
#include "efistub.h"
#include <libfdt.h>

// Turns a loaded kernel image into a running one by preparing a device tree, ending boot services
// and jumping. stub_boot_kernel drives it: it settles the Secure Boot state, picks a source tree,
// and has update_fdt build the new tree with placeholders for the memory map.
// stub_exit_boot_services then reads the final map, and stub_exit_boot_func fills the placeholders
// in place and lays out the runtime regions. An exit_record carries the map, the runtime
// descriptors and the tree between these steps. Allocations come before the final map is read,
// because a later one would make its key stale.
#define STUB_FDT_MAX_SIZE STUB_SZ_2M
// Runtime regions are placed from 512 MB upwards, in the order the firmware lists them.
#define STUB_RT_VIRT_BASE 0x20000000UL

#define u16str(s) ((const efi_char16_t *)(s))

// Reports disabled, enabled or unknown. A missing SecureBoot variable means disabled, while any
// other read error means unknown, which stub_boot_kernel treats as strictly as enabled when it
// decides about dtb=.
int stub_get_secureboot(void)
{
    efi_guid_t global = EFI_GLOBAL_VARIABLE_GUID;
    efi_guid_t shim = EFI_SHIM_LOCK_GUID;
    u8 secboot = 0, setupmode = 0, moksb = 0;
    unsigned long size = 1;
    efi_status_t status = stub_rt()->get_variable(u16str(u"SecureBoot"), &global, nullptr, &size, &secboot);
    if (status == EFI_NOT_FOUND)
        return efi_secureboot_mode_disabled;
    if (status != EFI_SUCCESS) {
        stub_err("Could not determine UEFI Secure Boot status.\n");
        return efi_secureboot_mode_unknown;
    }
    // get_variable uses size both as buffer length and as result, so it is set again before each
    // call.
    size = 1;
    stub_rt()->get_variable(u16str(u"SetupMode"), &global, nullptr, &size, &setupmode);
    if (secboot == 0 || setupmode == 1)
        return efi_secureboot_mode_disabled;
    u32 attr = 0;
    size = 1;
    status = stub_rt()->get_variable(u16str(u"MokSBStateRT"), &shim, &attr, &size, &moksb);
    // Bit 0 is the UEFI non-volatile attribute. A stored variable of this name is ignored; only a
    // volatile one with value 1 turns the answer to disabled.
    if (status == EFI_SUCCESS && !(attr & 1) && moksb == 1)
        return efi_secureboot_mode_disabled;
    stub_info("UEFI Secure Boot is enabled.\n");
    return efi_secureboot_mode_enabled;
}

// Works in two passes: first drivers are disconnected from devices behind bridges, then bus
// mastering is switched off in the bridges themselves. It needs boot services and allocates pool,
// so it has to run before the final memory map is read.
void stub_pci_disable_bridge_busmaster(void)
{
    efi_guid_t guid = EFI_PCI_IO_PROTOCOL_GUID;
    unsigned long size = 0;
    efi_handle_t *handles;
    // Asking with size 0 is meant to fail with EFI_BUFFER_TOO_SMALL, which delivers the size
    // needed; success or not found means there are no handles.
    efi_status_t status = stub_bs()->locate_handle(EFI_LOCATE_BY_PROTOCOL, &guid, nullptr, &size, nullptr);
    if (status == EFI_NOT_FOUND || status == EFI_SUCCESS)
        return;
    if (status != EFI_BUFFER_TOO_SMALL) {
        stub_err("Failed to locate PCI I/O handles'\n");
        return;
    }
    if (stub_bs()->allocate_pool(EFI_LOADER_DATA, size, (void **)&handles) != EFI_SUCCESS) {
        stub_err("Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    if (stub_bs()->locate_handle(EFI_LOCATE_BY_PROTOCOL, &guid, nullptr, &size, handles) != EFI_SUCCESS) {
        stub_err("Failed to locate PCI I/O handles'\n");
        stub_bs()->free_pool(handles);
        return;
    }
    unsigned long n = size / sizeof(efi_handle_t);
    for (unsigned long i = 0; i < n; i++) {
        efi_pci_io_protocol_t *pci;
        if (stub_bs()->handle_protocol(handles[i], &guid, (void **)&pci) != EFI_SUCCESS)
            continue;
        unsigned long seg, bus, dev, func;
        // Devices on bus 0 are left connected, as is any device whose location cannot be read.
        if (pci->get_location(pci, &seg, &bus, &dev, &func) != EFI_SUCCESS || bus == 0)
            continue;
        u16 cls;
        // Offset 0x0a holds the PCI class code; 0x0300 is a VGA display controller, which keeps
        // its driver.
        if (pci->pci_read(pci, EFI_PCI_IO_WIDTH_UINT16, 0x0a, 1, &cls) != EFI_SUCCESS || cls == 0x0300)
            continue;
        stub_bs()->disconnect_controller(handles[i], nullptr, nullptr);
    }
    for (unsigned long i = 0; i < n; i++) {
        efi_pci_io_protocol_t *pci;
        if (stub_bs()->handle_protocol(handles[i], &guid, (void **)&pci) != EFI_SUCCESS)
            continue;
        u16 cls, cmd;
        // Class 0x0604 is a PCI-to-PCI bridge, the only kind of device whose command register is
        // changed.
        if (pci->pci_read(pci, EFI_PCI_IO_WIDTH_UINT16, 0x0a, 1, &cls) != EFI_SUCCESS || cls != 0x0604)
            continue;
        if (pci->pci_read(pci, EFI_PCI_IO_WIDTH_UINT16, 0x04, 1, &cmd) != EFI_SUCCESS || !(cmd & 4))
            continue;
        // Bit 2 of the command register is bus master enable: 0x0007 becomes 0x0003, so memory and
        // I/O decoding stay on.
        cmd &= ~4;
        if (pci->pci_write(pci, EFI_PCI_IO_WIDTH_UINT16, 0x04, 1, &cmd) != EFI_SUCCESS)
            stub_err("Failed to disable PCI busmastering\n");
    }
    stub_bs()->free_pool(handles);
}

// State shared across the exit from boot services. The runtime_map buffer belongs to
// stub_boot_kernel and is null under stub_novamap; map is set anew each time stub_exit_boot_func
// runs.
struct exit_record {
    stub_memory_map *map;
    efi_memory_desc_t *runtime_map;
    u32 runtime_entry_count;
    void *new_fdt;
};

static inline efi_memory_desc_t *md_at(stub_memory_map *m, unsigned long i)
{
    // Steps by the firmware's desc_size, which may exceed the structure: with 48-byte descriptors
    // entry 2 lies at byte 96, where plain array indexing would look at byte 80.
    return (efi_memory_desc_t *)((char *)m->map + i * m->desc_size);
}

// Lays the runtime regions out upwards from the runtime virtual base and
// copies their descriptors into the runtime map.
static void stub_get_virtmap(stub_memory_map *m, efi_memory_desc_t *runtime_map, u32 *count)
{
    u64 base = STUB_RT_VIRT_BASE;
    unsigned long n = m->desc_size ? m->map_size / m->desc_size : 0;
    char *out = (char *)runtime_map;
    *count = 0;
    for (unsigned long i = 0; i < n; i++) {
        efi_memory_desc_t *md = md_at(m, i);
        if (!(md->attribute & EFI_MEMORY_RUNTIME))
            continue;
        // The address is written into the map itself as well, because the kernel later reads
        // virt_addr from there.
        md->virt_addr = md->phys_addr;
        // Skipping the copy keeps the count at 0 and never touches runtime_map, which is null in
        // this mode.
        if (stub_novamap)
            continue;
        if (!stub_flat_vamap) {
            // Three pages at 0x83fe1000 round down to 0x83fe0000 with size 0x4000. From base
            // 0x20000000 they get virtual address 0x20001000, and the next region starts at
            // 0x20010000 after rounding up to 64 KB.
            u64 paddr = STUB_ROUND_DOWN(md->phys_addr, STUB_ALLOC_ALIGN);
            u64 size = md->phys_addr + md->num_pages * EFI_PAGE_SIZE - paddr;
            // A region that starts on a 2 MB boundary and is at least that long gets an equally
            // aligned virtual address, as 2 MB block mappings require.
            if (!(md->phys_addr & (STUB_SZ_2M - 1)) && size >= STUB_SZ_2M)
                base = STUB_ROUND_UP(base, STUB_SZ_2M);
            else
                base = STUB_ROUND_UP(base, STUB_ALLOC_ALIGN);
            md->virt_addr = base + (md->phys_addr - paddr);
            base += size;
        }
        // Copies the full stride, including whatever the firmware appends to the known fields.
        for (unsigned long b = 0; b < m->desc_size; b++)
            out[b] = ((char *)md)[b];
        out += m->desc_size;
        (*count)++;
    }
}

// Device tree values are big-endian, so 0x12345678 is stored as 12 34 56 78 whatever the CPU's
// byte order; writing bytes also allows any alignment.
static void put_be32(void *p, u32 v)
{
    u8 *b = (u8 *)p;
    b[0] = v >> 24;
    b[1] = v >> 16;
    b[2] = v >> 8;
    b[3] = v;
}

static void put_be64(void *p, u64 v)
{
    put_be32(p, v >> 32);
    put_be32((u8 *)p + 4, (u32)v);
}

// Runs between reading the map and leaving boot services, so it must not allocate. Setting
// properties in place works because update_fdt already created them with exactly these lengths.
static efi_status_t stub_exit_boot_func(stub_memory_map *map, exit_record *rec)
{
    rec->map = map;
    if (!stub_novamap)
        stub_get_virtmap(map, rec->runtime_map, &rec->runtime_entry_count);
    else
        stub_get_virtmap(map, nullptr, &rec->runtime_entry_count);
    void *fdt = rec->new_fdt;
    int node = fdt_subnode_offset(fdt, 0, "chosen");
    if (node < 0)
        return EFI_LOAD_ERROR;
    u8 v8[8];
    u8 v4[4];
    // The kernel gets the address of the descriptors, not of the record header in front of them.
    put_be64(v8, (unsigned long)map->map);
    if (fdt_setprop_inplace(fdt, node, "ovrel,uefi-mmap-start", v8, 8))
        return EFI_LOAD_ERROR;
    put_be32(v4, (u32)map->map_size);
    if (fdt_setprop_inplace(fdt, node, "ovrel,uefi-mmap-size", v4, 4))
        return EFI_LOAD_ERROR;
    put_be32(v4, (u32)map->desc_size);
    if (fdt_setprop_inplace(fdt, node, "ovrel,uefi-mmap-desc-size", v4, 4))
        return EFI_LOAD_ERROR;
    put_be32(v4, map->desc_ver);
    if (fdt_setprop_inplace(fdt, node, "ovrel,uefi-mmap-desc-ver", v4, 4))
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

static efi_status_t stub_exit_boot_services(efi_handle_t handle, exit_record *rec)
{
    // This comes before the map is read, since its pool calls and driver disconnects can change
    // the map.
    if (stub_disable_pci_dma)
        stub_pci_disable_bridge_busmaster();
    stub_memory_map *map;
    efi_status_t status = stub_get_memory_map(&map, true);
    if (status != EFI_SUCCESS)
        return status;
    status = stub_exit_boot_func(map, rec);
    if (status != EFI_SUCCESS) {
        efi_guid_t guid = OVREL_EFI_BOOT_MEMMAP_GUID;
        // Installing a null table removes the published entry, and this happens before the memory
        // it points to is freed.
        stub_bs()->install_configuration_table(&guid, nullptr);
        stub_bs()->free_pool(map);
        return status;
    }
    status = stub_bs()->exit_boot_services(handle, map->map_key);
    // The firmware rejects a map key that no longer matches its current map; this is retried once.
    if (status == EFI_INVALID_PARAMETER) {
        // the map changed meanwhile: read it again into the same buffer,
        // since nothing may be allocated any more
        map->map_size = map->buff_size;
        status = stub_bs()->get_memory_map(&map->map_size, map->map, &map->map_key, &map->desc_size,
                                           &map->desc_ver);
        if (status != EFI_SUCCESS)
            return status;
        // The addresses and sizes written before describe the old map, so the layout and the
        // properties are produced again; the runtime count restarts from 0.
        status = stub_exit_boot_func(map, rec);
        if (status != EFI_SUCCESS)
            return status;
        status = stub_bs()->exit_boot_services(handle, map->map_key);
    }
    return status;
}

static bool fdt_header_ok(const void *fdt) { return fdt_check_header(fdt) == 0; }

// Builds the new tree in buf from the source tree (or from nothing) and
// fills /chosen; the memory-map properties get placeholders of final size.
static efi_status_t update_fdt(const void *orig, unsigned long orig_size, void *fdt, char *cmdline,
                               int secure_boot)
{
    int status;
    if (orig) {
        if (!fdt_header_ok(orig)) {
            stub_err("Device Tree header not valid!\n");
            return EFI_LOAD_ERROR;
        }
        // Compares the length the header claims with the bytes really loaded; an orig_size of 0
        // skips the check.
        if (orig_size && fdt_totalsize(orig) > orig_size) {
            stub_err("Truncated device tree! foo!\n");
            return EFI_LOAD_ERROR;
        }
        // Copying into the 2 MB buffer also gives the tree free room, which the added properties
        // need.
        status = fdt_open_into(orig, fdt, STUB_FDT_MAX_SIZE);
    } else {
        status = fdt_create_empty_tree(fdt, STUB_FDT_MAX_SIZE);
        if (!status) {
            // An empty tree needs its cell counts set: two 32-bit cells each describe a 64-bit
            // address and size.
            u8 two[4];
            put_be32(two, 2);
            status = fdt_setprop(fdt, 0, "#address-cells", two, 4);
            if (!status)
                status = fdt_setprop(fdt, 0, "#size-cells", two, 4);
        }
    }
    if (status)
        goto fdt_error;

    // Deleting from the end keeps the remaining indexes valid: three entries go in the order 2, 1,
    // 0.
    for (int n = fdt_num_mem_rsv(fdt); n > 0; n--)
        if ((status = fdt_del_mem_rsv(fdt, n - 1)))
            goto fdt_error;
    {
        int node = fdt_subnode_offset(fdt, 0, "chosen");
        if (node < 0) {
            node = fdt_add_subnode(fdt, 0, "chosen");
            if (node < 0) {
                status = node;
                goto fdt_error;
            }
        }
        // An empty command line leaves any bootargs of the source tree in place; otherwise the
        // length includes the terminating zero.
        if (cmdline && *cmdline) {
            status = fdt_setprop(fdt, node, "bootargs", cmdline, (int)stub_strlen(cmdline) + 1);
            if (status)
                goto fdt_error;
        }
        u8 v8[8], ff[8];
        for (int i = 0; i < 8; i++)
            ff[i] = 0xff;
        put_be64(v8, (unsigned long)stub_systab);
        if ((status = fdt_setprop(fdt, node, "ovrel,uefi-system-table", v8, 8)) ||
            (status = fdt_setprop(fdt, node, "ovrel,uefi-mmap-start", ff, 8)) ||
            (status = fdt_setprop(fdt, node, "ovrel,uefi-mmap-size", ff, 4)) ||
            (status = fdt_setprop(fdt, node, "ovrel,uefi-mmap-desc-size", ff, 4)) ||
            (status = fdt_setprop(fdt, node, "ovrel,uefi-mmap-desc-ver", ff, 4)))
            goto fdt_error;
        if (!stub_nokaslr) {
            u8 seed[8];
            // Failing to get random bytes is tolerated and just adds no seed here; failing to
            // store the seed is an error.
            if (stub_get_random_bytes(8, seed) == EFI_SUCCESS &&
                (status = fdt_setprop(fdt, node, "kaslr-seed", seed, 8)))
                goto fdt_error;
        }
        u8 sb[4];
        put_be32(sb, (u32)secure_boot);
        if ((status = fdt_setprop(fdt, node, "ovrel,uefi-secure-boot", sb, 4)))
            goto fdt_error;
    }
    // Packing drops the unused room, so the total size passed to the kernel covers just the real
    // tree. The later in-place updates need no spare space.
    if ((status = fdt_pack(fdt)))
        goto fdt_error;
    return EFI_SUCCESS;

fdt_error:
    stub_err("Unable to construct new device tree.\n");
    return EFI_LOAD_ERROR;
}

// Does not return on success. Failures come back as a status after the buffers obtained here have
// been released.
efi_status_t stub_boot_kernel(efi_handle_t handle, efi_loaded_image_t *image, unsigned long image_addr,
                              char *cmdline)
{
    efi_status_t status;
    exit_record rec = {};
    unsigned long fdt_addr = 0, fdt_size = 0, new_fdt = 0;
    const void *orig = nullptr;
    unsigned long orig_size = 0;
    int secure_boot = stub_get_secureboot();

    if (!stub_novamap) {
        unsigned long size = 0, key, desc_size;
        u32 desc_ver;
        // A size of 0 asks just for the space the map needs. The buffer is allocated this early
        // because allocating after the final read would invalidate the map key.
        status = stub_bs()->get_memory_map(&size, nullptr, &key, &desc_size, &desc_ver);
        if (status == EFI_BUFFER_TOO_SMALL)
            status = stub_bs()->allocate_pool(EFI_LOADER_DATA, size, (void **)&rec.runtime_map);
        else
            status = EFI_LOAD_ERROR;
        if (status != EFI_SUCCESS) {
            stub_err("Unable to retrieve UEFI memory map.\n");
            stub_err("Failed to update FDT and exit boot services\n");
            return status;
        }
    }

    if (secure_boot == efi_secureboot_mode_disabled) {
        // The option length is in bytes: four UTF-16 characters of two bytes make 8. EFI_NOT_READY
        // is not fatal and leaves fdt_addr at 0, so the firmware's tree is tried next.
        status = stub_load_cmdline_files(image, (const efi_char16_t *)u"dtb=", 8, ULONG_MAX, ULONG_MAX, &fdt_addr, &fdt_size);
        if (status != EFI_SUCCESS && status != EFI_NOT_READY) {
            stub_err("Failed to load device tree!\n");
            goto fail;
        }
    } else if (stub_strstr(cmdline, "dtb=")) {
        stub_err("Ignoring DTB from command line.\n");
    }

    if (fdt_addr) {
        stub_info("Using DTB from command line\n");
        orig = (const void *)fdt_addr;
        orig_size = fdt_size;
    } else {
        efi_guid_t dt_guid = EFI_DEVICE_TREE_GUID;
        const void *fw = stub_get_config_table(dt_guid);
        // A bad firmware tree is dropped in favour of an empty one, whereas a bad tree from the
        // command line makes update_fdt fail and stops the boot.
        if (fw && !fdt_header_ok(fw)) {
            stub_err("Invalid header detected on UEFI supplied FDT, ignoring ...\n");
            fw = nullptr;
        }
        if (fw) {
            stub_info("Using DTB from configuration table\n");
            orig = fw;
            orig_size = fdt_totalsize(fw);
        } else {
            stub_info("Generating empty DTB\n");
        }
    }

    stub_info("Exiting boot services...\n");
    status = stub_allocate_pages(STUB_FDT_MAX_SIZE, &new_fdt, STUB_ALLOC_LIMIT);
    if (status != EFI_SUCCESS) {
        stub_err("Unable to allocate memory for new device tree.\n");
        goto fail;
    }
    status = update_fdt(orig, orig_size, (void *)new_fdt, cmdline, secure_boot);
    if (status != EFI_SUCCESS) {
        stub_free(STUB_FDT_MAX_SIZE, new_fdt);
        goto fail;
    }

    rec.new_fdt = (void *)new_fdt;
    status = stub_exit_boot_services(handle, &rec);
    if (status != EFI_SUCCESS) {
        stub_err("Exit boot services failed.\n");
        stub_free(STUB_FDT_MAX_SIZE, new_fdt);
        goto fail;
    }

    // boot services are gone: nothing may fail from here on
    if (!stub_novamap) {
        // The firmware takes the array length in bytes, so 5 entries of 48 bytes are passed as
        // 240.
        efi_status_t vs = stub_rt()->set_virtual_address_map(
            rec.runtime_entry_count * rec.map->desc_size, rec.map->desc_size, rec.map->desc_ver,
            rec.runtime_map);
        if (vs != EFI_SUCCESS) {
            unsigned long n = rec.map->desc_size ? rec.map->map_size / rec.map->desc_size : 0;
            for (unsigned long i = 0; i < n; i++) {
                efi_memory_desc_t *md = md_at(rec.map, i);
                // With no virtual map in force, the laid-out addresses are wrong. The value ~0
                // matches no address in efi_to_phys, which then returns firmware pointers
                // unchanged.
                if (md->attribute & EFI_MEMORY_RUNTIME)
                    md->virt_addr = ~0UL;
            }
        }
    }
    stub_enter_kernel(image_addr, new_fdt, fdt_totalsize((const void *)new_fdt));

fail:
    stub_free(fdt_size, fdt_addr);
    if (!stub_novamap)
        stub_bs()->free_pool(rec.runtime_map);
    stub_err("Failed to update FDT and exit boot services\n");
    return EFI_LOAD_ERROR;
}
