// Host tests of the wait encodings: statuses, waitid events and the checks
// of the wait4 and waitid arguments.
#include <ovrel/errno.h>
#include <climits>
#include "../../../kernel/exit_internal.h"

namespace {

TEST(WaitCodes, Statuses)
{
    // The exit code's low byte lands in bits 8 to 15: 42 gives 0x2a00, and -1 keeps only 0xff,
    // giving 0xff00.
    EXPECT_EQ(exit_status_from_code(42), 42 << 8);
    EXPECT_EQ(exit_status_from_code(256), 0); // only the low byte is kept
    EXPECT_EQ(exit_status_from_code(-1), 0xff00);
    // A stop puts the signal in the second byte above the marker 0x7f, so SIGSTOP, 19 or 0x13,
    // gives 0x137f.
    EXPECT_EQ(wait_stopped_status(SIGSTOP), 0x137f);
    EXPECT_EQ(WAIT_CONTINUED_STATUS, 0xffff);
}

TEST(WaitCodes, WaitidEventOfDeadChild)
{
    // Zero low bits mean a normal exit, whose status is the second byte. Otherwise the low bits
    // hold the signal, and 0x80 marks a core dump and is stripped: 0x8b reports signal 11.
    struct {
        int status, cause, info_status;
    } cases[] = {
        {42 << 8, CLD_EXITED, 42},
        {0, CLD_EXITED, 0},
        {SIGKILL, CLD_KILLED, SIGKILL},
        {SIGSEGV | 0x80, CLD_DUMPED, SIGSEGV},
    };
    for (auto &c : cases) {
        int cause = -1, st = -1;
        wait_info_from_exit_status(c.status, &cause, &st);
        EXPECT_EQ(cause, c.cause) << std::hex << c.status;
        EXPECT_EQ(st, c.info_status) << std::hex << c.status;
    }
}

TEST(WaitCodes, Wait4Selectors)
{
    struct {
        pid_t upid;
        int ret, type;
        pid_t nr;
    } cases[] = {
        {-1, 0, PIDTYPE_ANY_CHILD, 0}, {-5, 0, PIDTYPE_PGID, 5}, {0, 0, PIDTYPE_PGID, 0},
        {7, 0, PIDTYPE_PID, 7},        {INT_MIN, -ESRCH, -1, -1},
    };
    // Both outputs start at -1, so the INT_MIN row also shows that a refusal leaves them
    // unwritten. INT_MIN has no positive counterpart to serve as a group number.
    for (auto &c : cases) {
        int type = -1;
        pid_t nr = -1;
        EXPECT_EQ(wait4_selector(c.upid, &type, &nr), c.ret) << c.upid;
        EXPECT_EQ(type, c.type) << c.upid;
        EXPECT_EQ(nr, c.nr) << c.upid;
    }
}

TEST(WaitCodes, WaitidSelectors)
{
    // Zero is valid for P_PGID but not for P_PID, and P_ALL ignores the id.
    struct {
        int which;
        pid_t upid;
        int ret, type;
    } cases[] = {
        {P_ALL, 99, 0, PIDTYPE_ANY_CHILD}, {P_PID, 3, 0, PIDTYPE_PID}, {P_PID, 0, -EINVAL, -1},
        {P_PGID, 0, 0, PIDTYPE_PGID},      {P_PGID, -1, -EINVAL, -1},  {P_PIDFD, 4, 0, PIDTYPE_PID},
        {P_PIDFD, -1, -EINVAL, -1},        {4, 1, -EINVAL, -1},
    };
    for (auto &c : cases) {
        int type = -1;
        pid_t nr = -1;
        EXPECT_EQ(waitid_selector(c.which, c.upid, &type, &nr), c.ret) << c.which << " " << c.upid;
        EXPECT_EQ(type, c.type) << c.which << " " << c.upid;
    }
}

TEST(WaitCodes, Options)
{
    EXPECT_EQ(wait4_options_check(WNOHANG | WUNTRACED | WCONTINUED | (int)__WALL), 0);
    // __WCLONE is the top bit of a 32-bit word, hence the cast to int.
    EXPECT_EQ(wait4_options_check((int)__WCLONE | __WNOTHREAD), 0);
    EXPECT_EQ(wait4_options_check(WNOWAIT), -EINVAL);
    EXPECT_EQ(wait4_options_check(WEXITED), -EINVAL);
    EXPECT_EQ(waitid_options_check(WEXITED | WNOWAIT), 0);
    EXPECT_EQ(waitid_options_check(WSTOPPED), 0);
    EXPECT_EQ(waitid_options_check(WCONTINUED | WNOHANG), 0);
    EXPECT_EQ(waitid_options_check(WNOHANG), -EINVAL); // none of the three events
    // A valid event does not excuse an unknown bit.
    EXPECT_EQ(waitid_options_check(WEXITED | 0x10), -EINVAL);
}

} // namespace
