// Host tests of user-namespace id maps: the text parser and its refusals,
// line and extent limits, and lookups (inline extents searched linearly,
// up to 340 sorted ones by binary search) against a plain linear oracle.
#include <ovrel/user_namespace.h>
#include <ovrel/errno.h>
#include <host/support.h>
#include <random>
#include <string>

namespace {
int parse(const std::string &text, uid_gid_map *map) { return uid_gid_map_parse(text.data(), text.size(), map); }

std::vector<uid_gid_extent> extents_of(const uid_gid_map &map)
{
    std::vector<uid_gid_extent> v;
    for (u32 i = 0; i < map.nr_extents; i++)
        v.push_back(*uid_gid_map_extent(&map, i));
    return v;
}

// The oracle: a linear search over the extents, in either direction.
u32 linear_lookup(const std::vector<uid_gid_extent> &ext, u32 id, bool up)
{
    for (const auto &e : ext) {
        u32 from = up ? e.lower_first : e.first, to = up ? e.first : e.lower_first;
        if (id >= from && id - from < e.count)
            return to + (id - from);
    }
    return (u32)-1;
}
} // namespace

TEST(IdMapParse, AcceptsAndRefuses)
{
    struct row {
        const char *text;
        int result;
        u32 extents;
    } table[] = {
        {"0 1000 1", 0, 1},
        {"0 1000 1\n", 0, 1},
        {"  0\t1000   1  \n", 0, 1},
        {"0 1000 10\n100 2000 10\n", 0, 2},
        {"0 1000 4294967295", -EINVAL, 0},   // the lower range wraps
        {"0 0 4294967295", 0, 1},            // the initial namespace's map
        {"0 1000", -EINVAL, 0},              // two numbers
        {"0 1000 1 7", -EINVAL, 0},          // a fourth word
        {"0 1000 1x", -EINVAL, 0},
        {"0,1000 1", -EINVAL, 0},
        {"", -EINVAL, 0},                    // no extent at all
        {"\n", -EINVAL, 0},
        {"0 1000 1\n\n", -EINVAL, 0},        // an empty line after the final newline
        {"0 1000 10\n5 2000 10", -EINVAL, 0}, // inside ranges overlap
        {"0 1000 10\n20 1005 10", -EINVAL, 0}, // outside ranges overlap
        {"4294967295 0 1", -EINVAL, 0},
        {"0 4294967295 1", -EINVAL, 0},
        {"0 1000 0", -EINVAL, 0},            // count 0
        {"4294967294 0 2", -EINVAL, 0},      // wraps around
        {"4294967296 0 1", -EINVAL, 0},      // does not fit 32 bits
        {"-1 0 1", -EINVAL, 0},
    };
    for (const auto &r : table) {
        uid_gid_map map;
        EXPECT_EQ(parse(r.text, &map), r.result) << r.text;
        EXPECT_EQ(map.nr_extents, r.extents) << r.text;
        uid_gid_map_free(&map);
    }
}

TEST(IdMapParse, ExtentLimit)
{
    std::string text;
    for (int i = 0; i < UID_GID_MAP_MAX_EXTENTS; i++)
        text += std::to_string(i * 10) + " " + std::to_string(100000 + i * 10) + " 10\n";
    uid_gid_map map;
    ASSERT_EQ(parse(text, &map), 0);
    EXPECT_EQ(map.nr_extents, 340U);
    uid_gid_map_free(&map);
    text += "999999 999999 1\n"; // the 341st line
    EXPECT_EQ(parse(text, &map), -EINVAL);
    EXPECT_EQ(map.nr_extents, 0U);
}

TEST(IdMapLookup, InlineExtentsInWrittenOrder)
{
    uid_gid_map map;
    ASSERT_EQ(parse("100 5000 10\n0 1000 1\n", &map), 0);
    ASSERT_EQ(uid_gid_map_sort(&map), 0); // nothing to sort inline
    EXPECT_EQ(uid_gid_map_extent(&map, 0)->first, 100U);
    EXPECT_EQ(map_id_down(&map, 0), 1000U);
    EXPECT_EQ(map_id_down(&map, 105), 5005U);
    EXPECT_EQ(map_id_down(&map, 1), (u32)-1);
    EXPECT_EQ(map_id_up(&map, 5009), 109U);
    EXPECT_EQ(map_id_up(&map, 5010), (u32)-1);
    // a range must lie inside one extent
    EXPECT_EQ(map_id_range_down(&map, 100, 10), 5000U);
    EXPECT_EQ(map_id_range_down(&map, 101, 10), (u32)-1);
    char line[64];
    EXPECT_EQ(uid_gid_map_format(line, sizeof(line), uid_gid_map_extent(&map, 1), 1000), 33);
    EXPECT_STREQ(line, "         0       1000          1\n");
    uid_gid_map_free(&map);
}

TEST(IdMapLookup, SortedSearchMatchesLinear)
{
    // 340 extents of random sizes with gaps, whose outside ranges run in
    // another order than the inside ones, written in shuffled order
    std::mt19937 rng(11);
    std::vector<uid_gid_extent> ext;
    u32 first = 3;
    for (int i = 0; i < UID_GID_MAP_MAX_EXTENTS; i++) {
        u32 count = 1 + rng() % 50;
        ext.push_back({first, 0, count});
        first += count + rng() % 5;
    }
    std::vector<u32> slots(ext.size());
    for (size_t i = 0; i < slots.size(); i++)
        slots[i] = 1000000 + (u32)i * 64; // room for the largest count
    std::shuffle(slots.begin(), slots.end(), rng);
    for (size_t i = 0; i < ext.size(); i++)
        ext[i].lower_first = slots[i];
    std::shuffle(ext.begin(), ext.end(), rng);
    std::string text;
    for (const auto &e : ext)
        text += std::to_string(e.first) + " " + std::to_string(e.lower_first) + " " + std::to_string(e.count) + "\n";
    uid_gid_map map;
    ASSERT_EQ(parse(text, &map), 0);
    ASSERT_EQ(uid_gid_map_sort(&map), 0);
    auto sorted = extents_of(map);
    for (size_t i = 1; i < sorted.size(); i++)
        ASSERT_LT(sorted[i - 1].first, sorted[i].first);
    for (u32 id = 0; id < first + 10; id++)
        ASSERT_EQ(map_id_down(&map, id), linear_lookup(ext, id, false)) << id;
    for (u32 id = 999990; id < 1000000 + 341 * 64; id++)
        ASSERT_EQ(map_id_up(&map, id), linear_lookup(ext, id, true)) << id;
    // ranges: inside one extent or not at all
    for (const auto &e : ext) {
        EXPECT_EQ(map_id_range_down(&map, e.first, e.count), e.lower_first);
        EXPECT_EQ(map_id_range_down(&map, e.first, e.count + 1), (u32)-1);
    }
    uid_gid_map_free(&map);
}
