// Option-token matching.
#include <ovrel/parser.h>
#include <ovrel/errno.h>
#include <ovrel/slab.h>
#include <host/support.h>

// The tests match option strings against an ordered pattern table, then convert the captured
// pieces with the typed helpers. match_token gives the token of the first entry that fits, so the
// catch-all "%s" must stand after the specific patterns. The entry with the null pattern ends the
// table and supplies the answer when nothing fits. Captures are from/to pointers into the caller's
// buffer, not strings of their own, so that buffer must stay alive while they are used. Wildcard
// matching is tested apart, without table or captures.
enum { OPT_UID, OPT_MODE, OPT_NAME, OPT_PCT, OPT_FOUR, OPT_ANY, OPT_ERR };
static const struct match_token tokens[] = {
    {OPT_UID, "uid=%u"},     {OPT_MODE, "mode=%o"},   {OPT_NAME, "name=%3s"},
    {OPT_PCT, "p=%d%%"},     {OPT_FOUR, "%d,%d,%d,%d"},
    {OPT_ANY, "%s"},         {OPT_ERR, nullptr},
};

static std::string sub(const substring_t &s) { return std::string(s.from, s.to); }

TEST(Parser, MatchToken)
{
    substring_t args[MAX_OPT_ARGS];
    char uid[] = "uid=100";
    EXPECT_EQ(match_token(uid, tokens, args), OPT_UID);
    EXPECT_EQ(sub(args[0]), "100");
    unsigned u;
    EXPECT_EQ(match_uint(&args[0], &u), 0);
    EXPECT_EQ(u, 100u);

    char mode8[] = "mode=8";
    EXPECT_EQ(match_token(mode8, tokens, args), OPT_ANY); // not octal
    char mode[] = "mode=755";
    EXPECT_EQ(match_token(mode, tokens, args), OPT_MODE);
    int m;
    EXPECT_EQ(match_octal(&args[0], &m), 0);
    EXPECT_EQ(m, 0755);

    char name[] = "name=abcdef";
    // %3s takes three characters, and the rest must then match nothing
    EXPECT_EQ(match_token(name, tokens, args), OPT_ANY);
    char name3[] = "name=abc";
    EXPECT_EQ(match_token(name3, tokens, args), OPT_NAME);

    char pct[] = "p=-5%";
    EXPECT_EQ(match_token(pct, tokens, args), OPT_PCT);
    int v;
    EXPECT_EQ(match_int(&args[0], &v), 0);
    EXPECT_EQ(v, -5);

    // a fourth conversion makes the pattern fail
    char four[] = "1,2,3,4";
    EXPECT_EQ(match_token(four, tokens, args), OPT_ANY);
    char empty[] = "";
    // "%s" needs at least one character, so empty text falls through to the null entry.
    EXPECT_EQ(match_token(empty, tokens, args), OPT_ERR);
}

TEST(Parser, TypedHelpers)
{
    char big[] = "99999999999";
    substring_t s = {big, big + strlen(big)};
    int v;
    EXPECT_EQ(match_int(&s, &v), -ERANGE);
    char hex[] = "ff;";
    s = {hex, hex + 3};
    EXPECT_EQ(match_hex(&s, &v), 0); // trailing characters accepted
    EXPECT_EQ(v, 255);
    char none[] = "zz";
    s = {none, none + 2};
    EXPECT_EQ(match_int(&s, &v), -EINVAL);
    char u64s[] = "0x100000000";
    s = {u64s, u64s + strlen(u64s)};
    u64 big64;
    EXPECT_EQ(match_u64(&s, &big64), 0);
    EXPECT_EQ(big64, 0x100000000ULL);
    // The text is also too large for an int, so getting -ENOMEM shows that the allocation comes
    // before any parsing.
    host_fail_allocations_after(0);
    EXPECT_EQ(match_int(&s, &v), -ENOMEM);
    host_stop_failing_allocations();

    char buf[4];
    char text[] = "abcdef";
    s = {text, text + 6};
    // The result is the full source length, 6, although only three characters and the terminator
    // fit in buf.
    EXPECT_EQ(match_strlcpy(buf, &s, sizeof(buf)), 6u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(match_strlcpy(nullptr, &s, 0), 6u);
    char *dup = match_strdup(&s);
    EXPECT_STREQ(dup, "abcdef");
    kfree(dup);
}

TEST(Parser, Wildcard)
{
    struct { const char *p, *s; bool m; } cases[] = {
        {"a*c", "abbc", true}, {"a?c", "ac", false}, {"*", "", true}, {"a**", "a", true},
        {"*b*", "abc", true},  {"a*b*c", "axbxbyc", true}, {"a*d", "abc", false},
        {"", "", true},        {"", "a", false},      {"?", "", false},
    };
    for (auto &c : cases)
        EXPECT_EQ(match_wildcard(c.p, c.s), c.m) << c.p << " " << c.s;
}
