// The register-map core over a fake bus: formats and byte orders, flag
// masks, strides, access rules, update-bits, paged ranges, chunked bulk
// transfers, multi-register writes, fields and patches.
#include "regmap_fixture.h"
#include "../../../../../drivers/base/regmap/internal.h"
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <host/devres.h>
#include <gtest/gtest.h>

namespace {

// Each test creates a map, drives it through the public calls and compares the recorded traffic
// with literal values. There are two back ends: a fake bus, which records the bytes of each
// transfer, and a plain register array reached through the reg_read and reg_write callbacks. The
// bus tests create their maps through this helper, which passes the fake both as bus and as
// context, while the callback tests call regmap_init with a null bus. A config is often altered
// and reused for the next map, so earlier settings carry over unless a test changes them.
regmap *make(fake_bus &b, const regmap_config &cfg)
{
    return regmap_init(nullptr, &b.bus, &b, &cfg);
}

// A zero in either endian field leaves the order to the core, and the expected bytes show that
// this comes out as big-endian here. For rows that must fail, reg and val are unused.
struct format_case {
    int reg_bits, val_bits, pad_bits;
    int reg_endian, val_endian;
    unsigned long write_flag_mask;
    unsigned int reg, val;
    const char *bytes; // what one write puts on the bus; null: creation fails with -EINVAL
};

TEST(RegmapFormat, WriteLayoutsAndRefusedCombinations)
{
    // Register sizes that are not whole bytes are packed with the value into one big-endian
    // number. For 7/9, 0x05 << 9 is 0xa00, and OR 0x1ff gives 0x0bff. For 10/14, 0x3ff << 14 is
    // 0xffc000, and OR 0x2abc gives 0xffeabc. The row with a native register order expects a
    // little-endian host.
    const format_case cases[] = {
        {8, 8, 0, 0, 0, 0, 0x12, 0x34, "12 34"},
        {16, 16, 0, 0, 0, 0, 0x1234, 0x5678, "12 34 56 78"},
        {16, 16, 0, REGMAP_ENDIAN_LITTLE, REGMAP_ENDIAN_LITTLE, 0, 0x1234, 0x5678, "34 12 78 56"},
        {32, 32, 0, REGMAP_ENDIAN_NATIVE, REGMAP_ENDIAN_BIG, 0, 0x10, 0xaabbccdd, "10 00 00 00 aa bb cc dd"},
        {8, 24, 0, 0, 0, 0, 0x01, 0x123456, "01 12 34 56"},
        {8, 16, 8, 0, 0, 0, 0x05, 0xbeef, "05 00 be ef"},            // padding bytes stay zero
        {16, 8, 0, REGMAP_ENDIAN_LITTLE, 0, 0x80, 0x0102, 0x03, "82 01 03"}, // mask byte 0 is buffer byte 0
        {12, 20, 0, 0, 0, 0, 0xabc, 0x12345, "ab c1 23 45"},
        {7, 9, 0, 0, 0, 0, 0x05, 0x1ff, "0b ff"},
        {4, 12, 0, 0, 0, 0, 0x3, 0xabc, "3a bc"},
        {2, 6, 0, 0, 0, 0, 0x2, 0x15, "95"},
        {10, 14, 0, 0, 0, 0, 0x3ff, 0x2abc, "ff ea bc"},
        {7, 17, 0, 0, 0, 0, 0x7f, 0x1abcd, "ff ab cd"},
        {8, 24, 0, 0, REGMAP_ENDIAN_LITTLE, 0, 0, 0, nullptr}, // 24-bit values are big-endian only
        {8, 24, 0, 0, REGMAP_ENDIAN_NATIVE, 0, 0, 0, nullptr},
        {24, 8, 0, REGMAP_ENDIAN_LITTLE, 0, 0, 0, 0, nullptr},
        {12, 20, 0, REGMAP_ENDIAN_LITTLE, 0, 0, 0, 0, nullptr},  // packed forms need big order
        {12, 16, 0, 0, 0, 0, 0, 0, nullptr},
        {8, 12, 0, 0, 0, 0, 0, 0, nullptr},                      // no value formatter
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.reg_bits << "/" << c.val_bits << " pad " << c.pad_bits);
        fake_bus b;
        regmap_config cfg{};
        cfg.reg_bits = c.reg_bits;
        cfg.val_bits = c.val_bits;
        cfg.pad_bits = c.pad_bits;
        cfg.reg_format_endian = c.reg_endian;
        cfg.val_format_endian = c.val_endian;
        cfg.write_flag_mask = c.write_flag_mask;
        regmap *map = make(b, cfg);
        // A refused config yields an error pointer, not a map, so the row ends here with nothing
        // to write to or exit.
        if (!c.bytes) {
            EXPECT_EQ(PTR_ERR(map), -EINVAL);
            continue;
        }
        ASSERT_FALSE(IS_ERR(map));
        EXPECT_EQ(regmap_write(map, c.reg, c.val), 0);
        EXPECT_EQ(b.dump_writes(), c.bytes);
        regmap_exit(map);
    }
}

