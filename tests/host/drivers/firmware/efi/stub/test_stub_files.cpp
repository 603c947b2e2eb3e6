// What else the stub gathers for the kernel: the random seed (merged with a
// loader's earlier one), the TPM event log copy and the memory-overwrite
// request.
#include "fake_fw.h"

using namespace fakefw;

namespace {

const efi_guid_t seed_guid = OVREL_EFI_RANDOM_SEED_TABLE_GUID;
const efi_guid_t log_guid = OVREL_EFI_TPM_EVENT_LOG_GUID;

// Results are read back from the configuration tables, because that is where the kernel would look
// for them.
struct Gather : Test {
    // a seed table as a loader leaves it, in pool memory
    ovrel_efi_random_seed *earlier_seed(u32 size)
    {
        ovrel_efi_random_seed *s;
        // The extra 4 bytes hold the size field that comes before the seed bytes.
        EXPECT_EQ(stub_bs()->allocate_pool(EFI_ACPI_RECLAIM_MEMORY, 4 + size, (void **)&s), EFI_SUCCESS);
        s->size = size;
        // The fill value marks the earlier seed, so a test can tell its bytes from those of the
        // RNG.
        memset(s->bits, 0xee, size);
        stub_bs()->install_configuration_table(&seed_guid, s);
        return s;
    }
    // Looks the table up anew on each call, so it follows a replacement; a pointer kept from
    // before would not.
    const ovrel_efi_random_seed *seed() { return (const ovrel_efi_random_seed *)config_table(seed_guid); }
};

TEST_F(Gather, SeedMergesAnEarlierOneUpTo512Bytes)
{
    fw->have_rng = true;
    fw->rng_value = 0x11223344;
    earlier_seed(16);
    stub_random_get_seed();
    // 32 fresh bytes plus the earlier 16 make 48. The fresh ones come first, the 32-bit RNG value
    // repeated in little-endian order: 0x44 at index 0, 0x11 at index 31, and the earlier seed
    // from index 32 on.
    ASSERT_EQ(seed()->size, 48u);
    EXPECT_EQ(seed()->bits[0], 0x44);
    EXPECT_EQ(seed()->bits[31], 0x11);
    EXPECT_EQ(seed()->bits[32], 0xee);
    EXPECT_EQ(fw->pools.size(), 1u); // the earlier block was wiped and freed

    // too large to merge: kept apart, not freed
    stop();
    start();
    fw->have_rng = true;
    ovrel_efi_random_seed *big = earlier_seed(600);
    stub_random_get_seed();
    // Only the 32 fresh bytes are published, as 600 is above the 512-byte limit for merging.
    EXPECT_EQ(seed()->size, 32u);
    EXPECT_EQ(fw->pools.count(big), 1u);
    // The last byte still holds its fill value, so the block was not wiped either.
    EXPECT_EQ(big->bits[599], 0xee);
    EXPECT_EQ(take_console(), "");
}

TEST_F(Gather, SeedFailuresKeepTheEarlierSeed)
{
    // no RNG: nothing changes
    ovrel_efi_random_seed *prev = earlier_seed(8);
    stub_random_get_seed();
    // Compares addresses: the very same block must still be published, not a copy of it.
    EXPECT_EQ(seed(), prev);

    fw->have_rng = true;
    fw->rng_status = EFI_DEVICE_ERROR;
    stub_random_get_seed();
    EXPECT_EQ(seed(), prev);
    EXPECT_EQ(prev->bits[0], 0xee);
    EXPECT_EQ(take_console(), "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n"
                              "EFI stub: WARNING: Retaining bootloader-supplied seed only");
    // The one block left is the earlier seed, so the buffer meant for the new seed was released
    // after the RNG error.
    EXPECT_EQ(fw->pools.size(), 1u);

    // The RNG error is still set, yet the message is now about memory: the buffer is allocated
    // before the RNG is asked.
    fw->fail_pool_at = 1;
    stub_random_get_seed();
    EXPECT_EQ(take_console(), "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n"
                              "EFI stub: WARNING: Retaining bootloader-supplied seed only");
}

// Appends the value byte by byte, lowest first, so the log is little-endian whatever the host is:
// 13 becomes 0d 00 00 00.
void put32(std::vector<u8> &v, u32 x)
{
    for (int i = 0; i < 4; i++)
        v.push_back((u8)(x >> (8 * i)));
}
void put16(std::vector<u8> &v, u16 x)
{
    v.push_back((u8)x);
    v.push_back((u8)(x >> 8));
}

// The header entry of a crypto-agile log: SHA-1 (20) and SHA-256 (32).
std::vector<u8> spec_id_header()
{
    std::vector<u8> v;
    put32(v, 0);
    put32(v, 3);
    v.insert(v.end(), 20, 0);
    std::vector<u8> d;
    // Fifteen characters and the terminating NUL fill the 16 bytes exactly.
    const char sig[16] = "Spec ID Event03";
    d.insert(d.end(), sig, sig + 16);
    put32(d, 0);
    d.insert(d.end(), {0, 2, 0, 2});
    // The number of algorithm pairs that follow, each an identifier and a digest length: 4 with 20
    // bytes, 0xb with 32.
    put32(d, 2);
    put16(d, 4);
    put16(d, 20);
    put16(d, 0xb);
    put16(d, 32);
    d.push_back(0);
    // The body is built apart because its length goes in front of it. Here it is 37 bytes, which
    // makes the whole entry 69.
    put32(v, (u32)d.size());
    v.insert(v.end(), d.begin(), d.end());
    return v;
}

// Builds an entry with two digests, 72 + data bytes long. The second digest has 32 bytes whatever
// second_alg says, so a reader can get past it only if the header lists that algorithm.
std::vector<u8> agile_event(u32 pcr, u16 second_alg, size_t data)
{
    std::vector<u8> v;
    put32(v, pcr);
    put32(v, 13);
    put32(v, 2);
    put16(v, 4);
    v.insert(v.end(), 20, 0xaa);
    put16(v, second_alg);
    v.insert(v.end(), 32, 0xbb);
    put32(v, (u32)data);
    v.insert(v.end(), data, 0xcc);
    return v;
}

TEST_F(Gather, CryptoAgileEventLogIsCopied)
{
    fw->have_tcg2 = true;
    fw->tpm_format = 2;
    fw->tpm_log = spec_id_header();
    size_t first = fw->tpm_log.size();
    std::vector<u8> e1 = agile_event(4, 0xb, 10), e2 = agile_event(9, 0xb, 7);
    fw->tpm_log.insert(fw->tpm_log.end(), e1.begin(), e1.end());
    // The offset where the last entry starts, 69 + 82 = 151, not the end of the log. The stub has
    // to work out that entry's length (79) itself to reach the full 230 bytes.
    fw->tpm_last = (long)fw->tpm_log.size();
    fw->tpm_log.insert(fw->tpm_log.end(), e2.begin(), e2.end());
    // one event logged after the log was read, in the final-events table
    std::vector<u8> fin(16, 0);
    // Byte 8 is the low byte of the 64-bit event count, which follows the 64-bit version.
    fin[8] = 1;
    fin.insert(fin.end(), e1.begin(), e1.end());
    const efi_guid_t fin_guid = EFI_TCG2_FINAL_EVENTS_TABLE_GUID;
    stub_bs()->install_configuration_table(&fin_guid, fin.data());

    stub_retrieve_tpm2_eventlog();
    const ovrel_efi_tpm_eventlog *t = (const ovrel_efi_tpm_eventlog *)config_table(log_guid);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->version, 2);
    ASSERT_EQ(t->size, fw->tpm_log.size());
    // Counts the 82 bytes of the event alone, without the 16-byte table header.
    EXPECT_EQ(t->final_events_preboot_size, e1.size());
    EXPECT_EQ(memcmp(t->log, fw->tpm_log.data(), t->size), 0);

