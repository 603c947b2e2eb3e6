// The symbol lookups over the table of a synthetic image: fixture_syms.txt,
// turned into kallsyms_fixture_table.inc by tools/kallsyms.py (the host support layer
// links it into every host program).
#include <ovrel/kallsyms.h>
#include <ovrel/errno.h>
#include <fstream>

namespace {

std::string sym(int (*fn)(char *, unsigned long), unsigned long addr)
{
    char buf[KSYM_SYMBOL_LEN];
    int len = fn(buf, addr);
    EXPECT_EQ(len, (int)strlen(buf));
    return buf;
}

// The 600-character name of the fixture, as listed.
std::string long_name()
{
    std::ifstream in(VMOVREL_SOURCE_DIR "/tests/host/kernel/kallsyms_fixture_syms.txt");
    std::string line;
    while (std::getline(in, line)) {
        auto pos = line.find(" t long_");
        if (pos != std::string::npos)
            return line.substr(pos + 3);
    }
    ADD_FAILURE() << "no long name in the fixture";
    return "";
}

} // namespace

TEST(Kallsyms, SprintSymbol)
{
    struct {
        unsigned long addr;
        const char *with_offset, *without;
    } cases[] = {
        {0xf00, "first_fn+0x0/0x80", "first_fn"},      // before the landmark at the same address
        {0xf7f, "first_fn+0x7f/0x80", "first_fn"},
        {0x1000, "sym_1000+0x0/0x10", "sym_1000"},
        {0x1010, "alias_b+0x0/0x20", "alias_b"},       // first alias in table order
        {0x1080, "gap_after+0x50/0xd0", "gap_after"},  // up to the next symbol
        {0x1100, "kaslr_init+0x0/0x40", "kaslr_init"}, // C++ names by their base name
        {0x1150, "ns::foo+0x10/0x20", "ns::foo"},
        {0x1180, "ns::Bar::baz+0x0/0x20", "ns::Bar::baz"},
        {0x11a0, "weak_fn+0x0/0x60", "weak_fn"},       // data and labels are not symbols
        {0x1200 + 0x20 * 298 + 4, "fn_298+0x4/0x20", "fn_298"},
        {0x1200 + 0x20 * 299 + 4, "fn_299+0x4/0xa0", "fn_299"},
        {0x3900, "last_text_fn+0x0/0x700", "last_text_fn"}, // up to the end of the text
        {0x3fff, "last_text_fn+0x6ff/0x700", "last_text_fn"},
        {0x10000, "init_first+0x0/0x100", "init_first"},
        {0x101ff, "init_last+0xff/0x100", "init_last"}, // up to the end of boot-only text
        // not in the table: printed as numbers
        {0xeff, "0xeff", "0xeff"},
        {0x4000, "0x4000", "0x4000"},
        {0x6000, "0x6000", "0x6000"},
        {0x10200, "0x10200", "0x10200"},
        {0, "0x0", "0x0"},
        {~0UL, "0xffffffffffffffff", "0xffffffffffffffff"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.addr);
        EXPECT_EQ(sym(sprint_symbol, c.addr), c.with_offset);
        EXPECT_EQ(sym(sprint_symbol_build_id, c.addr), c.with_offset);
        EXPECT_EQ(sym(sprint_symbol_no_offset, c.addr), c.without);
    }
}

TEST(Kallsyms, SprintBacktraceAttributesReturnAddressesToTheCaller)
{
    struct {
        unsigned long addr;
        const char *text;
    } cases[] = {
        {0x1000, "sym_f80+0x80/0x80"}, // start of a function: the call ended the one before
        {0x1001, "sym_1000+0x1/0x10"},
        {0x10000, "0x10000"},          // nothing just before the boot-only text
        {0xf00, "0xf00"},              // nor before the first symbol
        {0x4000, "last_text_fn+0x700/0x700"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.addr);
        EXPECT_EQ(sym(sprint_backtrace, c.addr), c.text);
        EXPECT_EQ(sym(sprint_backtrace_build_id, c.addr), c.text);
    }
}

TEST(Kallsyms, LookupReportsSizeOffsetAndNoModule)
{
    char name[KSYM_NAME_LEN];
    unsigned long size = 0, offset = 0;
    const char *mod = "x";
    const unsigned char *buildid = (const unsigned char *)"x";

    EXPECT_EQ(kallsyms_lookup(0x1018, &size, &offset, &mod, name), name);
    EXPECT_STREQ(name, "alias_b");
    EXPECT_EQ(size, 0x20u);
    EXPECT_EQ(offset, 0x8u);
    EXPECT_EQ(mod, nullptr);
    EXPECT_EQ(kallsyms_lookup_buildid(0x1018, nullptr, nullptr, &mod, &buildid, name), name);
    EXPECT_EQ(buildid, nullptr);

    strcpy(name, "stale");
    EXPECT_EQ(kallsyms_lookup(0x6000, &size, &offset, &mod, name), nullptr);
    EXPECT_STREQ(name, "");

    EXPECT_TRUE(kallsyms_lookup_size_offset(0x10010, &size, &offset));
    EXPECT_EQ(size, 0x100u);
    EXPECT_EQ(offset, 0x10u);
    EXPECT_FALSE(kallsyms_lookup_size_offset(0x5000, &size, &offset));
    EXPECT_FALSE(kallsyms_lookup_size_offset(0xeff, &size, &offset));
}

