// The stub's entry: platform check, command line from the load options, the
// stub's own options, then placement, gathering and hand-over.
#include "efistub.h"

// Takes over from the firmware, turns the UTF-16 load options into a UTF-8 command line, sets the
// option flags from it, then places and starts the kernel. stub_efi_main fixes the order: the
// system table is stored first because console output and table lookups go through it, and options
// are parsed before placement, which reads stub_nokaslr and stub_nosoftreserve. The flags here are
// the shared state between these steps. stub_novamap gathers from three sources: the platform
// check, the efi= option and the runtime properties table.
efi_system_table_t *stub_systab;
bool stub_nokaslr, stub_noinitrd, stub_novamap, stub_nosoftreserve, stub_disable_pci_dma, stub_nochunk,
    stub_flat_vamap;
stub_gop_request stub_gop_req;

// Firmware whose SetVirtualAddressMap is known to work on these processors;
// everywhere else the runtime services keep their 1:1 addresses.
static void stub_check_platform_features(void)
{
    efi_smbios_protocol_t *smbios;
    efi_guid_t guid = EFI_SMBIOS_PROTOCOL_GUID;
    bool keep = false;
    if (stub_bs()->locate_protocol(&guid, nullptr, (void **)&smbios) == EFI_SUCCESS) {
        // Handle 0xfffe asks the SMBIOS protocol to search from the start, and type 4 selects
        // processor records, so the first processor found decides.
        u16 handle = 0xfffe;
        u8 type = 4;
        efi_smbios_record_t *rec;
        if (smbios->get_next(smbios, &handle, &type, &rec, nullptr) == EFI_SUCCESS && rec &&
            rec->length > 0x10) {
            // The length test above guarantees that offset 0x10, the highest one read in the
            // formatted area, belongs to the record.
            const u8 *r = (const u8 *)rec;
            u32 id = (u32)r[8] | (u32)r[9] << 8 | (u32)r[10] << 16 | (u32)r[11] << 24;
            // The mask drops bits 4 to 15 of the identifier, so values differing only there still
            // match.
            if ((id & 0xffff000f) == 0x0a160001 || (id & 0xffff000f) == 0x0a160002)
                keep = true;
            // the strings follow the formatted area, numbered from 1
            u8 strnum = r[0x10];
            const char *s = (const char *)r + rec->length;
            // For string number 3 this skips two strings. An empty string closes the set, so a
            // number that is too high stops there, and number 0 means no string at all.
            for (u8 n = 1; strnum && n < strnum && *s; n++)
                s += stub_strlen(s) + 1;
            if (strnum && *s &&
                (!stub_strncmp(s, "Ampere(TM) Altra(TM) Processor", 30) || !stub_strncmp(s, "eMAG", 4)))
                keep = true;
        }
    }
    // A match leaves stub_novamap untouched, so the command line or the runtime properties can
    // still set it later.
    if (keep)
        stub_warn("Working around broken SetVirtualAddressMap()\n");
    else
        stub_novamap = true;
}

// UTF-8 length of the load options, stopping at NUL or newline, with the
// last unquoted white space remembered as the safe cut point.
size_t stub_utf16_to_utf8_len(const efi_char16_t *s, size_t units, size_t *cut)
{
    size_t len = 0, safe = 0;
    bool quoted = false;
    for (size_t i = 0; i < units; i++) {
        efi_char16_t c = s[i];
        if (c == 0 || c == '\n')
            break;
        if (c == '"')
            quoted = !quoted;
        // The length is taken before the space itself is counted, so a cut drops the space too.
        // For a "b c" d the result is 7, just after the closing quote, since the inner space is
        // quoted.
        if (!quoted && c < 0x80 && stub_isspace(c))
            safe = len;
        if (c < 0x80)
            len += 1;
        else if (c < 0x800)
            len += 2;
        else if (c >= 0xd800 && c <= 0xdbff) {
            if (i + 1 == units)
                break; // a high surrogate as the very last unit counts nothing
            if (s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
                len += 4;
                i++;
            } else {
                // Three bytes is the size of U+FFFD, which the formatter prints for an unpaired
                // surrogate; both counts must agree.
                len += 3;
            }
        } else
            len += 3;
        // Stops with len above the limit, which is how the caller recognises an overlong line.
        if (len > STUB_CMDLINE_MAX - 1)
            break;
    }
    *cut = safe;
    return len;
}

