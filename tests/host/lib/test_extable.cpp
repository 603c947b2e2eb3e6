// Exception tables: sorting keeps every entry's absolute targets although
// the entries move, and the binary search finds each instruction.
#include <ovrel/extable.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <vector>

namespace {

// Stand-ins for code: entries point into this array. The tables are static
// too, since relative fields only reach +-2 GB.
unsigned char text[4096];
exception_table_entry tables[2][512];

struct want {
    unsigned long insn, fixup;
    short type, data;
};

void set_entry(exception_table_entry *e, const want &w)
{
    e->insn = (int)((long)w.insn - (long)&e->insn);
    e->fixup = (int)((long)w.fixup - (long)&e->fixup);
    e->type = w.type;
    e->data = w.data;
}

std::vector<want> make_wants(size_t n, unsigned seed)
{
    std::vector<want> w;
    for (size_t i = 0; i < n; i++)
        w.push_back({(unsigned long)&text[i * 8], (unsigned long)&text[4000 - i * 4], (short)(2 + i % 3),
                     (short)((i * 37) & 0x3ff)});
    std::mt19937 rng(seed);
    std::shuffle(w.begin(), w.end(), rng);
    return w;
}

} // namespace

TEST(Extable, SortKeepsTargetsAndSearchFindsEveryEntry)
{
    for (size_t n : {0, 1, 2, 3, 17, 100, 400}) {
        std::vector<want> wants = make_wants(n, (unsigned)n);
        exception_table_entry *table = tables[0];
        for (size_t i = 0; i < n; i++)
            set_entry(&table[i], wants[i]);
        sort_extable(table, table + n);

        for (size_t i = 1; i < n; i++)
            EXPECT_LT(ex_to_insn(&table[i - 1]), ex_to_insn(&table[i])) << "n=" << n;
        for (const want &w : wants) {
            const exception_table_entry *e = search_extable(table, n, w.insn);
            ASSERT_NE(e, nullptr) << "n=" << n;
            EXPECT_EQ(ex_to_insn(e), w.insn);
            EXPECT_EQ(ex_to_fixup(e), w.fixup);
            EXPECT_EQ(e->type, w.type);
            EXPECT_EQ(e->data, w.data);
        }
    }
}

TEST(Extable, SearchMissesAddressesWithoutEntry)
{
    std::vector<want> wants = make_wants(50, 7);
    exception_table_entry *table = tables[1];
    for (size_t i = 0; i < 50; i++)
        set_entry(&table[i], wants[i]);
    sort_extable(table, table + 50);

    // between entries, before the first, after the last, and the fix-up
    // addresses themselves
    EXPECT_EQ(search_extable(table, 50, (unsigned long)&text[4]), nullptr);
    EXPECT_EQ(search_extable(table, 50, (unsigned long)&text[0] - 4), nullptr);
    EXPECT_EQ(search_extable(table, 50, (unsigned long)&text[50 * 8]), nullptr);
    EXPECT_EQ(search_extable(table, 50, (unsigned long)&text[4000]), nullptr);
    EXPECT_EQ(search_extable(table, 0, (unsigned long)&text[0]), nullptr);
}