    // a last entry of an algorithm the header does not list counts nothing
    stub_bs()->free_pool((void *)t);
    std::vector<u8> bad = agile_event(9, 0x12, 7);
    // Cuts the log back to the start of its last entry. tpm_last stays right because the
    // replacement begins at the same offset.
    fw->tpm_log.resize(fw->tpm_last);
    fw->tpm_log.insert(fw->tpm_log.end(), bad.begin(), bad.end());
    stub_retrieve_tpm2_eventlog();
    t = (const ovrel_efi_tpm_eventlog *)config_table(log_guid);
    // 69 + 82 = 151: the copy ends where the entry that can't be measured begins.
    EXPECT_EQ(t->size, first + e1.size());
}

TEST_F(Gather, Tpm12EventLogIsCopied)
{
    fw->have_tcg2 = true;
    fw->tpm_format = 1;
    // Two entries with 32-byte headers, the first with 5 bytes of data and the second with none.
    fw->tpm_log.assign(32 + 5 + 32, 0x11);
    // Bytes 28 to 31 of a header are the little-endian data length. Left at the fill value they
    // would claim 0x11111111 bytes.
    fw->tpm_log[28] = 5, fw->tpm_log[29] = fw->tpm_log[30] = fw->tpm_log[31] = 0;
    fw->tpm_log[37 + 28] = 0, fw->tpm_log[37 + 29] = fw->tpm_log[37 + 30] = fw->tpm_log[37 + 31] = 0;
    fw->tpm_last = 37;
    stub_retrieve_tpm2_eventlog();
    const ovrel_efi_tpm_eventlog *t = (const ovrel_efi_tpm_eventlog *)config_table(log_guid);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->version, 1);
    // The last entry starts at 37 and is 32 bytes long with no data, hence 69.
    EXPECT_EQ(t->size, 69u);
    EXPECT_EQ(t->final_events_preboot_size, 0u);
}

TEST_F(Gather, MemoryOverwriteRequestOnlyWhenTheVariableExists)
{
    stub_enable_reset_attack_mitigation();
    // Uses count() because indexing the map would create the very variable whose absence is
    // checked.
    EXPECT_EQ(fw->vars.count(u"MemoryOverwriteRequestControl"), 0u);
    fw->vars[u"MemoryOverwriteRequestControl"] = {0};
    stub_enable_reset_attack_mitigation();
    EXPECT_EQ(fw->vars[u"MemoryOverwriteRequestControl"], std::vector<u8>({1}));
}

} // namespace