// Returns a pool buffer that the caller must free, or null when the pool allocation fails. The
// size stored in out_size includes the NUL.
char *stub_convert_cmdline(efi_loaded_image_t *image, int *out_size)
{
    const efi_char16_t *options = (const efi_char16_t *)image->load_options;
    u32 bytes = options ? image->load_options_size : 0;
    // An odd trailing byte is dropped.
    size_t units = bytes / 2;
    if (bytes)
        stub_measure_tagged_event((unsigned long)options, bytes, 1);
    size_t cut = 0;
    size_t len = units ? stub_utf16_to_utf8_len(options, units, &cut) : 0;
    if (len > STUB_CMDLINE_MAX - 1) {
        // With no unquoted space before the limit the cut is 0, and the command line becomes
        // empty.
        stub_err("Command line is too long: truncated to %d bytes\n", (int)cut);
        len = cut;
    }
    char *out;
    if (stub_bs()->allocate_pool(EFI_LOADER_DATA, len + 1, (void **)&out) != EFI_SUCCESS)
        return nullptr;
    // The precision carries the measured length, so the formatter stops before a newline or the
    // cut even though the options may lack a NUL.
    if (len)
        stub_snprintf(out, len + 1, "%.*ls", (int)len, options);
    else
        out[0] = '\0';
    *out_size = (int)len + 1;
    return out;
}

// Parses a private copy, because stub_next_arg writes NULs into its input while the original still
// has to reach stub_boot_kernel whole.
efi_status_t stub_parse_options(const char *cmdline)
{
    size_t len = stub_strnlen(cmdline, STUB_CMDLINE_MAX - 1);
    char *buf;
    efi_status_t status = stub_bs()->allocate_pool(EFI_LOADER_DATA, len + 1, (void **)&buf);
    if (status != EFI_SUCCESS)
        return status;
    for (size_t i = 0; i < len; i++)
        buf[i] = cmdline[i];
    buf[len] = '\0';
    char *str = stub_skip_spaces(buf);
    while (*str) {
        char *param, *val;
        str = stub_next_arg(str, &param, &val);
        // Words after a bare "--" are not read as stub options.
        if (!val && !stub_strcmp(param, "--"))
            break;
        if (!stub_strcmp(param, "nokaslr")) {
            stub_nokaslr = true;
        } else if (!stub_strcmp(param, "quiet")) {
            stub_loglevel = 4;
        } else if (!stub_strcmp(param, "noinitrd")) {
            stub_noinitrd = true;
        } else if (!stub_strcmp(param, "efi") && val) {
            // Plain assignment lets the last efi= option decide here, while stub_novamap is ORed
            // so that the platform check's result survives.
            stub_nochunk = stub_parse_option_str(val, "nochunk");
            stub_novamap |= stub_parse_option_str(val, "novamap");
            stub_nosoftreserve = stub_parse_option_str(val, "nosoftreserve");
            if (stub_parse_option_str(val, "disable_early_pci_dma"))
                stub_disable_pci_dma = true;
            // Tested after the enabling word, so it wins when one list holds both.
            if (stub_parse_option_str(val, "no_disable_early_pci_dma"))
                stub_disable_pci_dma = false;
            if (stub_parse_option_str(val, "debug"))
                stub_loglevel = 10;
        } else if (!stub_strcmp(param, "video") && val && !stub_strncmp(val, "efifb:", 6)) {
            stub_parse_option_graphics(val + 6);
        }
    }
    stub_bs()->free_pool(buf);
    return EFI_SUCCESS;
}

// Bounds the initial RAM disk may use: nothing beyond the kernel's reach.
static unsigned long stub_initrd_hard_limit(unsigned long image_addr)
{
    // Rounds down to 1 GiB, then adds 2^47: an image at 0x48200000 gives 0x800040000000.
    return (image_addr & ~((1UL << 30) - 1)) + 0x800000000000UL;
}

