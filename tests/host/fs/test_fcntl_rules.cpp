// Host tests of fcntl's object-free rules: path-only commands, F_SETFL's
// settable bits, I/O signal bands and codes, owner types, 32-bit locks.
#include <ovrel/fasync.h>
#include <ovrel/errno.h>
#include <uapi/ovrel/signal.h>
#include <gtest/gtest.h>

namespace {

TEST(FcntlRules, PathOnlyDescriptorsTakeFiveCommands)
{
    for (unsigned int cmd = 0; cmd < 1100; cmd++) {
        bool want = cmd == F_DUPFD || cmd == F_GETFD || cmd == F_SETFD || cmd == F_GETFL ||
                    cmd == F_DUPFD_CLOEXEC;
        EXPECT_EQ(fcntl_allowed_on_path(cmd), want) << cmd;
    }
}

TEST(FcntlRules, SetflChangesOnlySettableBits)
{
    // O_APPEND 0x400, O_NONBLOCK 0x800, O_DIRECT 0x10000, O_NOATIME 0x40000
    EXPECT_EQ(SETFL_MASK, 0x400u | 0x800u | 0x10000u | 0x40000u);
    unsigned int old = 02 /* O_RDWR */ | 0x400 | 0x80000 /* O_CLOEXEC-like bit kept */;
    // asking for O_NONBLOCK and O_CREAT: only O_NONBLOCK lands, O_APPEND goes
    EXPECT_EQ(fcntl_setfl_flags(old, 0x800 | 0100), 02u | 0x800u | 0x80000u);
    // FASYNC (0x2000) is the fasync method's, never F_SETFL's
    EXPECT_EQ(fcntl_setfl_flags(0, 0x2000), 0u);
    EXPECT_EQ(fcntl_setfl_flags(0x2000, 0), 0x2000u);
}

TEST(FcntlRules, SignalBandsAndCodes)
{
    struct {
        int reason;
        long band;
    } bands[] = {{POLL_IN, 0x41},  {POLL_OUT, 0x304}, {POLL_MSG, 0x441},
                 {POLL_ERR, 0x8},  {POLL_PRI, 0x82},  {POLL_HUP, 0x18}};
    for (auto &b : bands)
        EXPECT_EQ(sigio_band(b.reason), b.band) << b.reason;
    EXPECT_EQ(sigio_code(SIGIO, POLL_IN), POLL_IN);
    EXPECT_EQ(sigio_code(SIGSEGV, POLL_IN), SI_SIGIO);
    EXPECT_EQ(sigio_code(SIGCHLD, POLL_HUP), SI_SIGIO);
    EXPECT_EQ(sigio_code(SIGRTMIN + 1, POLL_OUT), POLL_OUT);
    EXPECT_EQ(sigio_code(SIGUSR1, POLL_PRI), POLL_PRI);
}

TEST(FcntlRules, OwnerTypesMapBothWays)
{
    enum pid_type t;
    for (int type : {F_OWNER_TID, F_OWNER_PID, F_OWNER_PGRP}) {
        ASSERT_EQ(fcntl_owner_type(type, &t), 0);
        EXPECT_EQ(fcntl_owner_ex_type(t), type);
    }
    EXPECT_EQ(fcntl_owner_type(3, &t), -EINVAL);
    EXPECT_EQ(fcntl_owner_type(-1, &t), -EINVAL);
}

TEST(FcntlRules, CompatLocks)
{
    compat_flock in = {1, 0, -5, -1, 77};
    flock k;
    compat_flock_in(&k, &in);
    EXPECT_EQ(k.l_start, -5); // sign-extended
    EXPECT_EQ(k.l_len, -1);

    compat_flock out;
    k.l_start = 0x80000000LL;
    EXPECT_EQ(compat_flock_out(&out, &k), -EOVERFLOW);
    k.l_start = 10;
    k.l_len = 3LL << 31;
    ASSERT_EQ(compat_flock_out(&out, &k), 0);
    EXPECT_EQ(out.l_len, 0x7fffffff);
    EXPECT_EQ(out.l_pid, 77);

    compat_flock64 o64;
    memset(&o64, 0xff, sizeof(o64));
    k.l_start = 5LL << 32;
    compat_flock64_out(&o64, &k);
    EXPECT_EQ(o64.l_start, 5LL << 32);
    EXPECT_EQ(o64.__pad0, 0);
    EXPECT_EQ(o64.__pad1, 0);
}

} // namespace