TEST(RegmapFormat, ReadsParseValuesAndSetTheReadMask)
{
    fake_bus b;
    regmap_config cfg{};
    cfg.reg_bits = 16;
    cfg.val_bits = 16;
    cfg.reg_format_endian = REGMAP_ENDIAN_LITTLE;
    cfg.val_format_endian = REGMAP_ENDIAN_LITTLE;
    cfg.read_flag_mask = 0x80;
    regmap *map = make(b, cfg);
    ASSERT_FALSE(IS_ERR(map));
    // The bytes the bus returns for a read, low byte first, so they must parse to 0x1234.
    b.answer = {0x34, 0x12};
    unsigned int v = 0;
    EXPECT_EQ(regmap_read(map, 0x0201, &v), 0);
    EXPECT_EQ(v, 0x1234u);
    ASSERT_EQ(b.reads.size(), 1u);
    // Little-endian order puts 0x0201 on the bus as 01 02, and the read mask is then ORed into the
    // first byte only: 0x01 | 0x80 = 0x81.
    EXPECT_EQ(b.reads[0], (std::vector<u8>{0x81, 0x02}));
    EXPECT_EQ(regmap_get_val_bytes(map), 2);
    // No max_register was configured, and that is reported as an error, not as register 0.
    EXPECT_EQ(regmap_get_max_register(map), -EINVAL);
    regmap_exit(map);

    // A packed map reads nothing from the bus: every register is unreadable.
    fake_bus p;
    regmap_config packed{};
    packed.reg_bits = 12;
    packed.val_bits = 20;
    map = make(p, packed);
    ASSERT_FALSE(IS_ERR(map));
    EXPECT_EQ(regmap_read(map, 0x10, &v), -EIO);
    EXPECT_FALSE(regmap_readable(map, 0));
    // In a packed format the value shares a byte with the register number, so there is no
    // whole-byte value size to report.
    EXPECT_EQ(regmap_get_val_bytes(map), -EINVAL);
    regmap_exit(map);
}

TEST(RegmapCore, StrideRulesAndOffsets)
{
    fake_regs r;
    regmap_config cfg{};
    cfg.reg_bits = 8;
    cfg.val_bits = 8;
    cfg.reg_read = fake_regs_read;
    cfg.reg_write = fake_regs_write;
    regmap *map = regmap_init(nullptr, nullptr, &r, &cfg);
    ASSERT_FALSE(IS_ERR(map));
    EXPECT_EQ(regmap_get_reg_stride(map), 1); // 0 means 1
    regmap_exit(map);

    cfg.reg_stride = 3;
    map = regmap_init(nullptr, nullptr, &r, &cfg);
    ASSERT_FALSE(IS_ERR(map));
    // The order is the base-2 logarithm of the stride, and -1 marks a stride that is not a power
    // of two. Stride 4 further down gives 2.
    EXPECT_EQ(map->reg_stride_order, -1);
    // Register 4 is not a multiple of the stride 3, so the write is refused. It must leave no
    // trace in r.writes, which is compared in full below.
    EXPECT_EQ(regmap_write(map, 4, 1), -EINVAL);
    const u8 vals[3] = {7, 8, 9};
    EXPECT_EQ(regmap_bulk_write(map, 3, vals, 3), 0); // no raw write: one register at a time
    // Consecutive values advance by the stride, not by one: 3 + 0*3, 3 + 1*3, 3 + 2*3.
    EXPECT_EQ(r.writes, (std::vector<std::pair<unsigned, unsigned>>{{3, 7}, {6, 8}, {9, 9}}));
    regmap_exit(map);

    cfg.reg_stride = 4;
    map = regmap_init(nullptr, nullptr, &r, &cfg);
    ASSERT_FALSE(IS_ERR(map));
    EXPECT_EQ(map->reg_stride_order, 2);
    // Index 3 times stride 4 is register 12.
    EXPECT_EQ(regmap_get_offset(map, 3), 12u);
    regmap_exit(map);
}

