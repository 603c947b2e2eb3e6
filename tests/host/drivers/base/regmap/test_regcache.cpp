// The register cache: the rbtree kind's block growth, the flat kind's
// limits, cache-only writes, dirty tracking and write-back, bypass, and
// defaults read back from the hardware.
#include "regmap_fixture.h"
#include "../../../../../drivers/base/regmap/internal.h"
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/seq_file.h>
#include <gtest/gtest.h>

namespace {

regmap_config regs_config(int cache_type)
{
    regmap_config cfg{};
    cfg.reg_bits = 8;
    cfg.val_bits = 8;
    cfg.reg_read = fake_regs_read;
    cfg.reg_write = fake_regs_write;
    cfg.max_register = 0xff;
    cfg.cache_type = cache_type;
    return cfg;
}

// The rbtree's block list as its debugfs file prints it.
std::string blocks(regmap *map)
{
    seq_file s{};
    s.private_data = map;
    take_seq_text();
    regcache_rbtree_show(&s, nullptr);
    std::string t = take_seq_text();
    // Drop the summary line.
    size_t end = t.rfind('\n', t.size() - 2);
    return end == std::string::npos ? std::string() : t.substr(0, end + 1);
}

TEST(RegcacheRbtree, BlocksGrowWithinOneRecordsReach)
{
    fake_regs r;
    regmap_config cfg = regs_config(REGCACHE_RBTREE);
    regmap *map = regmap_init(nullptr, nullptr, &r, &cfg);
    ASSERT_FALSE(IS_ERR(map));
    // With 8-bit values the reach is 48 registers.
    ASSERT_EQ(regmap_write(map, 0x10, 1), 0);
    ASSERT_EQ(regmap_write(map, 0x40, 2), 0); // distance 48: grows the block
    EXPECT_EQ(blocks(map), "10-40 (49)\n");
    ASSERT_EQ(regmap_write(map, 0x71, 3), 0); // distance 49: a new block
    EXPECT_EQ(blocks(map), "10-40 (49)\n71-71 (1)\n");

    // Growing downwards keeps every value at its register.
    ASSERT_EQ(regmap_write(map, 0x05, 4), 0);
    unsigned int v;
    EXPECT_EQ(regcache_read(map, 0x10, &v), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(regcache_read(map, 0x40, &v), 0);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(regcache_read(map, 0x05, &v), 0);
    EXPECT_EQ(v, 4u);
    EXPECT_EQ(regcache_read(map, 0x11, &v), -ENOENT); // inside a block, never written

    // Dropping forgets the registers; reads go to the device again.
    EXPECT_EQ(regcache_drop_region(map, 0x10, 0x10), 0);
    r.regs[0x10] = 0x99;
    EXPECT_EQ(regmap_read(map, 0x10, &v), 0);
    EXPECT_EQ(v, 0x99u);
    regmap_exit(map);
}

TEST(RegcacheRbtree, EqualDistancesGrowTheFirstBlockMet)
{
    fake_regs r;
    regmap_config cfg = regs_config(REGCACHE_RBTREE);
    regmap *map = regmap_init(nullptr, nullptr, &r, &cfg);
    ASSERT_FALSE(IS_ERR(map));
    ASSERT_EQ(regmap_write(map, 0x20, 1), 0);
    ASSERT_EQ(regmap_write(map, 0x80, 1), 0);
    ASSERT_EQ(regmap_write(map, 0x50, 1), 0); // 0x30 from both: the root (first block) wins
    EXPECT_EQ(blocks(map), "20-50 (49)\n80-80 (1)\n");
    regmap_exit(map);
}

TEST(RegcacheFlat, LimitsOfTheFlatKind)
{
    fake_regs r;
    regmap_config cfg = regs_config(REGCACHE_FLAT);
    cfg.reg_stride = 3;
    EXPECT_EQ(PTR_ERR(regmap_init(nullptr, nullptr, &r, &cfg)), -EINVAL);
    cfg.reg_stride = 1;
    cfg.max_register = 0;
    EXPECT_EQ(PTR_ERR(regmap_init(nullptr, nullptr, &r, &cfg)), -EINVAL);
    cfg.max_register = 0x0f;
    regmap *map = regmap_init(nullptr, nullptr, &r, &cfg);
    ASSERT_FALSE(IS_ERR(map));
    EXPECT_EQ(regcache_drop_region(map, 0, 1), -EINVAL);
    unsigned int v = 7;
    EXPECT_EQ(regmap_read(map, 0x03, &v), 0); // never written: 0 from the cache
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(r.reads.empty());
    regmap_exit(map);

    cfg.cache_type = 2; // no such kind
    EXPECT_EQ(PTR_ERR(regmap_init(nullptr, nullptr, &r, &cfg)), -EINVAL);
}

TEST(Regcache, CacheOnlyDirtyAndSyncWithDefaults)
{
    static const reg_default defs[] = {{0x01, 0x11}, {0x02, 0x22}, {0x03, 0x33}};
    fake_regs r;
    regmap_config cfg = regs_config(REGCACHE_RBTREE);
    cfg.reg_defaults = defs;
    cfg.num_reg_defaults = 3;
    regmap *map = regmap_init(nullptr, nullptr, &r, &cfg);
    ASSERT_FALSE(IS_ERR(map));

    unsigned int v;
    EXPECT_EQ(regmap_read(map, 0x02, &v), 0); // from the defaults
    EXPECT_EQ(v, 0x22u);
    EXPECT_TRUE(r.reads.empty());

    // Powered down: writes collect in the cache, uncached reads fail.
    regcache_cache_only(map, true);
    regcache_mark_dirty(map);
    EXPECT_EQ(regmap_write(map, 0x01, 0x11), 0); // equal to its default
    EXPECT_EQ(regmap_write(map, 0x03, 0x3f), 0);
    EXPECT_EQ(regmap_write(map, 0x10, 0x01), 0); // no default
    EXPECT_TRUE(r.writes.empty());
    EXPECT_EQ(regmap_read(map, 0x20, &v), -EBUSY);
    EXPECT_TRUE(map->cache_dirty);

    // A region sync writes its part and leaves the map dirty.
    regcache_cache_only(map, false);
    EXPECT_EQ(regcache_sync_region(map, 0x03, 0x03), 0);
    EXPECT_EQ(r.writes, (std::vector<std::pair<unsigned, unsigned>>{{0x03, 0x3f}}));
    EXPECT_TRUE(map->cache_dirty);

    // The full sync: values equal to their defaults were not lost by the
    // reset, so only the others are written.
    regcache_mark_dirty(map);
    r.writes.clear();
    EXPECT_EQ(regcache_sync(map), 0);
    EXPECT_EQ(r.writes, (std::vector<std::pair<unsigned, unsigned>>{{0x03, 0x3f}, {0x10, 0x01}}));
    EXPECT_FALSE(map->cache_dirty);

    // Bypass: neither consulted nor updated.
    regcache_cache_bypass(map, true);
    r.regs[0x02] = 0x77;
    EXPECT_EQ(regmap_read(map, 0x02, &v), 0);
    EXPECT_EQ(v, 0x77u);
    regcache_cache_bypass(map, false);
    EXPECT_EQ(regmap_read(map, 0x02, &v), 0);
    EXPECT_EQ(v, 0x22u);
    regmap_exit(map);
}

TEST(Regcache, SyncSendsRunsAsRawWritesAndStopsOnFailure)
{
    fake_bus b;
    regmap_config cfg{};
    cfg.reg_bits = 8;
    cfg.val_bits = 8;
    cfg.max_register = 0x20;
    cfg.cache_type = REGCACHE_RBTREE;
    regmap *map = regmap_init(nullptr, &b.bus, &b, &cfg);
    ASSERT_FALSE(IS_ERR(map));
    regcache_cache_only(map, true);
    for (unsigned int reg : {0x04u, 0x05u, 0x06u, 0x08u})
        ASSERT_EQ(regmap_write(map, reg, reg + 0xa0), 0);
    EXPECT_TRUE(b.writes.empty());
    regcache_cache_only(map, false);
    EXPECT_EQ(regcache_sync(map), 0);
    EXPECT_EQ(b.dump_writes(), "04 a4 a5 a6|08 a8");

    regcache_mark_dirty(map);
    b.fail_writes = -EIO;
    EXPECT_EQ(regcache_sync(map), -EIO);
    EXPECT_TRUE(map->cache_dirty); // the next sync tries again
    regmap_exit(map);
}

TEST(Regcache, DefaultsReadBackFromTheHardware)
{
    fake_bus b;
    b.answer = {0x5a};
    regmap_config cfg{};
    cfg.reg_bits = 8;
    cfg.val_bits = 8;
    cfg.cache_type = REGCACHE_FLAT;
    cfg.num_reg_defaults_raw = 4;
    regmap *map = regmap_init(nullptr, &b.bus, &b, &cfg);
    ASSERT_FALSE(IS_ERR(map));
    EXPECT_EQ(regmap_get_max_register(map), 3);
    EXPECT_EQ(b.reads.size(), 1u); // one raw read of the whole image
    b.reads.clear();
    unsigned int v;
    EXPECT_EQ(regmap_read(map, 2, &v), 0);
    EXPECT_EQ(v, 0x5au);
    EXPECT_TRUE(b.reads.empty());
    regmap_exit(map);

    // A map without a cache but with defaults works uncached.
    cfg.cache_type = REGCACHE_NONE;
    map = regmap_init(nullptr, &b.bus, &b, &cfg);
    ASSERT_FALSE(IS_ERR(map));
    EXPECT_TRUE(map->cache_bypass);
    regmap_exit(map);
}

} // namespace
