// Data the stub gathers for the kernel: the initial RAM disk (from the
// loader's initrd media device path or "initrd=" files), files named on the
// command line, TPM measurements and event log, the random seed and the
// memory-overwrite request.
#include "efistub.h"

#define U16(s) ((const efi_char16_t *)u##s)

// The vendor media device path on which a loader offers the initial RAM disk.
struct initrd_dev_path {
    // The nodes must lie end to end as the firmware reads them, hence the packing: a 4-byte vendor
    // header, a 16-byte GUID and a 4-byte end node.
    efi_device_path_t vendor;
    efi_guid_t guid;
    efi_device_path_t end;
} __attribute__((packed));
static_assert(sizeof(initrd_dev_path) == 24);

// Tries the loader's device path first and turns to "initrd=" files when the lookup gives
// EFI_NOT_FOUND. On success the pages stay allocated, and a configuration table records their
// address and size. Having no initrd also returns EFI_SUCCESS but leaves *out untouched, so a
// caller must preset it to tell the two apart.
efi_status_t stub_load_initrd(efi_loaded_image_t *image, unsigned long soft_limit, unsigned long hard_limit,
                              const ovrel_efi_initrd **out)
{
    if (stub_noinitrd)
        return EFI_SUCCESS;
    initrd_dev_path dp = {{4, 3, 20}, OVREL_EFI_INITRD_MEDIA_GUID, {0x7f, 0xff, 4}};
    efi_device_path_t *path = &dp.vendor;
    efi_handle_t handle;
    efi_guid_t lf2_guid = EFI_LOAD_FILE2_PROTOCOL_GUID;
    efi_load_file2_protocol_t *lf2;
    unsigned long base = 0, size = 0;
    efi_status_t status = stub_bs()->locate_device_path(&lf2_guid, &path, &handle);
    if (status == EFI_SUCCESS)
        status = stub_bs()->handle_protocol(handle, &lf2_guid, (void **)&lf2);
    if (status == EFI_SUCCESS) {
        // the path that remains after the located handle's part: the end node
        status = lf2->load_file(lf2, path, 0, &size, nullptr);
        // A call with no buffer and size 0 has to fail as too small while storing the needed size.
        // Another result, even success, gives no size to allocate, so it counts as a load error.
        if (status != EFI_BUFFER_TOO_SMALL) {
            status = EFI_LOAD_ERROR;
            goto failed;
        }
        status = stub_allocate_pages(size, &base, hard_limit);
        if (status != EFI_SUCCESS)
            goto failed;
        status = lf2->load_file(lf2, path, 0, &size, (void *)base);
        if (status != EFI_SUCCESS) {
            stub_free(size, base);
            status = EFI_LOAD_ERROR;
            goto failed;
        }
        stub_info("Loaded initrd from OVREL_EFI_INITRD_MEDIA_GUID device path\n");
        // The hash covers the loaded bytes, so measuring follows loading. A failed measurement
        // does not stop the initrd from being handed over.
        if (size && stub_measure_tagged_event(base, size, 0) == EFI_SUCCESS)
            stub_info("Measured initrd data into PCR 9\n");
    } else if (status == EFI_NOT_FOUND) {
        // 14 is the length of "initrd=" in bytes: 7 units of 2 bytes, without the terminator.
        status = stub_load_cmdline_files(image, U16("initrd="), 14, soft_limit, hard_limit, &base, &size);
        // EFI_NOT_READY means that no file data was loaded, and EFI_UNSUPPORTED covers a boot
        // device without a file system. An initrd is optional, so boot goes on in both cases.
        if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY)
            return EFI_SUCCESS;
        if (status != EFI_SUCCESS)
            goto failed;
        stub_info("Loaded initrd from command line option\n");
    } else {
        goto failed;
    }
    {
        // The inner block keeps these variables out of scope at the failed label: C++ forbids the
        // earlier gotos to jump past the initialisation of guid into its scope.
        ovrel_efi_initrd *tbl;
        efi_guid_t guid = OVREL_EFI_INITRD_MEDIA_GUID;
        status = stub_bs()->allocate_pool(EFI_LOADER_DATA, sizeof(*tbl), (void **)&tbl);
        if (status != EFI_SUCCESS) {
            stub_free(size, base);
            goto failed;
        }
        tbl->base = base;
        tbl->size = size;
        status = stub_bs()->install_configuration_table(&guid, tbl);
        if (status != EFI_SUCCESS) {
            stub_bs()->free_pool(tbl);
            stub_free(size, base);
            goto failed;
        }
        if (out)
            *out = tbl;
    }
    return EFI_SUCCESS;

