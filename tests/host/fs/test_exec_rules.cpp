// Host tests of exec's portable rules: the size of the string area, the
// counting of string vectors, the "#!" line parser and the bound on
// interpreter rewrites.
#include <ovrel/binfmts.h>
#include <ovrel/errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include "../../../fs/exec_rules.h"

namespace {

TEST(ExecRules, ArgLimitFollowsTheStackLimit)
{
    struct {
        unsigned long rlim;
        unsigned long want;
    } cases[] = {
        {8UL << 20, 2UL << 20},          // a quarter of 8 MiB
        {100UL << 10, 128UL << 10},      // raised to the 128 KiB floor
        {64UL << 20, 6UL << 20},         // capped at 6 MiB
        {~0UL, 6UL << 20},               // unlimited
    };
    for (auto &c : cases)
        EXPECT_EQ(exec_arg_limit(c.rlim), c.want) << c.rlim;
}

TEST(ExecRules, StringFloorLeavesRoomForThePointers)
{
    const unsigned long top = 1UL << 40;
    // 2 MiB area, 3 + 2 pointers
    EXPECT_EQ(exec_str_floor(top, 8UL << 20, 3, 2), top - (2UL << 20) + 5 * 8);
    // argc 0 still counts one pointer (the empty argv[0] that is added)
    EXPECT_EQ(exec_str_floor(top, 8UL << 20, 0, 0), top - (2UL << 20) + 8);
    // pointers alone fill the 128 KiB area: refused
    EXPECT_EQ(exec_str_floor(top, 0, 16384, 0), 0UL);
    EXPECT_NE(exec_str_floor(top, 0, 16383, 0), 0UL);
}

struct vec {
    const char *const *v;
    int fail_at = -1;
};

int read_vec(void *ctx, unsigned long i, const void **out)
{
    vec *v = (vec *)ctx;
    if ((int)i == v->fail_at)
        return -EFAULT;
    *out = v->v[i];
    return 0;
}

TEST(ExecRules, CountingStringVectors)
{
    const char *three[] = {"a", "b", "c", nullptr};
    vec v{three};
    EXPECT_EQ(exec_count_strings(true, read_vec, &v, MAX_ARG_STRINGS, nullptr), 3);
    // a null vector counts 0
    EXPECT_EQ(exec_count_strings(false, read_vec, &v, MAX_ARG_STRINGS, nullptr), 0);
    // more elements than allowed
    EXPECT_EQ(exec_count_strings(true, read_vec, &v, 2, nullptr), -E2BIG);
    EXPECT_EQ(exec_count_strings(true, read_vec, &v, 3, nullptr), 3);
    // an unreadable element
    v.fail_at = 1;
    EXPECT_EQ(exec_count_strings(true, read_vec, &v, MAX_ARG_STRINGS, nullptr), -EFAULT);
    // a fatal signal while counting
    v.fail_at = -1;
    auto stop = [](void *) { return true; };
    EXPECT_EQ(exec_count_strings(true, read_vec, &v, MAX_ARG_STRINGS, stop), -ERESTARTNOHAND);
}

// Parses `text` as the start of a file in a 256-byte zero-padded buffer and
// answers "name|arg" (arg empty when none), or the error.
std::string parse(const std::string &text)
{
    char buf[BINPRM_BUF_SIZE] = {};
    memcpy(buf, text.data(), text.size() < sizeof(buf) ? text.size() : sizeof(buf));
    script_line l;
    int err = script_parse_line(buf, sizeof(buf), &l);
    if (err)
        return "error " + std::to_string(err);
    buf[l.line_end] = '\0';
    buf[l.name_end] = '\0';
    return std::string(buf + l.name) + "|" + (l.arg ? std::string(buf + l.arg) : "");
}

TEST(ScriptLine, InterpreterAndOptionalArgument)
{
    struct {
        const char *text;
        const char *want;
    } cases[] = {
        {"#!/bin/sh\necho hi\n", "/bin/sh|"},
        // inner whitespace of the argument kept, trailing trimmed
        {"#! /usr/bin/tool  word  -x  \n", "/usr/bin/tool|word  -x"},
        {"#!/bin/sh\t-e\n", "/bin/sh|-e"},
        // only whitespace after "#!"
        {"#!   \t\n", "error -8"},
        {"#!\n", "error -8"},
        // not a script
        {"#/bin/sh\n", "error -8"},
        {"\x7f" "ELF", "error -8"},
        // a tiny file: the padding NULs end the name
        {"#!/x", "/x|"},
    };
    for (auto &c : cases)
        EXPECT_EQ(parse(c.text), c.want) << c.text;
}

TEST(ScriptLine, OverLongFirstLine)
{
    // the path runs past the end of the buffer: refused
    std::string cut = "#!/" + std::string(297, 'p');
    EXPECT_EQ(parse(cut), "error -8");
    // a separator inside the buffer: accepted, the argument cut at the end
    std::string ok = "#!/bin/tool " + std::string(288, 'a');
    std::string got = parse(ok);
    ASSERT_EQ(got.substr(0, 10), "/bin/tool|");
    EXPECT_EQ(got.size() - 10, (size_t)(BINPRM_BUF_SIZE - 1 - 12));
    // no newline and nothing but whitespace
    EXPECT_EQ(parse("#!" + std::string(300, ' ')), "error -8");
}

TEST(ExecRules, SixSearchesThenELOOP)
{
    for (unsigned int n = 1; n <= BINPRM_MAX_SEARCHES; n++)
        EXPECT_EQ(exec_search_allowed(n), 0) << n;
    EXPECT_EQ(exec_search_allowed(BINPRM_MAX_SEARCHES + 1), -ELOOP);
}

} // namespace
