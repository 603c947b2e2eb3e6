// The bug table: lookup by trap address, the report of WARN and BUG sites,
// one-time warnings and the cut line.
#include <ovrel/bug.h>
#include <host/support.h>
#include <gtest/gtest.h>
#include <string>

namespace {

// Stand-ins for the trap instructions.
unsigned int sites[8];
// Fills a bug table by hand for five made-up trap sites and checks how lookup and reporting treat
// them. SetUp rewrites the entries and empties the log before each test, so a done flag set by one
// test does not reach the next. The tests then pass the address of a site to find_bug or
// report_bug and judge the outcome by the return value, the warning counter and the captured log.
const char file_a[] = "drivers/a.c";

// The values index both sites and test_table. NR_SITES is 5 while sites has 8 elements, so
// sites[NR_SITES] is a real address that has no entry.
enum { WARN_SITE, WARN_ONCE_SITE, BUG_SITE, BUG_NOFILE_SITE, WARN_NOCUT_SITE, NR_SITES };

// The table of this test program: the section the kernel's bug sites go to.
__attribute__((section("__bug_table"), used)) bug_entry test_table[NR_SITES];

// Addresses are stored as 32-bit distances from the field itself: a site 0x100 bytes above its
// field is stored as 0x100. An entry is therefore valid just where it stands and must not be
// copied elsewhere. A file distance of 0 means no file name.
void set_entry(int i, const char *file, unsigned short line, unsigned short flags)
{
    bug_entry *b = &test_table[i];
    b->bug_addr_disp = (int)((long)&sites[i] - (long)&b->bug_addr_disp);
    b->file_disp = file ? (int)((long)file - (long)&b->file_disp) : 0;
    b->line = line;
    b->flags = flags;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int count(const std::string &s, const std::string &what)
{
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        n++;
    return n;
}

class BugTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Against 0x901, the one-time site adds bit 0x002 and the site without a cut line adds bit
        // 0x008. Flags of 0 make a BUG site.
        set_entry(WARN_SITE, file_a, 10, 0x901);
        set_entry(WARN_ONCE_SITE, file_a, 20, 0x903);
        set_entry(BUG_SITE, file_a, 30, 0);
        set_entry(BUG_NOFILE_SITE, nullptr, 0, 0);
        set_entry(WARN_NOCUT_SITE, file_a, 50, 0x909);
        host_log_take();
    }
    static unsigned long addr(int i) { return (unsigned long)&sites[i]; }
};

} // namespace

TEST_F(BugTable, FindsEntriesByTrapAddress)
{
    for (int i = 0; i < NR_SITES; i++)
        EXPECT_EQ(find_bug(addr(i)), &test_table[i]);
    EXPECT_EQ(find_bug(addr(NR_SITES)), nullptr);
    // One byte off finds nothing: the address must match exactly.
    EXPECT_EQ(find_bug(addr(0) + 1), nullptr);

    const char *file;
    unsigned int line;
    bug_get_file_line(find_bug(addr(BUG_SITE)), &file, &line);
    EXPECT_STREQ(file, "drivers/a.c");
    EXPECT_EQ(line, 30u);
    bug_get_file_line(find_bug(addr(BUG_NOFILE_SITE)), &file, &line);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(line, 0u);
}

TEST_F(BugTable, AddressWithoutEntryIsNoBug)
{
    // The counter runs on across tests, so the checks compare it with its value at the start.
    int warns = host_warnings();
    EXPECT_EQ(report_bug(addr(NR_SITES), nullptr), BUG_TRAP_TYPE_NONE);
    EXPECT_EQ(host_warnings(), warns);
    EXPECT_EQ(host_log_take(), "");
}

TEST_F(BugTable, WarnReportsWithFileAndLine)
{
    int warns = host_warnings();
    EXPECT_EQ(report_bug(addr(WARN_SITE), nullptr), BUG_TRAP_TYPE_WARN);
    EXPECT_EQ(host_warnings(), warns + 1);
    std::string log = host_log_take();
    EXPECT_NE(log.find("------------[ cut here ]------------"), std::string::npos) << log;
    EXPECT_NE(log.find("drivers/a.c:10"), std::string::npos) << log;
    // reported again: not a one-time site
    EXPECT_EQ(report_bug(addr(WARN_SITE), nullptr), BUG_TRAP_TYPE_WARN);
    EXPECT_EQ(host_warnings(), warns + 2);
}

TEST_F(BugTable, NoCutHereSiteLeavesTheCutLineToItsCaller)
{
    report_bug(addr(WARN_SITE), nullptr);
    // Taking the log also empties it, so each count covers one report.
    int with_cut = count(host_log_take(), "[ cut here ]");
    report_bug(addr(WARN_NOCUT_SITE), nullptr);
    int without_cut = count(host_log_take(), "[ cut here ]");
    EXPECT_EQ(with_cut, without_cut + 1);
}

TEST_F(BugTable, OnceWarningReportsOnceUntilCleared)
{
    int warns = host_warnings();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(report_bug(addr(WARN_ONCE_SITE), nullptr), BUG_TRAP_TYPE_WARN);
    // The repeats still return the WARN type, but the counter has gone up once for three calls.
    EXPECT_EQ(host_warnings(), warns + 1);
    EXPECT_TRUE(test_table[WARN_ONCE_SITE].flags & BUGFLAG_DONE);

    generic_bug_clear_once();
    EXPECT_FALSE(test_table[WARN_ONCE_SITE].flags & BUGFLAG_DONE);
    EXPECT_EQ(report_bug(addr(WARN_ONCE_SITE), nullptr), BUG_TRAP_TYPE_WARN);
    EXPECT_EQ(host_warnings(), warns + 2);
}

TEST_F(BugTable, BugReportsAndAsksToKill)
{
    int warns = host_warnings();
    EXPECT_EQ(report_bug(addr(BUG_SITE), nullptr), BUG_TRAP_TYPE_BUG);
    std::string log = host_log_take();
    EXPECT_EQ(count(log, "------------[ cut here ]------------"), 1) << log;
    EXPECT_NE(log.find("kernel BUG at drivers/a.c:30!"), std::string::npos) << log;
    // A BUG site leaves the warning counter alone.
    EXPECT_EQ(host_warnings(), warns);

    EXPECT_EQ(report_bug(addr(BUG_NOFILE_SITE), nullptr), BUG_TRAP_TYPE_BUG);
    log = host_log_take();
    EXPECT_NE(log.find("[verbose debug info unavailable]"), std::string::npos) << log;
}
