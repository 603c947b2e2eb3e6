// Host tests of the job-control decision: what a process outside the
// foreground group gets when it reads or changes its terminal.
#include "../../../../drivers/tty/tty_jobctrl_rules.h"

namespace {

TEST(TtyJobctrl, BackgroundDecisions)
{
    static const struct {
        const char *what;
        tty_bg_facts f;
        bool ttin;
        tty_bg_verdict v;
    } cases[] = {
        {"not our terminal", {false, true, false, false, false}, true, TTY_BG_PROCEED},
        {"no foreground group", {true, false, false, false, false}, true, TTY_BG_PROCEED},
        {"foreground reader", {true, true, true, false, false}, true, TTY_BG_PROCEED},
        {"background reader", {true, true, false, false, false}, true, TTY_BG_SIGNAL},
        {"background write (TOSTOP)", {true, true, false, false, false}, false, TTY_BG_SIGNAL},
        {"read, SIGTTIN refused", {true, true, false, true, false}, true, TTY_BG_EIO},
        {"write, SIGTTOU refused", {true, true, false, true, false}, false, TTY_BG_PROCEED},
        {"orphaned reader", {true, true, false, false, true}, true, TTY_BG_EIO},
        {"orphaned writer", {true, true, false, false, true}, false, TTY_BG_EIO},
        // a refused SIGTTOU lets even an orphaned group write
        {"orphaned writer, SIGTTOU refused", {true, true, false, true, true}, false, TTY_BG_PROCEED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tty_bg_decide(c.f, c.ttin), c.v);
    }
}

} // namespace
