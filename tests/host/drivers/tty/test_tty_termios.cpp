// Host tests of the settings record: the standard settings, the user forms
// (36-byte and the old 16-bit form), hardware-change checks and the sizes
// drivers derive from the control flags.
#include <ovrel/termios.h>

namespace {

TEST(TtyTermios, StandardSettings)
{
    EXPECT_EQ(tty_std_termios.c_iflag, 0x500u);
    EXPECT_EQ(tty_std_termios.c_oflag, 0x5u);
    EXPECT_EQ(tty_std_termios.c_cflag, 0x4BFu);
    EXPECT_EQ(tty_std_termios.c_lflag, 0x8A3Bu);
    static const u8 cc[NCCS] = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0, 0, 0};
    EXPECT_EQ(memcmp(tty_std_termios.c_cc, cc, NCCS), 0);
    EXPECT_EQ(tty_termios_baud_rate(&tty_std_termios), 38400u);
    EXPECT_EQ(tty_std_termios.c_ispeed, 38400u);
}

// The 36-byte form carries everything but the speeds, both ways.
TEST(TtyTermios, UserFormRoundTrip)
{
    ktermios k = tty_std_termios;
    k.c_line = 5;
    termios u;
    termios_to_user_form(&k, &u);
    EXPECT_EQ(u.c_cflag, k.c_cflag);
    EXPECT_EQ(u.c_line, 5);
    EXPECT_EQ(memcmp(u.c_cc, k.c_cc, NCCS), 0);

    u.c_lflag = 0;
    u.c_cc[VMIN] = 9;
    ktermios back = k;
    back.c_ospeed = 1234;
    user_form_to_termios(&back, &u);
    EXPECT_EQ(back.c_lflag, 0u);
    EXPECT_EQ(back.c_cc[VMIN], 9);
    EXPECT_EQ(back.c_ospeed, 1234u); // the speeds stay
}

// The old form replaces only the low halves and the first 8 characters.
TEST(TtyTermios, OldFormKeepsHighHalves)
{
    ktermios k = {};
    k.c_iflag = 0xABCD0000u | IXON;
    k.c_cflag = ADDRB | CS8;
    k.c_lflag = EXTPROC | ICANON;
    for (int i = 0; i < NCCS; i++)
        k.c_cc[i] = (u8)(100 + i);

    termio o;
    termios_to_termio(&k, &o);
    EXPECT_EQ(o.c_iflag, (u16)IXON);
    EXPECT_EQ(o.c_lflag, (u16)ICANON); // EXTPROC is above 16 bits
    EXPECT_EQ(o.c_cc[7], 107);

    o.c_iflag = ICRNL;
    o.c_cflag = CS7;
    o.c_lflag = 0;
    o.c_line = 2;
    for (int i = 0; i < NCC; i++)
        o.c_cc[i] = (u8)i;
    termio_to_termios(&k, &o);
    EXPECT_EQ(k.c_iflag, 0xABCD0000u | ICRNL);
    EXPECT_EQ(k.c_cflag, (u32)(ADDRB | CS7));
    EXPECT_EQ(k.c_lflag, (u32)EXTPROC);
    EXPECT_EQ(k.c_line, 2);
    EXPECT_EQ(k.c_cc[7], 7);
    EXPECT_EQ(k.c_cc[8], 108); // characters 8-18 unchanged
    EXPECT_EQ(k.c_cc[18], 118);
}

TEST(TtyTermios, HardwareChangeAndCopy)
{
    ktermios a = tty_std_termios, b = tty_std_termios;
    b.c_cflag ^= HUPCL | CLOCAL | CREAD;
    EXPECT_EQ(tty_termios_hw_change(&a, &b), 0);
    b.c_cflag ^= PARENB;
    EXPECT_EQ(tty_termios_hw_change(&a, &b), 1);
    b = a;
    b.c_ospeed = 9600;
    EXPECT_EQ(tty_termios_hw_change(&a, &b), 1);

    // a driver that cannot change the line keeps the old hardware bits
    ktermios n = a;
    n.c_cflag = CS7 | PARENB | CLOCAL;
    n.c_ospeed = 9600;
    tty_termios_copy_hw(&n, &a);
    EXPECT_EQ(n.c_cflag, (a.c_cflag & ~(HUPCL | CREAD | CLOCAL)) | CLOCAL);
    EXPECT_EQ(n.c_ospeed, a.c_ospeed);
}

TEST(TtyTermios, CharacterAndFrameSizes)
{
    static const struct {
        u32 cflag;
        unsigned chr, frame;
    } cases[] = {
        {CS5, 5, 7},
        {CS6, 6, 8},
        {CS7 | PARENB, 7, 10},
        {CS8, 8, 10},
        {CS8 | CSTOPB | PARENB, 8, 12},
        {CS8 | ADDRB, 8, 11},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cflag);
        EXPECT_EQ(tty_get_char_size(c.cflag), c.chr);
        EXPECT_EQ(tty_get_frame_size(c.cflag), c.frame);
    }
}

// The speed fields follow the codes.
TEST(TtyTermios, UpdateSpeeds)
{
    ktermios k = {};
    k.c_cflag = 0x1002 | B1200 << IBSHIFT;
    tty_termios_update_speeds(&k);
    EXPECT_EQ(k.c_ospeed, 115200u);
    EXPECT_EQ(k.c_ispeed, 1200u);
}

} // namespace