// Disagrees with the write table of the next test in both directions: the table refuses 0x01 and
// allows 0x02, while this does the opposite. Either register therefore shows which of the two was
// asked.
bool odd_writeable(device *, unsigned int reg) { return reg & 1; }

TEST(RegmapCore, AccessRules)
{
    static const regmap_range rd_yes[] = {regmap_reg_range(0x00, 0x0f)};
    static const regmap_range rd_no[] = {regmap_reg_range(0x08, 0x08)};
    static const regmap_access_table rd = {rd_yes, 1, rd_no, 1};
    static const regmap_range vol_yes[] = {regmap_reg_range(0x02, 0x03)};
    static const regmap_access_table vol = {vol_yes, 1, nullptr, 0};
    static const regmap_range prec_yes[] = {regmap_reg_range(0x03, 0x03)};
    static const regmap_access_table prec = {prec_yes, 1, nullptr, 0};
    static const regmap_range wr_no[] = {regmap_reg_range(0x01, 0x01)};
    // With no yes-ranges, everything outside the no-ranges is allowed, so this table refuses
    // register 0x01 alone.
    static const regmap_access_table wr = {nullptr, 0, wr_no, 1};

    fake_regs r;
    regmap_config cfg{};
    cfg.reg_bits = 8;
    cfg.val_bits = 8;
    cfg.reg_read = fake_regs_read;
    cfg.reg_write = fake_regs_write;
    cfg.max_register = 0x20;
    cfg.rd_table = &rd;
    cfg.wr_table = &wr;
    cfg.volatile_table = &vol;
    cfg.precious_table = &prec;
    cfg.cache_type = REGCACHE_FLAT;
    regmap *map = regmap_init(nullptr, nullptr, &r, &cfg);
    ASSERT_FALSE(IS_ERR(map));

    EXPECT_TRUE(regmap_readable(map, 0x00));
    EXPECT_FALSE(regmap_readable(map, 0x08)); // a no-range wins
    EXPECT_FALSE(regmap_readable(map, 0x10)); // outside the yes-ranges
    EXPECT_FALSE(regmap_writeable(map, 0x01));
    EXPECT_TRUE(regmap_writeable(map, 0x20));
    EXPECT_FALSE(regmap_writeable(map, 0x21)); // beyond max_register
    EXPECT_TRUE(regmap_volatile(map, 0x02));
    EXPECT_FALSE(regmap_volatile(map, 0x04)); // a cache: not volatile by default
    EXPECT_FALSE(regmap_volatile(map, 0x10)); // unreadable registers are never volatile
    EXPECT_TRUE(regmap_precious(map, 0x03));
    EXPECT_FALSE(regmap_precious(map, 0x08));

    unsigned int v;
    EXPECT_EQ(regmap_write(map, 0x01, 1), -EIO);
    regmap_exit(map);

    // A callback wins over the table of the same kind. Without a cache an
    // unreadable register cannot be read at all.
    cfg.writeable_reg = odd_writeable;
    cfg.cache_type = REGCACHE_NONE;
    // The tables are still set in the config, so the callback has to override wr_table, while
    // reads are still judged by rd_table.
    map = regmap_init(nullptr, nullptr, &r, &cfg);
    ASSERT_FALSE(IS_ERR(map));
    EXPECT_TRUE(regmap_writeable(map, 0x01));
    EXPECT_FALSE(regmap_writeable(map, 0x02));
    EXPECT_EQ(regmap_read(map, 0x10, &v), -EIO);
    regmap_exit(map);
}