failed:
    stub_err("Failed to load initrd: 0x%lx\n", status);
    return status;
}

// Loads the named files one after another into a single buffer, without gaps, growing it as
// needed. Files of 5000 and 3000 bytes end up at offsets 0 and 5000, with *load_size 8000. optlen
// counts bytes, not units. The outputs are written on EFI_SUCCESS and on EFI_NOT_READY, where the
// size is 0, but not on other errors.
efi_status_t stub_load_cmdline_files(efi_loaded_image_t *image, const efi_char16_t *option, int optlen,
                                     unsigned long soft_limit, unsigned long hard_limit,
                                     unsigned long *load_addr, unsigned long *load_size)
{
    if (!load_addr || !load_size)
        return EFI_INVALID_PARAMETER;
    const efi_char16_t *cmdline = (const efi_char16_t *)image->load_options;
    long units = cmdline ? image->load_options_size / 2 : 0;
    int optunits = optlen / 2;
    efi_file_protocol_t *volume = nullptr;
    // alloc_size: bytes of files loaded so far; buf_size: what the buffer
    // was allocated for, which runs ahead of alloc_size while a file is read
    unsigned long alloc_addr = 0, alloc_size = 0, buf_size = 0;
    efi_status_t status = EFI_SUCCESS;
    long pos = 0;

    for (;;) {
        // the next occurrence of the option, followed by at least one unit
        long found = -1;
        for (long i = pos; i + optunits < units; i++) {
            bool eq = true;
            for (int j = 0; j < optunits && eq; j++)
                eq = cmdline[i + j] == option[j];
            if (eq) {
                found = i;
                break;
            }
        }
        if (found < 0)
            break;
        long p = found + optunits;
        // Leading separators are dropped and later slashes become the backslashes that firmware
        // file names use: "initrd=/boot/a.img" opens "boot\a.img".
        while (p < units && (cmdline[p] == '/' || cmdline[p] == '\\'))
            p++;
        efi_char16_t name[256];
        int n = 0;
        while (p < units && n < 255 && cmdline[p] && cmdline[p] != ' ' && cmdline[p] != '\n') {
            name[n++] = cmdline[p] == '/' ? '\\' : cmdline[p];
            p++;
        }
        name[n] = 0;
        pos = p;
        // an option with no name (at the end of the line, or before a
        // space) names no file: opening "" would open the volume's root
        // directory and read its entries as file data
        if (!n)
            continue;

        // The volume is opened for the first named file and reused for later ones. A failure here
        // can return directly because no buffer is held yet.
        if (!volume) {
            efi_guid_t fs_guid = EFI_FILE_SYSTEM_GUID;
            efi_simple_file_system_protocol_t *fs;
            status = stub_bs()->handle_protocol(image->device_handle, &fs_guid, (void **)&fs);
            if (status != EFI_SUCCESS) {
                stub_err("Failed to handle fs_proto\n");
                return status;
            }
            status = fs->open_volume(fs, &volume);
            if (status != EFI_SUCCESS) {
                stub_err("Failed to open volume\n");
                return status;
            }
        }
        efi_file_protocol_t *file;
        status = volume->open(volume, &file, name, EFI_FILE_MODE_READ, 0);
        if (status != EFI_SUCCESS) {
            stub_err("Failed to open file: %ls\n", name);
            goto err;
        }
        {
            // Room for the 80 fixed bytes of the file info and a name of 256 units: 80 + 512 =
            // 592. The alignment suits its 64-bit fields.
            alignas(8) u8 info[592];
            unsigned long info_size = sizeof(info);
            efi_guid_t info_guid = EFI_FILE_INFO_ID;
            status = file->get_info(file, &info_guid, &info_size, info);
            if (status != EFI_SUCCESS) {
                stub_err("Failed to get file info\n");
                file->close(file);
                goto err;
            }
            unsigned long fsize = *(u64 *)(info + 8);
            unsigned long new_size = alloc_size + fsize;
            if (new_size < alloc_size) {
                // a size that wraps cannot be allocated
                status = EFI_OUT_OF_RESOURCES;
                stub_err("Failed to allocate memory for files\n");
                file->close(file);
                goto err;
            }
            // A new buffer is needed only when the size rounded up to STUB_ALLOC_ALIGN grows. With
            // an alignment of 4096, for example, going from 5000 to 8000 bytes stays within 8192
            // and keeps the buffer, while 9000 bytes would need a new one.
            if (STUB_ROUND_UP(new_size, STUB_ALLOC_ALIGN) > STUB_ROUND_UP(alloc_size, STUB_ALLOC_ALIGN)) {
                unsigned long addr;
                // Preset so that the attempt at hard_limit also runs when the soft limit is not
                // below it. A soft-limit attempt that fails for another reason is not repeated.
                status = EFI_OUT_OF_RESOURCES;
                if (soft_limit < hard_limit)
                    status = stub_allocate_pages(new_size, &addr, soft_limit);
                if (status == EFI_OUT_OF_RESOURCES)
                    status = stub_allocate_pages(new_size, &addr, hard_limit);
                if (status != EFI_SUCCESS) {
                    stub_err("Failed to allocate memory for files\n");
                    file->close(file);
                    goto err;
                }
                if (alloc_addr) {
                    // Earlier files must be copied before their buffer is freed. alloc_size rounds
                    // up to the same size as that buffer's own request, so it serves for the free.
                    stub_memcpy((void *)addr, (const void *)alloc_addr, alloc_size);
                    stub_free(alloc_size, alloc_addr);
                }
                alloc_addr = addr;
                buf_size = new_size;
            }
            unsigned long rsize = fsize;
            status = file->read(file, &rsize, (void *)(alloc_addr + alloc_size));
            file->close(file);
            if (status != EFI_SUCCESS) {
                stub_err("Failed to read file\n");
                goto err;
            }
            alloc_size = new_size;
        }
    }
    if (volume)
        volume->close(volume);
    *load_addr = alloc_addr;
    *load_size = alloc_size;
    return alloc_size ? EFI_SUCCESS : EFI_NOT_READY;

err:
    if (volume)
        volume->close(volume);
    // Uses buf_size because a read can fail after the buffer has grown, when alloc_size does not
    // yet count the new file.
    stub_free(buf_size, alloc_addr);
    return status;
}

