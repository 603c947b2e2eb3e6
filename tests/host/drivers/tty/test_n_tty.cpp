// N_TTY input processing: canonical editing, character mapping, echo,
// signal characters, the canonical line limit and flooding.
#include "n_tty_fixture.h"

#define CTRL(c) ((c) & 0x1f)

TEST_F(NttyTest, CanonicalEditing)
{
    struct {
        const char *name;
        std::string in;
        std::string line;
    } cases[] = {
        {"erase", std::string("abc\x7f") + "d\n", "abd\n"},
        {"kill", std::string("abc") + (char)CTRL('U') + "xy\n", "xy\n"},
        {"werase removes a word and the blank after it", std::string("foo bar ") + (char)CTRL('W') + "\n",
         "foo \n"},
        {"erase on an empty line does nothing", std::string("\x7f\x7f") + "a\n", "a\n"},
        {"literal next stores the erase character", std::string("a") + (char)CTRL('V') + "\x7f\n",
         "a\x7f\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        feed(c.in);
        std::string got;
        EXPECT_EQ(read(got), (ssize_t)c.line.size());
        EXPECT_EQ(got, c.line);
    }
}

TEST_F(NttyTest, EndOfFile)
{
    std::string got;
    // at the start of a line: a zero-length read
    feed(std::string(1, CTRL('D')));
    EXPECT_EQ(read(got), 0);
    // after characters: they are delivered without the end-of-file character
    feed(std::string("abc") + (char)CTRL('D'));
    EXPECT_EQ(read(got), 3);
    EXPECT_EQ(got, "abc");
}

TEST_F(NttyTest, CarriageReturnAndNewlineMapping)
{
    struct {
        u32 iflag;
        std::string in;
        std::string out;
    } cases[] = {
        {ICRNL, "a\r", "a\n"},
        {0, "a\r\n", "a\r\n"},
        {IGNCR, "a\rb\n", "ab\n"},
        {INLCR, "a\n", "a\r"},
        {INLCR | ICRNL, "a\r\n", "a\n\r"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.in);
        set_termios(c.iflag, OPOST | ONLCR, 0); // raw: every byte is returned
        set_raw(1, 0);
        tty.termios.c_iflag = c.iflag;
        ldops.set_termios(&tty, &tty.termios);
        feed(c.in);
        std::string got;
        read(got);
        EXPECT_EQ(got, c.out);
    }
}

TEST_F(NttyTest, EchoesControlCharactersAsCaretLetter)
{
    feed(std::string("a") + (char)CTRL('A') + "\t\n");
    EXPECT_EQ(fake_out, "a^A\t\r\n");
    fake_out.clear();
    // without ECHOCTL the byte itself goes out
    set_termios(ICRNL, OPOST | ONLCR, ICANON | ECHO);
    feed(std::string(1, CTRL('A')));
    EXPECT_EQ(fake_out, "\x01");
}

TEST_F(NttyTest, EraseEchoes)
{
    // a printable character: backspace, space, backspace
    feed("ab\x7f");
    EXPECT_EQ(fake_out, "ab\b \b");
    fake_out.clear();
    // a ^X echo takes two columns: erased twice
    feed(std::string(1, CTRL('A')) + "\x7f");
    EXPECT_EQ(fake_out, "^A\b \b\b \b");
    fake_out.clear();
    // a tab backs up to where the tab started: "a" then tab is column 8,
    // the tab area began at column 1 -> 7 backspaces
    feed("\t\x7f");
    EXPECT_EQ(fake_out, "\t\b\b\b\b\b\b\b");
    fake_out.clear();
    // KILL without ECHOKE echoes the character and a newline with ECHOK
    set_termios(ICRNL, OPOST | ONLCR, ICANON | ECHO | ECHOK | ECHOCTL);
    feed(std::string("x") + (char)CTRL('U'));
    EXPECT_EQ(fake_out, "x^U\r\n");
}

TEST_F(NttyTest, SignalCharacters)
{
    feed("pending");
    feed(std::string(1, CTRL('C')));
    ASSERT_EQ(fake_log.signals.size(), 1u);
    EXPECT_EQ(fake_log.signals[0], SIGINT);
    // without NOFLSH pending input and driver output are thrown away
    EXPECT_EQ(fake_log.driver_flushes, 1);
    EXPECT_EQ(ld()->input_head, ld()->input_tail);
    EXPECT_NE(fake_out.find("^C"), std::string::npos);

    set_termios(ICRNL, OPOST, ISIG | ICANON | NOFLSH);
    feed("kept");
    feed(std::string(1, CTRL('\\')));
    feed(std::string(1, CTRL('Z')));
    EXPECT_EQ(fake_log.signals, (std::vector<int>{SIGINT, SIGQUIT, SIGTSTP}));
    EXPECT_EQ(fake_log.driver_flushes, 1);
    EXPECT_EQ(ld()->input_head - ld()->input_tail, 4u);
}

TEST_F(NttyTest, SoftwareFlowControl)
{
    feed(std::string(1, CTRL('S')));
    EXPECT_TRUE(tty.output_stopped);
    feed(std::string(1, CTRL('Q')));
    EXPECT_FALSE(tty.output_stopped);
    // IXANY: any character but the signal ones restarts output
    set_termios(IXON | IXANY, OPOST, ICANON);
    feed(std::string(1, CTRL('S')));
    feed("x");
    EXPECT_FALSE(tty.output_stopped);
    // nothing of the flow characters is stored
    EXPECT_EQ(ld()->input_head - ld()->input_tail, 1u);
}

TEST_F(NttyTest, ErrorMarking)
{
    u8 parity[] = {TTY_PARITY};
    set_termios(INPCK | PARMRK, 0, 0);
    set_raw(1, 0);
    tty.termios.c_iflag = INPCK | PARMRK;
    ldops.set_termios(&tty, &tty.termios);
    feed("a", parity);
    feed("\xff");
    std::string got;
    read(got);
    EXPECT_EQ(got, std::string("\xff\x00" "a" "\xff\xff", 5));

    // INPCK with IGNPAR drops; without INPCK the character is kept (a
    // driver that cannot leave flags out, so the raw path looks at them)
    driver.flags = 0;
    tty.termios.c_iflag = INPCK | IGNPAR;
    ldops.set_termios(&tty, &tty.termios);
    feed("b", parity);
    tty.termios.c_iflag = 0;
    ldops.set_termios(&tty, &tty.termios);
    feed("c", parity);
    got.clear();
    read(got);
    EXPECT_EQ(got, "c");
}

TEST_F(NttyTest, OverlongCanonicalLineKeepsItsEnd)
{
    set_termios(0, 0, ICANON);
    for (int i = 0; i < 5; i++)
        feed(std::string(1000, 'a'));
    feed("z\n");
    std::string got;
    EXPECT_EQ(read(got), 4096);
    // 4095 characters survive; the last position took the line end
    EXPECT_EQ(got.size(), 4096u);
    EXPECT_EQ(got.substr(0, 4095), std::string(4095, 'a'));
    EXPECT_EQ(got.back(), '\n');
}

TEST_F(NttyTest, FloodingRawInput)
{
    set_raw(1, 0);
    // with flow control the discipline takes what fits and blocks the rest
    EXPECT_EQ(feed2(std::string(5000, 'x')), 4095u);
    EXPECT_TRUE(ld()->input_blocked);
    EXPECT_EQ(fake_log.throttles, 1);
    EXPECT_EQ(feed2("more"), 0u);

    // reading makes room: the flip-buffer work is restarted and the driver
    // unthrottled once at most 128 characters are left
    std::string got;
    EXPECT_EQ(read(got, 4000), 4000);
    EXPECT_FALSE(ld()->input_blocked);
    EXPECT_GE(fake_log.restarts, 1);
    EXPECT_EQ(fake_log.unthrottles, 1);
}

TEST_F(NttyTest, FloodingWithoutFlowControlDropsTheRest)
{
    set_raw(1, 0);
    feed(std::string(5000, 'x'));
    EXPECT_EQ(ld()->input_head - ld()->input_tail, 4095u);
    EXPECT_FALSE(ld()->input_blocked);
}

TEST_F(NttyTest, SwitchToCanonicalMakesPendingInputOneLine)
{
    set_raw(1, 0);
    feed("abc");
    set_termios(0, 0, ICANON);
    std::string got;
    EXPECT_EQ(read(got), 3);
    EXPECT_EQ(got, "abc");
}