TEST(RegmapCore, UpdateBitsWritesOnlyChangesUnlessForced)
{
    fake_regs r;
    r.regs[5] = 0x0f;
    regmap_config cfg{};
    cfg.reg_bits = 8;
    cfg.val_bits = 8;
    cfg.reg_read = fake_regs_read;
    cfg.reg_write = fake_regs_write;
    regmap *map = regmap_init(nullptr, nullptr, &r, &cfg);
    ASSERT_FALSE(IS_ERR(map));
    // Starts as true so that the false expected below must have been stored by the call.
    bool change = true;
    // The register holds 0x0f, so the bits under mask 0x03 already equal the new value and the
    // write is skipped.
    EXPECT_EQ(regmap_update_bits_base(map, 5, 0x03, 0x03, &change, false, false), 0);
    EXPECT_FALSE(change);
    EXPECT_TRUE(r.writes.empty());
    // The last argument forces the write. The value stays 0x0f, yet change is reported as true
    // because a write took place.
    EXPECT_EQ(regmap_update_bits_base(map, 5, 0x03, 0x03, &change, false, true), 0);
    EXPECT_TRUE(change);
    EXPECT_EQ(regmap_update_bits_base(map, 5, 0xf0, 0xa5, &change, false, false), 0);
    EXPECT_TRUE(change);
    // Bits outside the mask are kept and value bits outside it are ignored: (0x0f & ~0xf0) | (0xa5
    // & 0xf0) = 0x0f | 0xa0 = 0xaf.
    EXPECT_EQ(r.regs[5], 0xafu);
    EXPECT_EQ(regmap_test_bits(map, 5, 0xa0), 1);
    EXPECT_EQ(regmap_test_bits(map, 5, 0x50), 0);
    regmap_exit(map);
}

// A range of 0x100..0x1ff reached through the window 0x10..0x1f, page in
// register 0x0f.
regmap_config paged_config()
{
    // Static because the returned config points at it after this function has returned. The 0x100
    // registers behind a window of 0x10 make 16 pages, numbered 0 to 15 from range_min.
    static const regmap_range_cfg range = {
        .name = "pages", .range_min = 0x100, .range_max = 0x1ff, .selector_reg = 0x0f,
        .selector_mask = 0xff, .selector_shift = 0, .window_start = 0x10, .window_len = 0x10,
    };
    regmap_config cfg{};
    cfg.reg_bits = 8;
    cfg.val_bits = 8;
    cfg.max_register = 0x1ff;
    cfg.ranges = &range;
    cfg.num_ranges = 1;
    return cfg;
}

TEST(RegmapRanges, PagesAreSelectedAndRunsSplitAtTheWindow)
{
    fake_bus b;
    regmap_config cfg = paged_config();
    regmap *map = make(b, cfg);
    ASSERT_FALSE(IS_ERR(map));
    EXPECT_EQ(regmap_write(map, 0x123, 0x55), 0); // page 2, offset 3
    // The selector write must come before the data. 0x123 - 0x100 = 0x23, which is page 2, offset
    // 3, so the data goes to window address 0x10 + 3 = 0x13.
    EXPECT_EQ(b.dump_writes(), "0f 02|13 55");

    b.writes.clear();
    const u8 vals[4] = {1, 2, 3, 4};
    EXPECT_EQ(regmap_raw_write(map, 0x11e, vals, 4), 0); // crosses into page 2
    // 0x11e is page 1, offset 0xe, which leaves room for two values before the window ends at
    // 0x1f. The rest starts at 0x120, so it needs page 2 and begins again at window address 0x10.
    EXPECT_EQ(b.dump_writes(), "0f 01|1e 01 02|0f 02|10 03 04");
    regmap_exit(map);
}

TEST(RegmapRanges, BadRangesAreRefused)
{
    fake_bus b;
    regmap_config cfg = paged_config();
    cfg.max_register = 0x1fe;
    EXPECT_EQ(PTR_ERR(make(b, cfg)), -EINVAL); // range_max > max_register
    cfg.max_register = 0;
    EXPECT_EQ(PTR_ERR(make(b, cfg)), -EINVAL);

    // Copying through the temporary config is fine, since its ranges pointer refers to static
    // storage.
    regmap_range_cfg two[2] = {*paged_config().ranges, *paged_config().ranges};
    two[1].range_min = 0x200;
    two[1].range_max = 0x2ff;
    two[1].selector_reg = 0x105; // inside the first range
    cfg = paged_config();
    // Raised to cover the second range, so that the selector is the only thing left to refuse.
    cfg.max_register = 0x2ff;
    cfg.ranges = two;
    cfg.num_ranges = 2;
    EXPECT_EQ(PTR_ERR(make(b, cfg)), -EINVAL);
    // Moves the selector out of the first range again, so the next refusal can only come from the
    // window.
    two[1].selector_reg = 0x0e;
    two[1].window_start = 0x120; // window inside the first range
    EXPECT_EQ(PTR_ERR(make(b, cfg)), -EINVAL);
}