// --- TPM ---------------------------------------------------------------------

struct tcg2_tagged_event {
    u32 event_size;
    u32 header_size;
    u16 header_version;
    u32 pcr_index;
    u32 event_type;
    u32 tagged_event_id;
    u32 tagged_event_data_size;
    u8 data[];
} __attribute__((packed));
static_assert(sizeof(tcg2_tagged_event) == 26);

// Extends PCR 9 with the hash of the size bytes at addr and logs a tagged event holding a
// description, not the data. Event 0 selects the initrd text, and other values the load options.
// Without the TCG2 protocol it returns EFI_UNSUPPORTED and prints no warning.
efi_status_t stub_measure_tagged_event(unsigned long addr, unsigned long size, int event)
{
    efi_guid_t guid = EFI_TCG2_PROTOCOL_GUID;
    efi_tcg2_protocol_t *tcg2;
    if (stub_bs()->locate_protocol(&guid, nullptr, (void **)&tcg2) != EFI_SUCCESS)
        return EFI_UNSUPPORTED;
    const char *desc = event == 0 ? "Ovrel initrd" : "LOADED_IMAGE::LoadOptions";
    u32 id = event == 0 ? 0x8F3B22EC : 0x8F3B22ED;
    // The terminator is part of the event data: "Ovrel initrd" gives 12 + 1 = 13, and so an
    // event_size of 26 + 13 = 39.
    u32 dsize = (u32)stub_strlen(desc) + 1;
    tcg2_tagged_event *ev;
    efi_status_t status = stub_bs()->allocate_pool(EFI_LOADER_DATA, sizeof(*ev) + dsize, (void **)&ev);
    if (status == EFI_SUCCESS) {
        ev->event_size = 26 + dsize;
        ev->header_size = 14;
        ev->header_version = 1;
        ev->pcr_index = 9;
        ev->event_type = 6;
        ev->tagged_event_id = id;
        ev->tagged_event_data_size = dsize;
        for (u32 i = 0; i < dsize; i++)
            ev->data[i] = desc[i];
        status = tcg2->hash_log_extend_event(tcg2, 0, addr, size, ev);
        stub_bs()->free_pool(ev);
    }
    if (status != EFI_SUCCESS)
        stub_warn("Failed to measure data for event %d: 0x%lx\n", event, status);
    return status;
}