TEST(Kallsyms, LookupSymbolNameAndAttrs)
{
    char name[KSYM_NAME_LEN], mod[56];
    unsigned long size = 0, offset = 0;

    EXPECT_EQ(lookup_symbol_name(0x1150, name), 0);
    EXPECT_STREQ(name, "ns::foo");
    strcpy(mod, "stale");
    EXPECT_EQ(lookup_symbol_attrs(0x1165, &size, &offset, mod, name), 0);
    EXPECT_STREQ(name, "ns::foo");
    EXPECT_STREQ(mod, "");
    EXPECT_EQ(size, 0x20u);
    EXPECT_EQ(offset, 0x5u);

    EXPECT_EQ(lookup_symbol_name(0x5000, name), -ERANGE);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(lookup_symbol_attrs(0x4000, &size, &offset, mod, name), -ERANGE);
}

TEST(Kallsyms, LongNamesAreCutToTheNameLength)
{
    std::string full = long_name();
    ASSERT_EQ(full.size(), 600u);
    std::string kept = full.substr(0, KSYM_NAME_LEN - 1);

    char name[KSYM_NAME_LEN];
    ASSERT_EQ(lookup_symbol_name(0x3810, name), 0);
    EXPECT_EQ(std::string(name), kept);
    EXPECT_EQ(sym(sprint_symbol, 0x3810), kept + "+0x10/0x100");
    // the name as the kernel sees it is found; the longer one is not
    EXPECT_EQ(kallsyms_lookup_name(kept.c_str()), 0x3800u);
    EXPECT_EQ(kallsyms_lookup_name(full.c_str()), 0u);
}

TEST(Kallsyms, LookupName)
{
    struct {
        const char *name;
        unsigned long addr;
    } cases[] = {
        {"first_fn", 0xf00},      {"_stext", 0xf00},       {"sym_1000", 0x1000},
        {"alias_a", 0x1010},      {"alias_b", 0x1010},     {"kaslr_init", 0x1100},
        {"ns::foo", 0x1140},      {"ns::Bar::baz", 0x1180}, {"weak_fn", 0x11a0},
        {"fn_000", 0x1200},       {"fn_255", 0x1200 + 0x20 * 255},
        {"fn_299", 0x1200 + 0x20 * 299}, {"init_last", 0x10100},
        // not symbols of the table
        {"", 0},                  {"fn_", 0},              {"fn_0000", 0},
        {"sym_100", 0},           {"$x", 0},               {".Ltmp0", 0},
        {"outside_text", 0},      {"some_data", 0},        {"_etext", 0},
        {"kaslr_init()", 0},      {"_Z10kaslr_initv", 0},  {"zzz", 0},
        {"\x01", 0},              {"\xff", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kallsyms_lookup_name(c.name), c.addr);
    }
}

TEST(Kallsyms, OnEachMatchSymbolVisitsEveryOverloadInAddressOrder)
{
    std::vector<unsigned long> seen;
    auto collect = [](void *data, unsigned long addr) {
        static_cast<std::vector<unsigned long> *>(data)->push_back(addr);
        return 0;
    };
    EXPECT_EQ(kallsyms_on_each_match_symbol(collect, "ns::foo", &seen), 0);
    EXPECT_EQ(seen, (std::vector<unsigned long>{0x1140, 0x1160}));

    seen.clear();
    auto stop = [](void *data, unsigned long addr) {
        static_cast<std::vector<unsigned long> *>(data)->push_back(addr);
        return 7;
    };
    EXPECT_EQ(kallsyms_on_each_match_symbol(stop, "ns::foo", &seen), 7);
    EXPECT_EQ(seen.size(), 1u);

    seen.clear();
    EXPECT_EQ(kallsyms_on_each_match_symbol(stop, "no_such_symbol", &seen), 0);
    EXPECT_TRUE(seen.empty());
}

TEST(Kallsyms, OnEachSymbolAgreesWithTheLookups)
{
    struct entry {
        std::string name;
        unsigned long addr;
    };
    std::vector<entry> all;
    auto collect = [](void *data, const char *name, module *mod, unsigned long addr) {
        EXPECT_EQ(mod, nullptr);
        static_cast<std::vector<entry> *>(data)->push_back({name, addr});
        return 0;
    };
    EXPECT_EQ(kallsyms_on_each_symbol(collect, &all), 0);
    // 300 numbered functions, 14 others and the landmarks _stext and _sinittext
    ASSERT_EQ(all.size(), 317u);
    EXPECT_EQ(all[0].name, "first_fn");
    EXPECT_EQ(all[1].name, "_stext");
    EXPECT_EQ(all.back().name, "init_last");

    for (size_t i = 0; i < all.size(); i++) {
        SCOPED_TRACE(all[i].name);
        if (i)
            EXPECT_LE(all[i - 1].addr, all[i].addr);
        // the name leads to the first symbol of that name, the address to the
        // first symbol at that address
        unsigned long by_name = kallsyms_lookup_name(all[i].name.c_str());
        EXPECT_NE(by_name, 0u);
        EXPECT_LE(by_name, all[i].addr);
        char name[KSYM_NAME_LEN];
        ASSERT_EQ(lookup_symbol_name(all[i].addr, name), 0);
        size_t first = i;
        while (first && all[first - 1].addr == all[i].addr)
            first--;
        EXPECT_EQ(name, all[first].name);
    }

    int calls = 0;
    auto stop_third = [](void *data, const char *, module *, unsigned long) {
        return ++*static_cast<int *>(data) == 3 ? -5 : 0;
    };
    EXPECT_EQ(kallsyms_on_each_symbol(stop_third, &calls), -5);
    EXPECT_EQ(calls, 3);
}

// The generator itself: name handling, the table format (decoded
// independently) and that the committed fixture is what it generates.
TEST(KallsymsTool, PythonTests)
{
    std::string cmd = "python3 " VMOVREL_SOURCE_DIR "/tests/host/tools/test_kallsyms.py 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
}
