// TPM event logs handed over by the EFI stub: the log copy is kept out of
// boot memory, and so is the firmware's final-events table, whose size the
// TPM driver needs to read it later.
#define pr_fmt(fmt) fmt
#include <ovrel/efi.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/errno.h>
#include <ovrel/memblock.h>

int efi_tpm_final_log_size;

// Hand-over header: log size, final-events size at hand-over, format (u8),
// padded to 12 bytes by the stub's allocation.
#define TPM_LOG_HDR_SIZE 12
#define TCG_SPEC_ID_SIG "Spec ID Event03"
#define EV_NO_ACTION 3
// Largest digest of any TPM 2.0 algorithm (SHA-512).
#define TPM2_MAX_DIGEST 64

static u16 get_le16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
static u32 get_le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

// TPM 1.2 event: pcr (4), type (4), SHA-1 digest (20), event size (4), data.
// Spec ID data: signature (16), platform class (4), version (4: minor,
// major, errata, uintn size), algorithm count (4), then {id, size} pairs.
bool efi_tpm2_parse_spec_id(const u8 *p, size_t avail, efi_tpm2_spec_algs *out)
{
    const size_t hdr = 32, fixed = 16 + 4 + 4 + 4;
    if (avail < hdr + fixed)
        return false;
    if (get_le32(p) != 0 || get_le32(p + 4) != EV_NO_ACTION)
        return false;
    for (int i = 0; i < 20; i++)
        if (p[8 + i])
            return false;
    u32 event_size = get_le32(p + 28);
    const u8 *ev = p + hdr;
    if (event_size < fixed || event_size > avail - hdr)
        return false;
    if (memcmp(ev, TCG_SPEC_ID_SIG, sizeof(TCG_SPEC_ID_SIG)))
        return false;
    u32 count = get_le32(ev + 24);
    if (!count || count > EFI_TPM2_MAX_ALGS || fixed + (size_t)count * 4 > event_size)
        return false;
    out->count = count;
    for (u32 i = 0; i < count; i++) {
        out->alg_id[i] = get_le16(ev + fixed + i * 4);
        out->digest_size[i] = get_le16(ev + fixed + i * 4 + 2);
    }
    return true;
}

size_t efi_tpm2_event_header_max(const efi_tpm2_spec_algs *algs)
{
    return 12 + (size_t)algs->count * (2 + TPM2_MAX_DIGEST) + 4;
}

// Crypto-agile event: pcr (4), type (4), digest count (4), per digest the
// algorithm id (2) and the digest, event size (4), data.
size_t efi_tpm2_event_header_size(const u8 *p, size_t avail, const efi_tpm2_spec_algs *algs)
{
    if (avail < 12)
        return 0;
    u32 type = get_le32(p + 4);
    u32 count = get_le32(p + 8);
    if (count != algs->count)
        return 0;
    size_t off = 12;
    for (u32 i = 0; i < count; i++) {
        if (avail < off + 2)
            return 0;
        u16 id = get_le16(p + off);
        u32 j = 0;
        while (j < algs->count && algs->alg_id[j] != id)
            j++;
        if (j == algs->count)
            return 0; // an algorithm the log never announced
        off += 2 + algs->digest_size[j];
    }
    if (avail < off + 4)
        return 0;
    if (get_le32(p + off) == 0 && type == 0)
        return 0;
    return off + 4;
}

// The Spec ID event at the start of the main log, read through early mappings.
static bool efi_tpm_read_spec_id(u64 log_phys, u32 log_size, efi_tpm2_spec_algs *algs)
{
    if (log_size < 32)
        return false;
    const u8 *p = (const u8 *)efi_early_memremap(log_phys, 32);
    if (!p)
        return false;
    u32 event_size = get_le32(p + 28);
    efi_early_memunmap((void *)p, 32);
    if (event_size > log_size - 32)
        return false;
    p = (const u8 *)efi_early_memremap(log_phys, 32 + event_size);
    if (!p)
        return false;
    bool ok = efi_tpm2_parse_spec_id(p, 32 + event_size, algs);
    efi_early_memunmap((void *)p, 32 + event_size);
    return ok;
}

// Bytes taken by `nr` crypto-agile events at `phys`, or -1 when one of them
// is invalid (or the total does not fit the result).
static long efi_tpm2_events_size(u64 phys, u64 nr, const efi_tpm2_spec_algs *algs)
{
    size_t window = efi_tpm2_event_header_max(algs);
    u64 total = 0;
    for (u64 i = 0; i < nr; i++) {
        const u8 *p = (const u8 *)efi_early_memremap(phys + total, window);
        if (!p)
            return -1;
        size_t hdr = efi_tpm2_event_header_size(p, window, algs);
        u32 data = hdr ? get_le32(p + hdr - 4) : 0;
        efi_early_memunmap((void *)p, window);
        if (!hdr)
            return -1;
        total += hdr + data;
        if (total > (u64)INT_MAX)
            return -1;
    }
    return (long)total;
}

int efi_tpm_eventlog_init(void)
{
    if (efi.tpm_log == EFI_INVALID_TABLE_ADDR)
        return 0;
    auto *log_tbl = (ovrel_efi_tpm_eventlog *)efi_early_memremap(efi.tpm_log, TPM_LOG_HDR_SIZE);
    if (!log_tbl) {
        pr_err("Failed to map TPM Event Log table @ 0x%lx\n", efi.tpm_log);
        efi.tpm_log = EFI_INVALID_TABLE_ADDR;
        return -ENOMEM;
    }
    u32 log_size = log_tbl->size;
    u8 version = log_tbl->version;
    efi_early_memunmap(log_tbl, TPM_LOG_HDR_SIZE);
    memblock_reserve(efi.tpm_log, TPM_LOG_HDR_SIZE + (phys_addr_t)log_size);

    if (efi.tpm_final_log == EFI_INVALID_TABLE_ADDR) {
        pr_info("TPM Final Events table not present\n");
        return 0;
    }
    if (version != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
        pr_warn("[Firmware Bug]: TPM Final Events table invalid\n");
        return 0;
    }
    auto *final_tbl = (efi_tcg2_final_events_table *)efi_early_memremap(efi.tpm_final_log, sizeof(efi_tcg2_final_events_table));
    if (!final_tbl) {
        pr_err("Failed to map TPM Final Event Log table @ 0x%lx\n", efi.tpm_final_log);
        efi.tpm_final_log = EFI_INVALID_TABLE_ADDR;
        return -ENOMEM;
    }
    u64 nr_events = final_tbl->nr_events;
    efi_early_memunmap(final_tbl, sizeof(efi_tcg2_final_events_table));

    long size = 0;
    if (nr_events) {
        efi_tpm2_spec_algs algs;
        // the log itself starts after the 9-byte hand-over fields
        if (!efi_tpm_read_spec_id(efi.tpm_log + __builtin_offsetof(ovrel_efi_tpm_eventlog, log), log_size, &algs))
            size = -1;
        else
            size = efi_tpm2_events_size(efi.tpm_final_log + sizeof(efi_tcg2_final_events_table), nr_events,
                                        &algs);
        if (size < 0) {
            pr_err("[Firmware Bug]: Failed to parse event in TPM Final Events Log\n");
            return -EINVAL;
        }
    }
    memblock_reserve(efi.tpm_final_log, sizeof(efi_tcg2_final_events_table) + (phys_addr_t)size);
    efi_tpm_final_log_size = (int)size;
    return 0;
}
