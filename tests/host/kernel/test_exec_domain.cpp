// Host tests of the execution-domain list and the personality call.
#include <ovrel/personality.h>
#include <ovrel/sched.h>
#include <host/seq_file.h>

namespace {

// The zero return value and the exact text are checked together, so the tab, the column padding
// and the closing newline all count.
TEST(ExecDomain, ProcText)
{
    host_seq_file f;
    EXPECT_EQ(execdomains_proc_show(f.file(), nullptr), 0);
    EXPECT_EQ(f.out, "0-0\tOvrel           \t[kernel]\n");
}

TEST(ExecDomain, PersonalityQueryOnlyReads)
{
    // The calls below change the running task itself, so its personality is saved here and put
    // back after the loop.
    unsigned int saved = current->personality;
    current->personality = PER_LINUX;
    struct {
        unsigned int arg, old, after;
    } steps[] = {
        {PERSONALITY_QUERY, PER_LINUX, PER_LINUX},
        {0x0008, PER_LINUX, 0x0008},
        {PERSONALITY_QUERY, 0x0008, 0x0008},
        {0x0400000, 0x0008, 0x0400000}, // flag bits are kept as given
        {PER_LINUX, 0x0400000, PER_LINUX},
    };
    // The rows form a chain and can't be reordered: each old value is what the row before left, so
    // 0x0008 set by the second row is what the query in the third returns.
    for (auto &s : steps) {
        EXPECT_EQ(ksys_personality(s.arg), s.old) << std::hex << s.arg;
        EXPECT_EQ(current->personality, s.after);
    }
    current->personality = saved;
}

} // namespace
