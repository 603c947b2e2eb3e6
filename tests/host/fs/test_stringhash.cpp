// The name hash against a byte-at-a-time model of the same definition, and
// the agreement of its three entry points.
#include <ovrel/stringhash.h>
#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace {

// The definition spelled out one byte at a time: little-endian words, mix
// per full word, the tail XORed in, then the fold.
uint32_t model_hash(const void *salt, const std::string &s)
{
    uint64_t x = 0, y = (uint64_t)(uintptr_t)salt;
    auto rol = [](uint64_t v, int k) { return (v << k) | (v >> (64 - k)); };
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w = 0;
        for (int b = 0; b < 8; b++)
            w |= (uint64_t)(unsigned char)s[i + b] << (8 * b);
        x ^= w;
        y ^= x;
        x = rol(x, 12);
        x += y;
        y = rol(y, 45);
        y *= 9;
    }
    uint64_t w = 0;
    for (size_t b = 0; i + b < s.size(); b++)
        w |= (uint64_t)(unsigned char)s[i + b] << (8 * b);
    x ^= w;
    const uint64_t G = 0x61C8864680B583EBull;
    y ^= x * G;
    y *= G;
    return (uint32_t)(y >> 32);
}

const void *const salts[] = { nullptr, (const void *)0xffff000012345678ul, (const void *)0x40 };

TEST(NameHash, MatchesModelForEveryPath)
{
    // lengths 0, 7, 8, 9, 16 and 17: empty, partial only, one exact word,
    // word plus partial, two words, two words plus partial
    for (const char *name : { "", "abcdefg", "abcdefgh", "abcdefghi", "0123456789abcdef",
                              "0123456789abcdefX", "a", "lost+found" })
        for (const void *salt : salts) {
            std::string s(name);
            SCOPED_TRACE(std::string("name '") + name + "'");
            uint32_t want = model_hash(salt, s);
            EXPECT_EQ(full_name_hash(salt, s.c_str(), (unsigned)s.size()), want);
            uint64_t hl = hashlen_string(salt, s.c_str());
            EXPECT_EQ(hashlen_hash(hl), want);
            EXPECT_EQ(hashlen_len(hl), s.size());
        }
}

TEST(NameHash, EmptyNameIsTheFoldOfTheSalt)
{
    const uint64_t G = 0x61C8864680B583EBull;
    for (const void *salt : salts)
        EXPECT_EQ(full_name_hash(salt, "", 0), (uint32_t)(((uint64_t)(uintptr_t)salt * G) >> 32));
}

TEST(NameHash, HashLenPacksLengthAboveHash)
{
    uint64_t hl = hashlen_string(nullptr, "abc");
    EXPECT_EQ(hl >> 32, 3u);
    EXPECT_EQ((uint32_t)hl, full_name_hash(nullptr, "abc", 3));
    EXPECT_EQ(hashlen_create(0x12345678u, 9u), 0x0000000912345678ull);
}

TEST(NameHash, SaltChangesTheHash)
{
    EXPECT_NE(full_name_hash(salts[0], "abc", 3), full_name_hash(salts[1], "abc", 3));
}

TEST(NameHash, ComponentStopsAtSlashOrNul)
{
    const void *salt = salts[1];
    // the component inside a longer path hashes like the bare name
    struct {
        const char *path;
        const char *component;
    } cases[] = {
        { "abc/y", "abc" },           { "abc", "abc" },
        { "abcdefgh/z", "abcdefgh" }, { "abcdefghij/k/l", "abcdefghij" },
        { "/abc", "" },               { "0123456789abcdef", "0123456789abcdef" },
        { "a/b/c", "a" },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        uint64_t hl = hash_name(salt, c.path);
        EXPECT_EQ(hashlen_len(hl), strlen(c.component));
        EXPECT_EQ(hashlen_hash(hl), full_name_hash(salt, c.component, (unsigned)strlen(c.component)));
        EXPECT_EQ(hl, hashlen_string(salt, c.component));
    }
}

TEST(NameHash, FullNameHashIgnoresBytesPastLength)
{
    // a qstr inside a path is not NUL-terminated at its end
    EXPECT_EQ(full_name_hash(salts[2], "abcXYZ", 3), full_name_hash(salts[2], "abc", 3));
    EXPECT_EQ(full_name_hash(salts[2], "abcdefghijXYZ", 10), full_name_hash(salts[2], "abcdefghij", 10));
}

} // namespace
