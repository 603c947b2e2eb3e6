// The "crashkernel=" parsers over a table of command lines.
#include <ovrel/crash_core.h>
#include <ovrel/errno.h>
#include <host/support.h>
#include <gtest/gtest.h>

namespace {

constexpr unsigned long long M = 1ULL << 20, G = 1ULL << 30;

enum form { PLAIN, HIGH, LOW };

struct crash_case {
    const char *cmdline;
    form which;
    unsigned long long ram;
    int ret;
    unsigned long long size, base;
    const char *log; // expected in the log, or null for nothing logged
};

int run_parser(const crash_case &c, unsigned long long *size, unsigned long long *base)
{
    switch (c.which) {
    case HIGH:
        return parse_crashkernel_high(c.cmdline, c.ram, size, base);
    case LOW:
        return parse_crashkernel_low(c.cmdline, c.ram, size, base);
    default:
        return parse_crashkernel(c.cmdline, c.ram, size, base);
    }
}

const crash_case cases[] = {
    // plain sizes, with and without a base, anywhere on the line
    {"crashkernel=64M", PLAIN, 1 * G, 0, 64 * M, 0, nullptr},
    {"earlycon crashkernel=128M panic=-1", PLAIN, 1 * G, 0, 128 * M, 0, nullptr},
    {"crashkernel=64M@0x60000000", PLAIN, 1 * G, 0, 64 * M, 0x60000000, nullptr},
    {"crashkernel=0x4000000", PLAIN, 1 * G, 0, 64 * M, 0, nullptr},
    // the range list picks the entry holding the memory size
    {"crashkernel=512M-2G:64M,2G-:128M", PLAIN, 3 * G, 0, 128 * M, 0, nullptr},
    {"crashkernel=512M-2G:64M,2G-:128M", PLAIN, 1 * G, 0, 64 * M, 0, nullptr},
    {"crashkernel=512M-2G:64M,2G-:128M", PLAIN, 256 * M, 0, 0, 0,
     "crashkernel size resulted in zero bytes"},
    // the memory size is rounded up to 128 MB before the ranges are looked at
    {"crashkernel=512M-2G:64M,2G-:128M", PLAIN, 2 * G - 4 * M, 0, 128 * M, 0, nullptr},
    {"crashkernel=512M-2G:64M,2G-:128M@0x80000000 quiet", PLAIN, 3 * G, 0, 128 * M, 0x80000000,
     nullptr},
    {"crashkernel=1G-:64M@16M", PLAIN, 1 * G, 0, 64 * M, 16 * M, nullptr},
    // the last plain value wins; suffixed ones belong to the other parsers
    {"crashkernel=32M crashkernel=64M", PLAIN, 1 * G, 0, 64 * M, 0, nullptr},
    {"crashkernel=256M,high crashkernel=64M", PLAIN, 1 * G, 0, 64 * M, 0, nullptr},
    {"crashkernel=256M,high crashkernel=64M", HIGH, 0, 0, 256 * M, 0, nullptr},
    {"crashkernel=64M crashkernel=256M,high crashkernel=512M,high", HIGH, 0, 0, 512 * M, 0,
     nullptr},
    {"crashkernel=256M,high crashkernel=72M,low", LOW, 0, 0, 72 * M, 0, nullptr},
    // absent
    {"", PLAIN, 1 * G, -ENOENT, 0, 0, nullptr},
    {"earlycon mem=512M", PLAIN, 1 * G, -ENOENT, 0, 0, nullptr},
    {"crashkernel=256M,high", PLAIN, 1 * G, -ENOENT, 0, 0, nullptr},
    {"crashkernel=64M,low", PLAIN, 1 * G, -ENOENT, 0, 0, nullptr},
    {"crashkernel=64M", HIGH, 0, -ENOENT, 0, 0, nullptr},
    {"crashkernel=256M,high", LOW, 0, -ENOENT, 0, 0, nullptr},
    {"xcrashkernel=64M", PLAIN, 1 * G, -ENOENT, 0, 0, nullptr},
    // malformed plain values
    {"crashkernel=256Mx", PLAIN, 1 * G, -EINVAL, 256 * M, 0, "crashkernel: unrecognized char: x"},
    {"crashkernel=", PLAIN, 1 * G, -EINVAL, 0, 0, "crashkernel: memory value expected"},
    {"crashkernel=foo", PLAIN, 1 * G, -EINVAL, 0, 0, "crashkernel: memory value expected"},
    // malformed suffixed values
    {"crashkernel=,high", HIGH, 0, -EINVAL, 0, 0, "crashkernel: memory value expected"},
    {"crashkernel=256M@1G,high", HIGH, 0, -EINVAL, 256 * M, 0,
     "crashkernel: unrecognized char: @"},
    {"crashkernel=64Mx,low", LOW, 0, -EINVAL, 64 * M, 0, "crashkernel: unrecognized char: x"},
    // malformed range lists
    {"crashkernel=:64M", PLAIN, 1 * G, -EINVAL, 0, 0, "crashkernel: Memory value expected"},
    {"crashkernel=512M:64M", PLAIN, 1 * G, -EINVAL, 0, 0, "crashkernel: '-' expected"},
    {"crashkernel=512M-x:64M", PLAIN, 1 * G, -EINVAL, 0, 0, "crashkernel: Memory value expected"},
    {"crashkernel=2G-1G:64M", PLAIN, 1 * G, -EINVAL, 0, 0, "crashkernel: end <= start"},
    {"crashkernel=512M-2G;64M,2G-:128M", PLAIN, 1 * G, -EINVAL, 0, 0, "crashkernel: ':' expected"},
    {"crashkernel=512M-2G:", PLAIN, 1 * G, -EINVAL, 0, 0, "Memory value expected"},
    {"crashkernel=512M-2G:1G", PLAIN, 1 * G, -EINVAL, 0, 0, "crashkernel: invalid size"},
    // an entry before the match is checked too
    {"crashkernel=0-512M:2G,512M-:64M", PLAIN, 1 * G, -EINVAL, 0, 0, "crashkernel: invalid size"},
    {"crashkernel=512M-:64M@", PLAIN, 1 * G, -EINVAL, 64 * M, 0,
     "Memory value expected after '@'"},
};

TEST(crashkernel, table)
{
    host_log_take();
    for (const crash_case &c : cases) {
        SCOPED_TRACE(c.cmdline);
        SCOPED_TRACE(c.which);
        unsigned long long size = 0xdead, base = 0xbeef;
        EXPECT_EQ(run_parser(c, &size, &base), c.ret);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(base, c.base);
        std::string log = host_log_take();
        if (c.log)
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        else
            EXPECT_EQ(log, "");
    }
}

// The option's value ends at the next space, so a later parameter with a
// colon does not switch a plain value to the range-list form.
TEST(crashkernel, colon_in_a_later_parameter)
{
    unsigned long long size, base;
    EXPECT_EQ(parse_crashkernel("crashkernel=64M root=PARTUUID=a:b", 1 * G, &size, &base), 0);
    EXPECT_EQ(size, 64 * M);
    EXPECT_EQ(parse_crashkernel("crashkernel=1G-:96M root=a:b", 4 * G, &size, &base), 0);
    EXPECT_EQ(size, 96 * M);
}

} // namespace
