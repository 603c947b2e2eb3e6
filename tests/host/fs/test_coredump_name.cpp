// Host tests of the core-pattern expansion: every specifier, escaping of
// name components, growth past the starting buffer, the pid suffix, and
// the splitting of a pipe pattern into helper arguments.
#include <ovrel/coredump.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/slab.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

// Cuts the text to fit and terminates it in each case. The length must be at least 1, since len -
// 1 would wrap for 0.
void copy_out(char *buf, size_t len, const char *s)
{
    size_t n = strlen(s);
    if (n >= len)
        n = len - 1;
    memcpy(buf, s, n);
    buf[n] = '\0';
}

struct source {
    core_name_source src = {};
    std::string host = "box";
    const char *exe = "/usr/bin/crashy";
    int exe_err = 0;
    int exe_calls = 0;

    source()
    {
        // Each id in the initial namespace is 1000 higher than its counterpart, so a specifier
        // that picks the wrong one of a pair gives a visibly wrong number.
        src.tgid = 42;
        src.tgid_init = 1042;
        src.tid = 43;
        src.tid_init = 1043;
        src.uid = 1000;
        src.gid = 100;
        src.dumpable = 1;
        src.signo = 11;
        src.time = 1700000000LL;
        src.core_limit = 4096;
        src.comm = "crashy";
        src.hostname = [](const core_name_source *s, char *buf, size_t len) {
            auto *self = (source *)s->ctx;
            copy_out(buf, len, self->host.c_str());
        };
        // Has three outcomes: an error pointer, null for a process without an executable file, or
        // the buffer with the path. The call is counted before any of them, so failed requests
        // count too.
        src.exe_path = [](const core_name_source *s, char *buf, size_t len) -> const char * {
            auto *self = (source *)s->ctx;
            self->exe_calls++;
            if (self->exe_err)
                return (const char *)ERR_PTR(self->exe_err);
            if (!self->exe)
                return nullptr;
            copy_out(buf, len, self->exe);
            return buf;
        };
        // The callbacks get back to this object through the pointer, which ties it to its address.
        // A copied source would still answer from the original.
        src.ctx = this;
    }
};

// The expansion's text (file patterns) or its arguments (pipe patterns).
struct expanded {
    int err;
    core_name n;
    // Reads up to the first NUL. The arguments of a pipe pattern are separated by NULs, so for
    // those it would give the first argument alone.
    std::string name() const { return std::string(n.cn.corename); }
    std::vector<std::string> args() const
    {
        std::vector<std::string> v;
        // The entries of argv are offsets into the text, not pointers, so they stay valid when the
        // buffer moves while growing.
        for (int i = 0; i < n.argc; i++)
            v.emplace_back(n.cn.corename + n.argv[i]);
        return v;
    }
};

// The result carries the text buffer, which is freed by release and not by a destructor. Each
// result needs one release, after a failure as well, before the variable is assigned again.
expanded expand(const char *pattern, source &s)
{
    expanded e;
    e.err = format_corename(&e.n, pattern, &s.src);
    return e;
}

void release(expanded &e) { kfree(e.n.cn.corename); }

TEST(CoredumpName, EverySpecifier)
{
    // "%f" gives the last component of the path and "%E" the whole path with each slash turned
    // into '!'. Slashes written in the pattern itself stay, as the last row shows, so a pattern
    // can choose the directory.
    struct {
        const char *pattern, *want;
    } cases[] = {
        {"core", "core"},
        {"%%", "%"},
        {"%p", "42"},
        {"%P", "1042"},
        {"%i", "43"},
        {"%I", "1043"},
        {"%u", "1000"},
        {"%g", "100"},
        {"%d", "1"},
        {"%s", "11"},
        {"%t", "1700000000"},
        {"%h", "box"},
        {"%e", "crashy"},
        {"%f", "crashy"},
        {"%E", "!usr!bin!crashy"},
        {"%c", "4096"},
        {"%F", ""},            // nothing in a file name
        {"a%", "a"},           // a lone '%' at the end is dropped
        {"a%zb", "ab"},        // an unknown specifier vanishes
        {"/cores/core.%e.%p", "/cores/core.crashy.42"},
    };
    for (auto &c : cases) {
        source s;
        expanded e = expand(c.pattern, s);
        EXPECT_EQ(e.err, 0) << c.pattern;
        EXPECT_FALSE(e.n.ispipe);
        EXPECT_EQ(e.name(), c.want) << c.pattern;
        release(e);
    }
}

TEST(CoredumpName, NameComponentsAreEscaped)
{
    // Only the first dot of "." and ".." is replaced, enough to stop the name from meaning a
    // directory. Three dots are an ordinary name and stay. An empty component becomes "!" so that
    // it doesn't vanish.
    struct {
        const char *comm, *host, *want;
    } cases[] = {
        {"..", "h", "!.-h"},
        {".", "h", "!-h"},
        {"a/b", "h", "a!b-h"},
        {"x", "", "x-!"},
        {"...", "h", "...-h"},
    };
    for (auto &c : cases) {
        source s;
        s.src.comm = c.comm;
        s.host = c.host;
        expanded e = expand("%e-%h", s);
        EXPECT_EQ(e.err, 0);
        EXPECT_EQ(e.name(), c.want) << c.comm;
        release(e);
    }
    // the command name is at most 15 characters
    source s;
    s.src.comm = "abcdefghijklmnopqrstuvwxyz";
    expanded e = expand("%e", s);
    EXPECT_EQ(e.name(), "abcdefghijklmno");
    release(e);
}

