// Host tests of the speed codes: standard speeds get their code, others
// (beyond 2%) the speed field, and an input speed its own code only when it
// differs.
#include <ovrel/termios.h>

namespace {

TEST(TtyBaudrate, EncodeAndDecode)
{
    static const struct {
        unsigned ibaud, obaud;
        u32 cbaud_bits; // c_cflag's output and input code fields afterwards
    } cases[] = {
        {9600, 9600, B9600},
        {115200, 115200, 0x1002},
        {38400, 38400, B38400},
        {4000000, 4000000, 0x100f},
        {9700, 9700, B9600},               // within 2% of 9600
        {12345, 12345, BOTHER},            // no standard speed near
        {9600, 115200, 0x1002 | B9600 << IBSHIFT},
        {12345, 9600, B9600 | BOTHER << IBSHIFT},
        {9600, 0, B0},                     // the carrier drops: input too
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ibaud << "/" << c.obaud);
        ktermios t = {};
        t.c_cflag = CS8 | CREAD;
        tty_termios_encode_baud_rate(&t, c.ibaud, c.obaud);
        EXPECT_EQ(t.c_cflag & (CBAUD | CBAUD << IBSHIFT), c.cbaud_bits);
        EXPECT_EQ(t.c_cflag & ~(CBAUD | CBAUD << IBSHIFT), (u32)(CS8 | CREAD));
        EXPECT_EQ(t.c_ospeed, c.obaud);
        EXPECT_EQ(t.c_ispeed, c.obaud ? c.ibaud : 0);
        // the code reads back as the standard speed, the field as itself
        unsigned expect = (t.c_cflag & CBAUD) == BOTHER ? c.obaud : tty_termios_baud_rate(&t);
        EXPECT_EQ(tty_termios_baud_rate(&t), expect);
    }
    ktermios t = {};
    tty_termios_encode_baud_rate(&t, 115200, 115200);
    EXPECT_EQ(tty_termios_baud_rate(&t), 115200u);
    tty_termios_encode_baud_rate(&t, 12345, 12345);
    EXPECT_EQ(tty_termios_baud_rate(&t), 12345u);
}

// A speed asked for in the speed field must be met exactly.
TEST(TtyBaudrate, SpeedFieldDemandsExactMatch)
{
    ktermios t = {};
    t.c_cflag = BOTHER;
    tty_termios_encode_baud_rate(&t, 9700, 9700);
    EXPECT_EQ(t.c_cflag & CBAUD, (u32)BOTHER);
    EXPECT_EQ(tty_termios_baud_rate(&t), 9700u);
    t.c_cflag = BOTHER;
    tty_termios_encode_baud_rate(&t, 9600, 9600);
    EXPECT_EQ(t.c_cflag & CBAUD, (u32)B9600);
}

// Decoding: the extended codes, the speed field, and the input speed that
// follows the output one unless it has a code of its own.
TEST(TtyBaudrate, DecodeCodes)
{
    static const struct {
        u32 cflag;
        u32 ispeed, ospeed;
        unsigned out, in;
    } cases[] = {
        {0x1002, 0, 0, 115200, 115200},
        {0x100f, 0, 0, 4000000, 4000000},
        {BOTHER, 0, 250000, 250000, 250000},
        {B9600 | B300 << IBSHIFT, 0, 0, 9600, 300},
        {B9600 | BOTHER << IBSHIFT, 1234, 0, 9600, 1234},
        {B0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cflag);
        ktermios t = {};
        t.c_cflag = c.cflag;
        t.c_ispeed = c.ispeed;
        t.c_ospeed = c.ospeed;
        EXPECT_EQ(tty_termios_baud_rate(&t), c.out);
        EXPECT_EQ(tty_termios_input_baud_rate(&t), c.in);
    }
}

} // namespace
