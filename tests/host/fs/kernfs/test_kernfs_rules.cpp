// The sibling hash of kernfs names against a model of its definition, its
// reserved values, and the sibling order.
#include "../../../../fs/kernfs/kernfs_rules.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr uint64_t MUL = 0x61C8864680B583EBull;

uint32_t model_hash(const std::string &name, uint64_t ns)
{
    uint64_t h = ns;
    for (unsigned char c : name)
        h = (h + ((uint64_t)c << 4) + (c >> 4)) * 11;
    uint32_t v = (uint32_t)((h * MUL) >> 32) & 0x7fffffff;
    if (v < 2)
        v += 2;
    if (v == 0x7fffffff)
        v = 0x7ffffffe;
    return v;
}

// The tag that makes an empty name hash to `folded` before the reserved
// values are moved: MUL is odd, so it has an inverse modulo 2^64.
const void *tag_for(uint32_t folded)
{
    uint64_t inv = MUL; // Newton's iteration doubles the correct low bits
    for (int i = 0; i < 6; i++)
        inv *= 2 - MUL * inv;
    return (const void *)(uintptr_t)(inv * ((uint64_t)folded << 32));
}

TEST(KernfsRules, HashMatchesModel)
{
    const char *names[] = {"", "a", "uevent", "power", "driver_override", "\xff\x80 high bytes",
                           "a-very-long-attribute-name-with-many-characters-0123456789"};
    const uint64_t tags[] = {0, 0x1000, 0xffff000012345678ull};
    for (const char *n : names)
        for (uint64_t t : tags)
            EXPECT_EQ(kernfs_name_hash(n, (const void *)(uintptr_t)t), model_hash(n, t)) << n << " " << t;
}

TEST(KernfsRules, HashAvoidsReaddirPositions)
{
    struct { uint32_t folded, want; } cases[] = {
        {0, 2}, {1, 3}, {2, 2}, {0x7ffffffe, 0x7ffffffe}, {0x7fffffff, 0x7ffffffe},
        {0x80000000u, 2}, {0xffffffffu, 0x7ffffffe}, // bit 31 is dropped first
    };
    for (auto &c : cases)
        EXPECT_EQ(kernfs_name_hash("", tag_for(c.folded)), c.want) << std::hex << c.folded;
}

TEST(KernfsRules, SiblingOrderIsHashThenTagThenName)
{
    struct entry { unsigned hash; uintptr_t ns; std::string name; };
    std::vector<entry> v = {{5, 0, "b"}, {5, 0, "a"}, {3, 9, "z"}, {5, 1, "a"}, {0x7ffffffe, 0, ""},
                            {5, 0, "ab"}, {3, 2, "z"}};
    auto less = [](const entry &x, const entry &y) {
        return kernfs_sibling_cmp(x.hash, (const void *)x.ns, x.name.c_str(), y.hash, (const void *)y.ns,
                                  y.name.c_str()) < 0;
    };
    for (size_t i = 1; i < v.size(); i++) // insertion sort: the order under test decides alone
        for (size_t j = i; j > 0 && less(v[j], v[j - 1]); j--)
            std::swap(v[j], v[j - 1]);
    std::vector<std::string> order;
    for (auto &e : v)
        order.push_back(std::to_string(e.hash) + "/" + std::to_string(e.ns) + "/" + e.name);
    EXPECT_EQ(order, (std::vector<std::string>{"3/2/z", "3/9/z", "5/0/a", "5/0/ab", "5/0/b", "5/1/a",
                                               "2147483646/0/"}));
    EXPECT_EQ(kernfs_sibling_cmp(7, nullptr, "x", 7, nullptr, "x"), 0);
    // bytes compare unsigned: a high byte sorts after ASCII
    EXPECT_GT(kernfs_sibling_cmp(7, nullptr, "\xe0", 7, nullptr, "z"), 0);
}

} // namespace