static u32 rd32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
static u16 rd16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }

// Size of one crypto-agile event, with the digest sizes taken from the Spec ID
// header at the start of the log; 0 when it cannot be computed.
static unsigned long tcg2_event_size(const u8 *ev, const u8 *spec)
{
    // the header event: pcr 0, type 3 (no action), 20-byte zero digest,
    // then its data: "Spec ID Event03", ..., algorithm count and table
    if (rd32(spec) != 0 || rd32(spec + 4) != 3)
        return 0;
    for (int i = 0; i < 20; i++)
        if (spec[8 + i])
            return 0;
    const u8 *sd = spec + 32; // after the 4-byte event size
    const char sig[] = "Spec ID Event03";
    for (int i = 0; i < 16; i++)
        if (sd[i] != (u8)sig[i])
            return 0;
    u32 nalg = rd32(sd + 24);
    const u8 *algs = sd + 28;
    u32 count = rd32(ev + 8);
    if (!nalg || count != nalg || nalg > 64)
        return 0;
    // Starts after the PCR index, event type and digest count. With digests of 20 and 32 bytes off
    // goes from 12 to 34 to 68, and 16 bytes of event data then give 68 + 4 + 16 = 88.
    unsigned long off = 12;
    for (u32 i = 0; i < count; i++) {
        u16 id = rd16(ev + off);
        u16 dsz = 0;
        bool found = false;
        for (u32 j = 0; j < nalg; j++)
            if (rd16(algs + 4 * j) == id) {
                dsz = rd16(algs + 4 * j + 2);
                found = true;
                break;
            }
        if (!found)
            return 0;
        off += 2 + dsz;
    }
    u32 data = rd32(ev + off);
    if (!data && !rd32(ev + 4))
        return 0;
    return off + 4 + data;
}

// Copies the firmware's log into a configuration table, asking for the crypto-agile format first
// and the 1.2 format second. It must run before boot services end, since it allocates and installs
// through them.
void stub_retrieve_tpm2_eventlog(void)
{
    efi_guid_t guid = EFI_TCG2_PROTOCOL_GUID;
    efi_tcg2_protocol_t *tcg2;
    if (stub_bs()->locate_protocol(&guid, nullptr, (void **)&tcg2) != EFI_SUCCESS)
        return;
    efi_physical_addr_t log = 0, last = 0;
    efi_bool_t truncated;
    int version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    efi_status_t status = tcg2->get_event_log(tcg2, version, &log, &last, &truncated);
    if (status != EFI_SUCCESS || !log) {
        version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        status = tcg2->get_event_log(tcg2, version, &log, &last, &truncated);
        if (status != EFI_SUCCESS || !log)
            return;
    }
    unsigned long size = 0;
    // last is the start of the last event, so that event's own size is added. With log 0x1000,
    // last 0x1200 and a 1.2 event carrying 20 bytes, size is 512 + 32 + 20 = 564. A null last
    // still installs a table, with an empty log.
    if (last) {
        if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2)
            size = last - log + 32 + rd32((const u8 *)last + 28);
        else
            size = last - log + tcg2_event_size((const u8 *)last, (const u8 *)log);
    }
    ovrel_efi_tpm_eventlog *tbl;
    status = stub_bs()->allocate_pool(EFI_ACPI_RECLAIM_MEMORY, 12 + size, (void **)&tbl);
    if (status != EFI_SUCCESS) {
        stub_err("Unable to allocate memory for event log\n");
        return;
    }
    u32 final_size = 0;
    if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
        efi_guid_t fguid = EFI_TCG2_FINAL_EVENTS_TABLE_GUID;
        const u8 *fin = (const u8 *)stub_get_config_table(fguid);
        if (fin) {
            u64 nr = *(const u64 *)(fin + 8);
            const u8 *ev = fin + 16;
            for (u64 i = 0; i < nr; i++) {
                // Digest sizes come from the header of the main log, as these events have no
                // header of their own. Without a size the next event cannot be found, so the sum
                // stops there.
                unsigned long s = tcg2_event_size(ev, (const u8 *)log);
                if (!s)
                    break;
                final_size += (u32)s;
                ev += s;
            }
        }
    }
    stub_memset(tbl, 0, 12 + size);
    tbl->size = (u32)size;
    tbl->final_events_preboot_size = final_size;
    tbl->version = (u8)version;
    stub_memcpy(tbl->log, (const void *)log, size);
    efi_guid_t tguid = OVREL_EFI_TPM_EVENT_LOG_GUID;
    if (stub_bs()->install_configuration_table(&tguid, tbl) != EFI_SUCCESS)
        stub_bs()->free_pool(tbl);
}