TEST(CoredumpName, ExecutablePath)
{
    source s;
    s.exe = nullptr; // no executable file
    expanded e = expand("%f", s);
    EXPECT_EQ(e.err, 0);
    // The command name takes the place of the missing file name, with a note that the path is not
    // known.
    EXPECT_EQ(e.name(), "crashy (path unknown)");
    release(e);
    // a path that cannot be had fails the whole name
    source t;
    t.exe_err = -ENAMETOOLONG;
    e = expand("core.%E", t);
    EXPECT_EQ(e.err, -ENAMETOOLONG);
    release(e);
    // only asked for when used
    source u;
    e = expand("core.%p", u);
    EXPECT_EQ(u.exe_calls, 0);
    release(e);
}

TEST(CoredumpName, PidSuffixOnce)
{
    source s;
    s.src.core_uses_pid = true;
    expanded e = expand("core", s);
    EXPECT_EQ(e.name(), "core.42");
    release(e);
    // The pattern already holds the pid, so no second ".42" is added. A pipe pattern gets no
    // suffix either, since it would change the helper's arguments.
    e = expand("core.%p", s);
    EXPECT_EQ(e.name(), "core.42");
    release(e);
    e = expand("|/bin/helper", s);
    EXPECT_EQ(e.args(), std::vector<std::string>{"/bin/helper"});
    release(e);
}

TEST(CoredumpName, GrowsPastTheStartingBuffer)
{
    source s;
    std::string pattern(300, 'x');
    pattern += "%p";
    s.exe = "/a/very/long/path/that/repeats/a/very/long/path/that/repeats/a/very/long/path/that/"
            "repeats/a/very/long/path/that/repeats/end";
    pattern += "%E";
    // This size is shared by all expansions and outlives the test, so it is read before the call,
    // and only a lower bound is expected afterwards.
    int before = core_name_size;
    expanded e = expand(pattern.c_str(), s);
    ASSERT_EQ(e.err, 0);
    std::string want = std::string(300, 'x') + "42" + std::string(s.exe);
    for (char &c : want)
        if (c == '/')
            c = '!';
    EXPECT_EQ(e.name(), want);
    // The size has to count the terminating NUL as well.
    EXPECT_GE(e.n.cn.size, (int)want.size() + 1);
    // the next dump starts with the larger buffer
    EXPECT_GE(core_name_size, e.n.cn.size);
    EXPECT_GE(core_name_size, before);
    release(e);
}

TEST(CoredumpName, PipeArguments)
{
    // Splitting goes by the spaces of the pattern, not of the expanded text, which keeps "two
    // words" together. The literal is broken after \xa0 because the following b would otherwise be
    // read as another hex digit. For "%F" the helper is given descriptor number 3, and the flag
    // tells the caller to provide it.
    struct {
        const char *pattern, *comm;
        std::vector<std::string> want;
        bool pidfd;
    } cases[] = {
        {"|/bin/helper %e %p", "crashy", {"/bin/helper", "crashy", "42"}, false},
        // an expansion with a space stays one argument
        {"|/bin/helper %e %p", "two words", {"/bin/helper", "two words", "42"}, false},
        // leading spaces dropped, runs count once, tabs and 0xa0 split
        {"|  /bin/helper \t  a\xa0" "b%%c", "x", {"/bin/helper", "a", "b%c"}, false},
        {"|/bin/helper %F", "x", {"/bin/helper", "3"}, true},
        {"|/bin/helper a%", "x", {"/bin/helper", "a"}, false},
    };
    for (auto &c : cases) {
        source s;
        s.src.comm = c.comm;
        expanded e = expand(c.pattern, s);
        EXPECT_EQ(e.err, 0) << c.pattern;
        EXPECT_TRUE(e.n.ispipe);
        EXPECT_EQ(e.args(), c.want) << c.pattern;
        EXPECT_EQ(e.n.uses_pidfd, c.pidfd);
        release(e);
    }
    // a pipe with nothing to run
    source s;
    expanded e = expand("|", s);
    EXPECT_EQ(e.err, -EINVAL);
    release(e);
    // more arguments than a helper takes
    std::string many = "|/bin/h";
    // Together with the helper's own path this makes CORE_ARGV_MAX + 1 arguments, one more than
    // the maximum.
    for (int i = 0; i < CORE_ARGV_MAX; i++)
        many += " a";
    e = expand(many.c_str(), s);
    EXPECT_EQ(e.err, -EINVAL);
    release(e);
}

} // namespace