TEST(RegmapRanges, SelectorThroughItsOwnWindow)
{
    // The selector 0x12 lies inside the window 0x10..0x1f, and the range's
    // page 1 (0x10..0x1f) coincides with the window.
    static const regmap_range_cfg range = {
        .name = nullptr, .range_min = 0x00, .range_max = 0x3f, .selector_reg = 0x12,
        .selector_mask = 0x03, .selector_shift = 0, .window_start = 0x10, .window_len = 0x10,
    };
    fake_bus b;
    b.answer = {0x01};
    regmap_config cfg{};
    cfg.reg_bits = 8;
    cfg.val_bits = 8;
    cfg.max_register = 0x3f;
    cfg.ranges = &range;
    cfg.num_ranges = 1;
    regmap *map = make(b, cfg);
    ASSERT_FALSE(IS_ERR(map));
    EXPECT_EQ(regmap_write(map, 0x12, 0x01), 0); // the coinciding page: no selector write first
    EXPECT_EQ(b.dump_writes(), "12 01");
    b.writes.clear();
    // Reads now return page 0, so page 2 cannot be taken as already selected.
    b.answer = {0x00};
    EXPECT_EQ(regmap_write(map, 0x22, 0x02), 0); // page 2 reaches 0x12 through the window
    // 0x22 is page 2, offset 2, which lands on 0x12, the selector's own address. The first write
    // selects page 2 and the second is the data; they look alike because the value written equals
    // the page number.
    EXPECT_EQ(b.dump_writes(), "12 02|12 02");
    regmap_exit(map);
}

TEST(RegmapBulk, ReadsAreChunkedByTheRawMaximum)
{
    fake_bus b;
    b.bus.max_raw_read = 4;
    regmap_config cfg{};
    cfg.reg_bits = 8;
    cfg.val_bits = 16;
    regmap *map = make(b, cfg);
    ASSERT_FALSE(IS_ERR(map));
    b.answer = {0x12, 0x34};
    u16 vals[3] = {};
    EXPECT_EQ(regmap_bulk_read(map, 0x10, vals, 3), 0);
    // Four bytes hold two 16-bit values, so three registers take two reads, the second starting at
    // 0x10 + 2 = 0x12.
    EXPECT_EQ(b.reads, (std::vector<std::vector<u8>>{{0x10}, {0x12}}));
    // This is the first value of the second chunk, so it also shows that the chunk was stored at
    // the right place in the array.
    EXPECT_EQ(vals[2], 0x1234); // converted to processor order in place
    EXPECT_EQ(regmap_bulk_read(map, 0x10, vals, 0), -EINVAL);

    const u16 out[2] = {0xabcd, 0x0102};
    EXPECT_EQ(regmap_bulk_write(map, 0x20, out, 2), 0);
    // Each value goes out high byte first, and both fit in one transfer because the limit set
    // above applies to reads only.
    EXPECT_EQ(b.dump_writes(), "20 ab cd 01 02");
    regmap_exit(map);
}

TEST(RegmapMulti, RunsEndAtDelaysAndTheFlagMaskMarksOnlyTheFirstByte)
{
    fake_bus b;
    regmap_config cfg = paged_config();
    cfg.can_multi_write = true;
    cfg.write_flag_mask = 0x80;
    regmap *map = make(b, cfg);
    ASSERT_FALSE(IS_ERR(map));
    // The third member is the delay after a record. The 5 on the second record closes its run, so
    // the third record needs a transfer of its own.
    const reg_sequence seq[] = {{0x01, 0xa1, 0}, {0x02, 0xa2, 5}, {0x03, 0xa3, 0}};
    EXPECT_EQ(regmap_multi_reg_write(map, seq, 3), 0);
    // Register 0x02 goes out unflagged because it is not the first byte of its transfer, while
    // 0x03 starts a new one and becomes 0x83.
    EXPECT_EQ(b.dump_writes(), "81 a1 02 a2|83 a3");
    regmap_exit(map);
}

// Records in a paged range reach the bus at their window addresses, each
// page selected before its run (the first run included).
TEST(RegmapMulti, PagedRecordsGoThroughTheirWindows)
{
    fake_bus b;
    regmap_config cfg = paged_config();
    cfg.can_multi_write = true;
    regmap *map = make(b, cfg);
    ASSERT_FALSE(IS_ERR(map));
    // The first two records share page 2, at window addresses 0x13 and 0x14. 0x135 is page 3,
    // offset 5, so it forces a new run. 0x01 lies outside the range and needs no page, so it can
    // join that run.
    const reg_sequence seq[] = {{0x123, 0xa1, 0}, {0x124, 0xa2, 0}, {0x135, 0xa3, 0}, {0x01, 0xa4, 0}};
    EXPECT_EQ(regmap_multi_reg_write(map, seq, 4), 0);
    EXPECT_EQ(b.dump_writes(), "0f 02|13 a1 14 a2|0f 03|15 a3 01 a4");
    EXPECT_EQ(seq[0].reg, 0x123u); // the caller's list is not changed
    regmap_exit(map);
}

