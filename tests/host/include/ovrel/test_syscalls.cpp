// System-call wrappers: each argument is the declared type's share of a
// 64-bit register, extended by that type's own signedness, whatever the
// unused upper bits held; pointers take the whole register.
#include <ovrel/syscalls.h>

namespace {
struct seen_args {
    int i;
    unsigned int u;
    long l;
    const char __user *p;
    signed char c;
    unsigned short us;
    int calls;
};
seen_args seen;
} // namespace

SYSCALL_DEFINE6(host_echo, int, i, unsigned int, u, long, l, const char __user *, p, signed char, c,
                unsigned short, us)
{
    seen = {i, u, l, p, c, us, seen.calls + 1};
    return i;
}

SYSCALL_DEFINE0(host_zero) { return 1234; }

TEST(SyscallArgs, ExtensionTable)
{
    struct {
        u64 regs[6];
        int i;
        unsigned int u;
        long l;
        unsigned long p;
        signed char c;
        unsigned short us;
    } cases[] = {
        // upper halves full of garbage are ignored for 32-bit types
        {{0xdeadbeefffffff85UL, 0xffffffff00000005UL, 0x8000000000000001UL, 0x0000ffffabcd1230UL,
          0x12345678000000ffUL, 0xffffffffffff8001UL},
         -123, 5u, (long)0x8000000000000001UL, 0x0000ffffabcd1230UL, -1, 0x8001},
        // the sign comes from the type's top bit, not the register's
        {{0x00000000ffffffffUL, 0xffffffffffffffffUL, 0xffffffffffffffffUL, 0xffff000000000000UL,
          0x7fUL, 0x10000UL},
         -1, 0xffffffffu, -1L, 0xffff000000000000UL, 127, 0},
        {{0x0000000080000000UL, 0x80000000UL, 0x7fffffffffffffffUL, 0, 0x80UL, 0xffffUL},
         (int)0x80000000u, 0x80000000u, 0x7fffffffffffffffL, 0, -128, 0xffff},
    };
    for (auto &c : cases) {
        pt_regs regs = {};
        for (int n = 0; n < 6; n++)
            regs.regs[n] = c.regs[n];
        int before = seen.calls;
        EXPECT_EQ(__arm64_sys_host_echo(&regs), (long)c.i);
        EXPECT_EQ(seen.calls, before + 1);
        EXPECT_EQ(seen.i, c.i);
        EXPECT_EQ(seen.u, c.u);
        EXPECT_EQ(seen.l, c.l);
        EXPECT_EQ((unsigned long)seen.p, c.p);
        EXPECT_EQ(seen.c, c.c);
        EXPECT_EQ(seen.us, c.us);
    }
}

TEST(SyscallArgs, ResultIsLongAndNoArgumentsReadWhenNone)
{
    pt_regs regs = {};
    regs.regs[0] = ~0UL;
    EXPECT_EQ(__arm64_sys_host_zero(&regs), 1234);
    EXPECT_EQ(syscall_arg<int>(0xffffffffUL), -1);
    EXPECT_EQ(syscall_arg<long>(0xffffffffUL), 0xffffffffL);
    EXPECT_EQ(syscall_arg<unsigned char>(0x1ffUL), 0xff);
}