// --- random seed and memory-overwrite request ---------------------------------

void stub_random_get_seed(void)
{
    efi_guid_t rng_guid = EFI_RNG_PROTOCOL_GUID;
    efi_guid_t raw = EFI_RNG_ALGORITHM_RAW;
    efi_guid_t seed_guid = OVREL_EFI_RANDOM_SEED_TABLE_GUID;
    efi_rng_protocol_t *rng;
    if (stub_bs()->locate_protocol(&rng_guid, nullptr, (void **)&rng) != EFI_SUCCESS)
        return;
    ovrel_efi_random_seed *prev = (ovrel_efi_random_seed *)stub_get_config_table(seed_guid);
    u32 prev_size = 0;
    // A loader's seed of up to 512 bytes is carried over behind the 32 fresh ones: an old seed of
    // 32 bytes gives a new one of 64. A larger one is not merged.
    if (prev && prev->size <= 512)
        prev_size = prev->size;
    ovrel_efi_random_seed *seed;
    unsigned long alloc = sizeof(*seed) + 32 + prev_size;
    efi_status_t status = stub_bs()->allocate_pool(EFI_ACPI_RECLAIM_MEMORY, alloc, (void **)&seed);
    if (status != EFI_SUCCESS) {
        stub_warn("Failed to allocate memory for RNG seed.\n");
        goto err_warn;
    }
    status = rng->get_rng(rng, &raw, 32, seed->bits);
    // A null algorithm lets the firmware use its default when it does not offer the raw one.
    if (status == EFI_UNSUPPORTED)
        status = rng->get_rng(rng, nullptr, 32, seed->bits);
    if (status == EFI_SUCCESS) {
        seed->size = 32 + prev_size;
        if (prev_size)
            stub_memcpy(seed->bits + 32, prev->bits, prev_size);
        // Installing under the same GUID replaces the loader's entry. The old seed may be wiped
        // and freed only after this has succeeded; until then the table still points to it.
        status = stub_bs()->install_configuration_table(&seed_guid, seed);
    }
    if (status != EFI_SUCCESS) {
        // The buffer may already hold seed bytes, so it is cleared before going back to the pool.
        stub_memset(seed, 0, alloc);
        stub_bs()->free_pool(seed);
        stub_warn("Failed to obtain seed from EFI_RNG_PROTOCOL\n");
        goto err_warn;
    }
    if (prev_size) {
        stub_memset(prev->bits, 0, prev_size);
        stub_bs()->free_pool(prev);
    }
    return;

err_warn:
    if (prev)
        stub_warn("Retaining bootloader-supplied seed only");
}

// Asks the firmware to clear memory at the next restart, provided that it has the control
// variable.
void stub_enable_reset_attack_mitigation(void)
{
    efi_guid_t guid = EFI_MEMORY_OVERWRITE_REQUEST_GUID;
    unsigned long size = 0;
    u8 val = 1;
    // With size 0 and no buffer this only tests for the variable. An existing one reports a too
    // small buffer, which counts as present and leads to the write.
    efi_status_t status =
        stub_rt()->get_variable(U16("MemoryOverwriteRequestControl"), &guid, nullptr, &size, nullptr);
    if (status == EFI_NOT_FOUND)
        return;
    // 7 combines the non-volatile, boot-service and runtime attributes; the single data byte 1 is
    // the request.
    stub_rt()->set_variable(U16("MemoryOverwriteRequestControl"), &guid, 7, 1, &val);
}