TEST(RegmapMulti, PatchesAndFields)
{
    fake_regs r;
    regmap_config cfg{};
    cfg.reg_bits = 8;
    cfg.val_bits = 8;
    cfg.reg_read = fake_regs_read;
    cfg.reg_write = fake_regs_write;
    cfg.max_register = 0xff;
    cfg.cache_type = REGCACHE_RBTREE;
    regmap *map = regmap_init(nullptr, nullptr, &r, &cfg);
    ASSERT_FALSE(IS_ERR(map));

    EXPECT_EQ(regmap_register_patch(map, nullptr, 0), 0);
    EXPECT_TRUE(r.writes.empty());
    const reg_sequence patch[] = {{0x30, 0x01, 0}};
    EXPECT_EQ(regmap_register_patch(map, patch, 1), 0);
    // The patch is written when it is registered, without waiting for a sync.
    EXPECT_EQ(r.writes.size(), 1u);
    unsigned int v;
    EXPECT_NE(regcache_read(map, 0x30, &v), 0); // patches bypass the cache

    // Bits 4 to 6 of two registers one apart: id 0 is 0x40 and id 1 is 0x41. Ids must be below
    // id_size, which is why id 2 is refused below.
    reg_field rf = {.reg = 0x40, .lsb = 4, .msb = 6, .id_size = 2, .id_offset = 1};
    regmap_field *f = regmap_field_alloc(map, rf);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(regmap_fields_update_bits_base(f, 1, 0x7, 0x5, nullptr, false, false), 0);
    // The field value is shifted up by lsb: 0x5 << 4 = 0x50. Reading the field shifts it back to
    // 5.
    EXPECT_EQ(r.regs[0x41], 0x50u);
    EXPECT_EQ(regmap_fields_read(f, 1, &v), 0);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(regmap_fields_read(f, 2, &v), -EINVAL);
    EXPECT_EQ(regmap_field_write(f, 0xf), 0); // bits beyond the field are dropped
    // 0xf << 4 is 0xf0, and the field's mask 0x70 cuts off bit 7.
    EXPECT_EQ(r.regs[0x40], 0x70u);
    regmap_field_free(f);

    // A sync after marking dirty writes the patch first.
    regcache_mark_dirty(map);
    // Drops the earlier writes so that the first entry checked below belongs to the sync.
    r.writes.clear();
    EXPECT_EQ(regcache_sync(map), 0);
    ASSERT_FALSE(r.writes.empty());
    EXPECT_EQ(r.writes[0], (std::pair<unsigned, unsigned>{0x30, 0x01}));
    regmap_exit(map);
}

TEST(RegmapCore, DevGetRegmapFindsByName)
{
    fake_regs r;
    regmap_config cfg{};
    cfg.reg_bits = 8;
    cfg.val_bits = 8;
    cfg.reg_read = fake_regs_read;
    cfg.reg_write = fake_regs_write;
    device *dev = host_device_create("regmap-dev");
    cfg.name = "first";
    regmap *a = devm_regmap_init(dev, nullptr, &r, &cfg);
    // The second map has no name. The first must still be found as "first" although the config it
    // was created from has changed.
    cfg.name = nullptr;
    regmap *b = devm_regmap_init(dev, nullptr, &r, &cfg);
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_EQ(dev_get_regmap(dev, "first"), a);
    EXPECT_EQ(dev_get_regmap(dev, "second"), nullptr);
    // A null name accepts a map whatever it is called. Two are registered, so the test does not
    // pin down which one is returned.
    EXPECT_NE(dev_get_regmap(dev, nullptr), nullptr);
    // Freeing one map removes its own lookup record only.
    cfg.name = "third";
    // Created without device management but still bound to dev, so lookup by name finds it and the
    // test has to free it itself.
    regmap *c = regmap_init(dev, nullptr, &r, &cfg);
    ASSERT_FALSE(IS_ERR(c));
    EXPECT_EQ(dev_get_regmap(dev, "third"), c);
    regmap_exit(c);
    EXPECT_EQ(dev_get_regmap(dev, "third"), nullptr);
    EXPECT_EQ(dev_get_regmap(dev, "first"), a);
    host_device_destroy(dev); // frees both managed maps
}

} // namespace
