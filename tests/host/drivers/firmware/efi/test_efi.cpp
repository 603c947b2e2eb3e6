// Configuration tables: recognition, the boot loader's seed, the persistent
// reservation list, the RAM disk and runtime properties, and the TPM logs.
#include "efi_fixture.h"
#include <ovrel/initrd.h>

using namespace efi_test;

namespace {

// Entries hold physical addresses of buffers that belong to the tests, so a buffer has to stay
// alive until the last parse() that sees its entry.
std::vector<efi_config_table_t> tables;
void add_table(const efi_guid_t &g, const void *p) { tables.push_back({g, phys(p)}); }

class Tables : public EfiTest {
protected:
    void SetUp() override
    {
        EfiTest::SetUp();
        // The vector is global and outlives a test. Without this, an entry left by an earlier test
        // or loop round would point at a buffer that is gone.
        tables.clear();
    }
    // The null third argument means no architecture rows. The test that needs such rows calls the
    // parser itself.
    int parse() { return efi_config_parse_tables(tables.data(), (int)tables.size(), nullptr); }
};

TEST_F(Tables, RecognisedTablesAreRecordedAndLogged)
{
    static const efi_guid_t vendor = EFI_GUID(0x12345678, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    tables.push_back({SMBIOS3_TABLE_GUID, 0x7fed0000});
    tables.push_back({vendor, 0x1000});
    tables.push_back({ACPI_20_TABLE_GUID, 0x7f000000});
    tables.push_back({ACPI_20_TABLE_GUID, 0x7f100000}); // a second one wins
    // Starts at the "not found" marker, so the later check for 0x1000 can pass only if the parser
    // stored the value.
    unsigned long arch = EFI_INVALID_TABLE_ADDR;
    // The empty row ends the list; the parser is given no row count.
    const efi_config_table_type_t arch_rows[] = {{vendor, &arch, ""}, {}};
    ASSERT_EQ(efi_config_parse_tables(tables.data(), (int)tables.size(), arch_rows), 0);
    EXPECT_EQ(efi.smbios3, 0x7fed0000u);
    EXPECT_EQ(efi.acpi20, 0x7f100000u);
    EXPECT_EQ(efi.acpi, EFI_INVALID_TABLE_ADDR);
    EXPECT_EQ(arch, 0x1000u); // a row without a label is stored silently
    EXPECT_TRUE(efi_enabled(EFI_CONFIG_TABLES));
    // Both ACPI 2.0 entries are printed in table order although the second overwrites the first,
    // and the vendor entry leaves no trace.
    EXPECT_EQ(host_log_take(), "efi: SMBIOS 3.0=0x7fed0000 ACPI 2.0=0x7f000000 ACPI 2.0=0x7f100000 \n");
}

// The seed table: size, then bytes; seeds are fed at most 1024 bytes and
// wiped, bytes beyond the limit are left alone.
std::vector<unsigned char> seed_table(u32 size, size_t stored)
{
    // size is what the header claims and stored is what the buffer holds. They are separate so
    // that a test can claim more than there is.
    std::vector<unsigned char> t(4 + stored);
    memcpy(t.data(), &size, 4);
    for (size_t i = 0; i < stored; i++)
        t[4 + i] = (unsigned char)(i * 7 + 1);
    return t;
}

TEST_F(Tables, RandomSeedIsFedThenWiped)
{
    struct {
        u32 size;
        size_t fed;
    } cases[] = {{32, 32}, {4000, 1024}, {0, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.size);
        // Runs again for each case to drop the previous round's table entry, whose buffer died
        // with that round, and the bytes fed so far.
        SetUp();
        auto t = seed_table(c.size, std::max<size_t>(c.size, 1));
        add_table(OVREL_EFI_RANDOM_SEED_TABLE_GUID, t.data());
        ASSERT_EQ(parse(), 0);
        ASSERT_EQ(fed_seed.size(), c.fed);
        for (size_t i = 0; i < c.fed; i++) {
            EXPECT_EQ(fed_seed[i], (unsigned char)(i * 7 + 1));
            EXPECT_EQ(t[4 + i], 0) << "seed byte " << i << " left in memory";
        }
        // For the 4000-byte seed this is byte 1024, where 1024 * 7 + 1 = 7169 has the low byte 1.
        // An untouched byte therefore differs from a wiped one.
        if (c.size > c.fed)
            EXPECT_EQ(t[4 + c.fed], (unsigned char)(c.fed * 7 + 1));
        // The wipe covers the seed bytes but not the size field in front of them.
        u32 size;
        memcpy(&size, t.data(), 4);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(open_mappings, 0);
    }
}

TEST_F(Tables, SeedForTheNextKernelIsFreshAndShort)
{
    // The header claims 4000 bytes but 64 are stored, so a refresh that went by the old size would
    // run off the buffer.
    auto t = seed_table(4000, 64);
    std::vector<unsigned char> before = t;
    efi_rng_seed_table = phys(t.data());
    efi_random_seed_refresh();
    u32 size;
    memcpy(&size, t.data(), 4);
    EXPECT_EQ(size, 32u);
    EXPECT_NE(memcmp(t.data() + 4, before.data() + 4, 32), 0);
    // Offset 36 is the 4-byte size plus the 32 new seed bytes; the other 32 stored bytes must keep
    // their pattern.
    EXPECT_EQ(memcmp(t.data() + 36, before.data() + 36, 32), 0); // past the new size: untouched
    EXPECT_EQ(open_mappings, 0);

    // an empty seed stays empty
    auto empty = seed_table(0, 8);
    efi_rng_seed_table = phys(empty.data());
    efi_random_seed_refresh();
    EXPECT_EQ(empty, seed_table(0, 8));
}

// A list page as the firmware or an earlier kernel leaves it.
struct rsv_page {
    // A 16-byte header and 16 bytes per entry make 255 entries fill the page exactly: 16 + 255 *
    // 16 = 4096. The constructor does not check used against that, so callers must stay within it.
    alignas(16) unsigned char bytes[4096] = {};
    ovrel_efi_memreserve *p() { return (ovrel_efi_memreserve *)bytes; }
    rsv_page(s32 cap, std::vector<std::pair<u64, u64>> used, u64 next = 0)
    {
        // Capacity and fill count are set independently, and next is the physical address of the
        // following page, with 0 ending the list.
        p()->size = cap;
        p()->count = (u32)used.size();
        p()->next = next;
        for (size_t i = 0; i < used.size(); i++)
            p()->entry[i] = {used[i].first, used[i].second};
    }
};

TEST_F(Tables, PersistentReservationsAreKept)
{
    // Built before the first page, which needs its physical address as the link.
    auto second = std::make_unique<rsv_page>(255, std::vector<std::pair<u64, u64>>{{0x60000000, 0x3000}});
    auto first = std::make_unique<rsv_page>(
        2, std::vector<std::pair<u64, u64>>{{0x50000000, 0x1000}, {0x50100000, 0x2000}}, phys(second->bytes));
    ovrel_efi_memreserve_root root = {0, phys(first->bytes)};
    add_table(OVREL_EFI_MEMRESERVE_TABLE_GUID, &root);
    ASSERT_EQ(parse(), 0);
    EXPECT_EQ(open_mappings, 0);
    // List pages are reserved by capacity and not by fill. The second page uses one entry of 255
    // and still needs its full 4096 bytes, since the free entries may be filled later.
    for (auto r : std::vector<range>{{phys(&root), 16, 0},
                                     {phys(first->bytes), 16 + 2 * 16, 0},
                                     {phys(second->bytes), 16 + 255 * 16, 0},
                                     {0x50000000, 0x1000, 0},
                                     {0x50100000, 0x2000, 0},
                                     {0x60000000, 0x3000, 0}})
        EXPECT_TRUE(memblock_is_region_reserved(r.base, r.size)) << r;
    // The first page has room for two entries, so its reservation ends at 16 + 2 * 16 = 48 bytes.
    EXPECT_FALSE(memblock_is_region_reserved(phys(first->bytes) + 48, 1));
}

TEST_F(Tables, ReservationCountBeyondCapacityReadsOnlyTheCapacity)
{
    auto page = std::make_unique<rsv_page>(1, std::vector<std::pair<u64, u64>>{{0x50000000, 0x1000}});
    // Going by this count would reach 16 + 1000 * 16 = 16016 bytes, far past the 4096-byte page.
    page->p()->count = 1000; // corrupt
    ovrel_efi_memreserve_root root = {0, phys(page->bytes)};
    add_table(OVREL_EFI_MEMRESERVE_TABLE_GUID, &root);
    ASSERT_EQ(parse(), 0);
    EXPECT_TRUE(memblock_is_region_reserved(0x50000000, 0x1000));
    // 1 reserved root + 1 page + 1 entry, nothing read from past the capacity
    EXPECT_EQ(entries(memblock.reserved).size(), 3u);
}

TEST_F(Tables, RamDiskFromTheStubUnlessOneIsKnown)
{
    ovrel_efi_initrd rd = {0x48000000, 0x123456};
    add_table(OVREL_EFI_INITRD_MEDIA_GUID, &rd);
    ASSERT_EQ(parse(), 0);
    EXPECT_EQ(phys_initrd_start, 0x48000000u);
    EXPECT_EQ(phys_initrd_size, 0x123456u);

    // "initrd=" or the device tree came first
    phys_initrd_start = 0x44000000;
    // The same table entry is parsed a second time, now with both globals already set; the values
    // differ from the table's so that an overwrite would show.
    phys_initrd_size = 0x1000;
    ASSERT_EQ(parse(), 0);
    EXPECT_EQ(phys_initrd_start, 0x44000000u);
    EXPECT_EQ(phys_initrd_size, 0x1000u);
}

TEST_F(Tables, RuntimePropertiesNarrowTheSupportedServices)
{
    efi_rt_properties_table_t rt = {1, 8, 0x0030};
    add_table(EFI_RT_PROPERTIES_TABLE_GUID, &rt);
    // Starts wider than the table's 0x0030, so there are bits for the parser to take away.
    efi.runtime_supported_mask = 0x3fff;
    ASSERT_EQ(parse(), 0);
    EXPECT_EQ(efi.runtime_supported_mask, 0x0030u);
}

// --- TPM logs ------------------------------------------------------------------

void put32(std::vector<unsigned char> &v, u32 x)
{
    // Low byte first, as the TPM log stores it. Writing byte by byte also allows fields at odd
    // offsets, which occur because the log has no padding.
    for (int i = 0; i < 4; i++)
        v.push_back((unsigned char)(x >> (8 * i)));
}
void put16(std::vector<unsigned char> &v, u16 x)
{
    v.push_back((unsigned char)x);
    v.push_back((unsigned char)(x >> 8));
}

constexpr u16 SHA1 = 0x0004, SHA256 = 0x000b;

// Hand-over block: sizes and format, then a log opened by a Spec ID event
// announcing SHA-1 and SHA-256.
std::vector<unsigned char> tpm_log(u8 version, bool valid_spec_id = true)
{
    std::vector<unsigned char> ev;
    put32(ev, 0);                       // PCR
    // Another event type makes the opening event useless as a Spec ID event while every size and
    // offset stays the same.
    put32(ev, valid_spec_id ? 3 : 4);   // EV_NO_ACTION
    ev.insert(ev.end(), 20, 0);         // digest
    std::vector<unsigned char> data(16);
    // The text has 15 characters, so copying 16 bytes includes the terminating zero that belongs
    // to the signature.
    memcpy(data.data(), "Spec ID Event03", 16);
    put32(data, 0);                     // platform class
    data.insert(data.end(), {0, 2, 0, 2});
    put32(data, 2);
    put16(data, SHA1), put16(data, 20), put16(data, SHA256), put16(data, 32);
    data.push_back(0);                  // vendor info size
    // The data size can be written only once the data is complete. Here it is 37 bytes, which with
    // the 32 bytes before it makes an event of 69.
    put32(ev, (u32)data.size());
    ev.insert(ev.end(), data.begin(), data.end());

    std::vector<unsigned char> t;
    put32(t, (u32)ev.size());
    put32(t, 0);
    t.push_back(version);
    t.insert(t.end(), ev.begin(), ev.end());
    return t;
}

// One crypto-agile event; answers its size.
size_t add_event(std::vector<unsigned char> &v, u32 type, std::vector<u16> algs, u32 data_size)
{
    // An event takes 12 bytes, then 2 plus the digest size per algorithm, then 4 plus the data.
    // SHA-1 and SHA-256 with 13 data bytes give 12 + 22 + 34 + 4 + 13 = 85.
    size_t start = v.size();
    put32(v, 8);
    put32(v, type);
    put32(v, (u32)algs.size());
    for (u16 a : algs) {
        put16(v, a);
        // The event does not store digest sizes, so a parser has to know them from the Spec ID
        // event. An algorithm not announced there cannot be skipped over.
        v.insert(v.end(), a == SHA1 ? 20 : a == SHA256 ? 32 : 48, 0xcc);
    }
    put32(v, data_size);
    v.insert(v.end(), data_size, 0xdd);
    return v.size() - start;
}

std::vector<unsigned char> final_events(u64 nr)
{
    // The header is a 64-bit version and a 64-bit event count. Nothing ties nr to what is appended
    // afterwards, so the caller has to keep them in step.
    std::vector<unsigned char> v(16);
    u64 version = 1;
    memcpy(v.data(), &version, 8);
    memcpy(v.data() + 8, &nr, 8);
    return v;
}

TEST_F(Tables, TpmFinalEventsSizeIsComputed)
{
    auto log = tpm_log(2);
    auto fin = final_events(2);
    size_t size = add_event(fin, 6, {SHA1, SHA256}, 13);
    // The algorithms come in the opposite order, so digest sizes must be looked up by identifier
    // and not by position. Type 0 is accepted here because the event has data.
    size += add_event(fin, 0, {SHA256, SHA1}, 4);
    fin.resize(fin.size() + 64, 0); // firmware slack after the last event
    efi.tpm_log = phys(log.data());
    efi.tpm_final_log = phys(fin.data());
    ASSERT_EQ(efi_tpm_eventlog_init(), 0);
    // The two events take 85 + 76 = 161 bytes; the 16-byte header is not part of this figure.
    EXPECT_EQ(efi_tpm_final_log_size, (int)size);
    EXPECT_TRUE(memblock_is_region_reserved(phys(log.data()), 12 + log.size() - 9));
    EXPECT_TRUE(memblock_is_region_reserved(phys(fin.data()), 16 + size));
    EXPECT_FALSE(memblock_is_region_reserved(phys(fin.data()) + 16 + size, 1));
    EXPECT_EQ(open_mappings, 0);
}

TEST_F(Tables, TpmFinalEventsRefused)
{
    struct {
        const char *what;
        u8 version;
        bool spec_id;
        std::vector<u16> algs;
        u32 type, data;
        int ret;
        const char *log;
    } cases[] = {
        {"unknown algorithm", 2, true, {SHA1, 0x000c}, 6, 4, -EINVAL,
         "[Firmware Bug]: Failed to parse event in TPM Final Events Log\n"},
        {"digest count", 2, true, {SHA1}, 6, 4, -EINVAL,
         "[Firmware Bug]: Failed to parse event in TPM Final Events Log\n"},
        {"empty event", 2, true, {SHA1, SHA256}, 0, 0, -EINVAL,
         "[Firmware Bug]: Failed to parse event in TPM Final Events Log\n"},
        {"no Spec ID", 2, false, {SHA1, SHA256}, 6, 4, -EINVAL,
         "[Firmware Bug]: Failed to parse event in TPM Final Events Log\n"},
        {"TPM 1.2 log", 1, true, {SHA1, SHA256}, 6, 4, 0, "[Firmware Bug]: TPM Final Events table invalid\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        auto log = tpm_log(c.version, c.spec_id);
        auto fin = final_events(1);
        add_event(fin, c.type, c.algs, c.data);
        // Zero bytes after the event keep a parser that reads on past it inside the buffer.
        fin.resize(fin.size() + 200, 0);
        efi.tpm_log = phys(log.data());
        efi.tpm_final_log = phys(fin.data());
        EXPECT_EQ(efi_tpm_eventlog_init(), c.ret);
        EXPECT_EQ(host_log_take(), c.log);
        EXPECT_EQ(efi_tpm_final_log_size, 0);
        EXPECT_FALSE(memblock_is_region_reserved(phys(fin.data()), 1));
        // the main log is kept whatever the final table holds
        EXPECT_TRUE(memblock_is_region_reserved(phys(log.data()), 12));
        EXPECT_EQ(open_mappings, 0);
    }
}

TEST_F(Tables, TpmLogWithoutFinalEvents)
{
    auto log = tpm_log(2);
    tables.push_back({OVREL_EFI_TPM_EVENT_LOG_GUID, phys(log.data())});
    // Goes through the table parser instead of calling the TPM code directly, which shows that
    // parsing also sets up the log.
    ASSERT_EQ(parse(), 0);
    EXPECT_NE(host_log_take().find("TPM Final Events table not present\n"), std::string::npos);
    EXPECT_TRUE(memblock_is_region_reserved(phys(log.data()), log.size()));

    // zero final events: only the header is kept
    SetUp();
    auto fin = final_events(0);
    efi.tpm_log = phys(log.data());
    efi.tpm_final_log = phys(fin.data());
    ASSERT_EQ(efi_tpm_eventlog_init(), 0);
    EXPECT_EQ(efi_tpm_final_log_size, 0);
    EXPECT_TRUE(memblock_is_region_reserved(phys(fin.data()), 16));
}

} // namespace