extern "C" efi_status_t stub_efi_main(efi_handle_t handle, efi_system_table_t *systab)
{
    stub_systab = systab;
    if (systab->hdr.signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return EFI_INVALID_PARAMETER;

    stub_check_platform_features();

    efi_loaded_image_t *image;
    efi_guid_t li_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    efi_status_t status = stub_bs()->handle_protocol(handle, &li_guid, (void **)&image);
    if (status != EFI_SUCCESS) {
        stub_err("Failed to get loaded image protocol\n");
        return status;
    }

    int cmdline_size = 0;
    char *cmdline = stub_convert_cmdline(image, &cmdline_size);
    if (!cmdline) {
        stub_err("getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }
    // the built-in command line is empty
    status = stub_parse_options(cmdline_size > 0 ? cmdline : "");
    if (status != EFI_SUCCESS) {
        stub_err("Failed to parse options\n");
        stub_bs()->free_pool(cmdline);
        return status;
    }

    stub_info("Booting Ovrel Kernel...\n");

    efi_guid_t gop_guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
    // Asking with a zero size returns EFI_BUFFER_TOO_SMALL when handles exist and leaves the
    // needed byte count in gop_size.
    unsigned long gop_size = 0;
    if (stub_bs()->locate_handle(EFI_LOCATE_BY_PROTOCOL, &gop_guid, nullptr, &gop_size, nullptr) ==
        EFI_BUFFER_TOO_SMALL)
        stub_setup_gop(&screen_info, &gop_guid, gop_size);

    unsigned long image_addr = 0, image_size = 0, reserve_addr = 0, reserve_size = 0;
    status = stub_handle_kernel_image(&image_addr, &image_size, &reserve_addr, &reserve_size, image, handle);
    if (status != EFI_SUCCESS) {
        stub_err("Failed to relocate kernel\n");
        stub_bs()->free_pool(cmdline);
        return status;
    }

    stub_retrieve_tpm2_eventlog();
    stub_enable_reset_attack_mitigation();
    stub_load_initrd(image, ULONG_MAX, stub_initrd_hard_limit(image_addr), nullptr);
    stub_random_get_seed();

    efi_guid_t prop_guid = EFI_PROPERTIES_TABLE_GUID;
    const u8 *prop = (const u8 *)stub_get_config_table(prop_guid);
    if (prop && (prop[8] & 1))
        stub_flat_vamap = true;

    efi_guid_t rtprop_guid = EFI_RT_PROPERTIES_TABLE_GUID;
    const u8 *rtprop = (const u8 *)stub_get_config_table(rtprop_guid);
    // Without the table all 14 services count as supported. Bit 7 stands for SetVirtualAddressMap.
    u32 supported = 0x3fff;
    if (rtprop)
        supported = ((u32)rtprop[4] | (u32)rtprop[5] << 8 | (u32)rtprop[6] << 16 | (u32)rtprop[7] << 24) &
                    0x3fff;
    if (!(supported & (1U << 7)))
        stub_novamap = true;

    ovrel_efi_memreserve *rsv;
    efi_guid_t rsv_guid = OVREL_EFI_MEMRESERVE_TABLE_GUID;
    if (stub_bs()->allocate_pool(EFI_LOADER_DATA, sizeof(*rsv), (void **)&rsv) != EFI_SUCCESS) {
        stub_err("Failed to allocate memreserve entry!\n");
    } else {
        // The installed entry starts as an empty list. Failure here is logged and the boot goes
        // on.
        rsv->size = 0;
        rsv->count = 0;
        rsv->next = 0;
        if (stub_bs()->install_configuration_table(&rsv_guid, rsv) != EFI_SUCCESS)
            stub_err("Failed to install memreserve config table!\n");
    }

    status = stub_boot_kernel(handle, image, image_addr, cmdline);

    // Undoes the placement if the hand-over returns. A size of 0, as for an image left in place,
    // makes stub_free do nothing.
    stub_free(image_size, image_addr);
    stub_free(reserve_size, reserve_addr);
    stub_bs()->free_pool(cmdline);
    return status;
}
