// Signal sets, the signal classes and the record layouts of (signal, code)
// pairs.
#include <gtest/gtest.h>
#include <ovrel/signal.h>

// Signal N lives in bit N-1 because there is no signal 0: signal 1 takes bit 0 and signal 64 takes
// bit 63, so one 64-bit word holds them all.
TEST(SignalSet, BitNMinusOneForSignalN)
{
    sigset_t s;
    // The set starts as uninitialised stack memory, and the whole word is compared below, so it
    // must be emptied before signals are added.
    sigemptyset(&s);
    sigaddset(&s, 1);
    sigaddset(&s, 64);
    EXPECT_EQ(s.sig[0], 1UL | (1UL << 63));
    EXPECT_TRUE(sigismember(&s, 64));
    EXPECT_FALSE(sigismember(&s, 2));
    sigdelset(&s, 1);
    EXPECT_EQ(s.sig[0], 1UL << 63);

    // Bits 2 and 3 against bits 1 and 3, so each operation gives a different word. The and-not
    // result shows the operand order: a without b is 0b0100, while b without a would be 0b0010.
    sigset_t a, b, r;
    siginitset(&a, 0b1100);
    siginitset(&b, 0b1010);
    sigorsets(&r, &a, &b);
    EXPECT_EQ(r.sig[0], 0b1110UL);
    sigandsets(&r, &a, &b);
    EXPECT_EQ(r.sig[0], 0b1000UL);
    sigandnsets(&r, &a, &b);
    EXPECT_EQ(r.sig[0], 0b0100UL);
    // pending against a mask: a bit of the set outside the mask
    EXPECT_TRUE(has_pending_signals(&a, &b));
    // Every pending signal is also blocked here, so nothing is deliverable.
    EXPECT_FALSE(has_pending_signals(&b, &b));
}

TEST(SignalSet, ClassesExcludeRealTimeSignals)
{
    // every number from 32 up belongs to no class, whatever the masks hold
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) {
        EXPECT_FALSE(sig_kernel_only(sig)) << sig;
        EXPECT_FALSE(sig_kernel_coredump(sig)) << sig;
        EXPECT_FALSE(sig_kernel_ignore(sig)) << sig;
        EXPECT_FALSE(sig_kernel_stop(sig)) << sig;
    }
    // SIGSTOP is the one row in two classes, so the classes are not exclusive. SIGTERM and SIGUSR1
    // belong to none.
    struct {
        int sig;
        bool only, stop, ignore, coredump;
    } table[] = {
        {SIGKILL, true, false, false, false}, {SIGSTOP, true, true, false, false},
        {SIGTSTP, false, true, false, false}, {SIGTTOU, false, true, false, false},
        {SIGCHLD, false, false, true, false}, {SIGCONT, false, false, true, false},
        {SIGWINCH, false, false, true, false}, {SIGURG, false, false, true, false},
        {SIGSEGV, false, false, false, true}, {SIGQUIT, false, false, false, true},
        {SIGXFSZ, false, false, false, true}, {SIGSYS, false, false, false, true},
        {SIGTERM, false, false, false, false}, {SIGUSR1, false, false, false, false},
    };
    for (auto &c : table) {
        EXPECT_EQ(sig_kernel_only(c.sig), c.only) << c.sig;
        EXPECT_EQ(sig_kernel_stop(c.sig), c.stop) << c.sig;
        EXPECT_EQ(sig_kernel_ignore(c.sig), c.ignore) << c.sig;
        EXPECT_EQ(sig_kernel_coredump(c.sig), c.coredump) << c.sig;
    }
}

TEST(SignalLayout, ByCodeAndSignal)
{
    // A positive code is first held against the signal's own table, then against the small generic
    // poll codes, and whatever fits neither falls back to SIL_KILL. SIGSEGV with 10 misses both,
    // while SIGUSR1 with 3 has no table and lands in the poll range.
    struct {
        int sig, code;
        enum siginfo_layout layout;
    } table[] = {
        {SIGUSR1, SI_USER, SIL_KILL},
        {SIGUSR1, SI_KERNEL, SIL_KILL},
        {SIGUSR1, SI_TKILL, SIL_RT},
        {SIGRTMIN, SI_QUEUE, SIL_RT},
        {SIGALRM, SI_TIMER, SIL_TIMER},
        {SIGIO, SI_SIGIO, SIL_POLL},
        {SIGSEGV, SEGV_MAPERR, SIL_FAULT},
        {SIGSEGV, SEGV_BNDERR, SIL_FAULT_BNDERR},
        {SIGSEGV, SEGV_PKUERR, SIL_FAULT_PKUERR},
        {SIGSEGV, 9, SIL_FAULT},   // the table's last code
        {SIGSEGV, 10, SIL_KILL},   // past the table and past the generic codes
        {SIGBUS, BUS_MCEERR_AR, SIL_FAULT_MCEERR},
        {SIGBUS, BUS_MCEERR_AO, SIL_FAULT_MCEERR},
        {SIGTRAP, TRAP_BRKPT, SIL_FAULT},
        {SIGTRAP, TRAP_PERF, SIL_FAULT_PERF_EVENT},
        {SIGCHLD, CLD_STOPPED, SIL_CHLD},
        {SIGSYS, SYS_SECCOMP, SIL_SYS},
        {SIGPOLL, POLL_HUP, SIL_POLL},
        {SIGUSR1, 3, SIL_POLL},    // a signal without a table: small codes poll
        {SIGUSR1, 7, SIL_KILL},
        {SIGILL, 11, SIL_FAULT},
        {SIGILL, 12, SIL_KILL},
    };
    for (auto &c : table)
        EXPECT_EQ(siginfo_layout((unsigned)c.sig, c.code), c.layout) << c.sig << "/" << c.code;
}

TEST(SignalLayout, KnownPairs)
{
    // Unlike the layout lookup, which answers SIL_KILL for a code it does not recognise, this
    // check tells such codes apart: SIGUSR2 with 7 is unknown here. The negative codes are not one
    // range either, since -8 is refused but the lower SI_ASYNCNL is accepted.
    EXPECT_TRUE(known_siginfo_layout(SIGUSR1, SI_KERNEL));
    EXPECT_TRUE(known_siginfo_layout(SIGUSR1, SI_USER));
    EXPECT_TRUE(known_siginfo_layout(SIGUSR1, SI_DETHREAD));
    EXPECT_FALSE(known_siginfo_layout(SIGUSR1, -8));
    EXPECT_TRUE(known_siginfo_layout(SIGUSR1, SI_ASYNCNL));
    EXPECT_TRUE(known_siginfo_layout(SIGFPE, 15));
    EXPECT_FALSE(known_siginfo_layout(SIGFPE, 16));
    EXPECT_TRUE(known_siginfo_layout(SIGUSR2, 6));
    EXPECT_FALSE(known_siginfo_layout(SIGUSR2, 7));
    EXPECT_FALSE(known_siginfo_layout(SIGUSR2, 200));
}

TEST(SignalRecord, UserLayouts)
{
    // The kernel keeps the first 48 bytes of the 128-byte user record.
    EXPECT_EQ(sizeof(kernel_siginfo), 48u);
    // These sizes are part of the binary interface with user programs, so a changed field must not
    // alter them.
    EXPECT_EQ(sizeof(siginfo_t), 128u);
    EXPECT_EQ(sizeof(struct sigaction), 32u);
    EXPECT_EQ(sizeof(stack_t), 24u);
    kernel_siginfo info;
    clear_siginfo(&info);
    info.si_pid = 0x11223344;
    info.si_uid = 0x55667788;
    // the timer's fields share the kill fields' bytes
    EXPECT_EQ(info.si_tid, 0x11223344);
    // The two stored values differ, so swapped or shifted fields would show up. The cast only
    // makes both sides of the comparison unsigned.
    EXPECT_EQ((unsigned)info.si_overrun, 0x55667788u);
}
