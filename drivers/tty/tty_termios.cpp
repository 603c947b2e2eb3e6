// The settings record: standard settings, the user forms and the helpers
// drivers use to read character and frame sizes. Pure record work, also
// built for the host tests.
#include <ovrel/termios.h>
#include <ovrel/string.h>

// The speed is held twice, as the B38400 code in c_cflag and as plain numbers in c_ispeed and
// c_ospeed; change them together.
const ktermios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = 0,
    .c_cc = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0, 0, 0},
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};

void termios_to_user_form(const ktermios *k, termios *u)
{
    u->c_iflag = k->c_iflag;
    u->c_oflag = k->c_oflag;
    u->c_cflag = k->c_cflag;
    u->c_lflag = k->c_lflag;
    u->c_line = k->c_line;
    memcpy(u->c_cc, k->c_cc, NCCS);
}

// The user form carries no numeric speeds, so k keeps its old c_ispeed and c_ospeed until
// tty_termios_update_speeds derives them again.
void user_form_to_termios(ktermios *k, const termios *u)
{
    k->c_iflag = u->c_iflag;
    k->c_oflag = u->c_oflag;
    k->c_cflag = u->c_cflag;
    k->c_lflag = u->c_lflag;
    k->c_line = u->c_line;
    memcpy(k->c_cc, u->c_cc, NCCS);
}

// Narrowing drops the high 16 bits of each flag word, and only the first NCC control characters
// fit. The memset clears padding too, so no stale memory is copied out.
void termios_to_termio(const ktermios *k, termio *u)
{
    memset(u, 0, sizeof(*u));
    u->c_iflag = (u16)k->c_iflag;
    u->c_oflag = (u16)k->c_oflag;
    u->c_cflag = (u16)k->c_cflag;
    u->c_lflag = (u16)k->c_lflag;
    u->c_line = k->c_line;
    memcpy(u->c_cc, k->c_cc, NCC);
}

// The old form carries only the low halves; the high halves stay.
static u32 low_half(u32 old, u16 v) { return (old & 0xffff0000u) | v; }

// k must already hold valid settings: a high half of 0x00010000 with a new low half of 0x0005
// gives 0x00010005.
void termio_to_termios(ktermios *k, const termio *u)
{
    k->c_iflag = low_half(k->c_iflag, u->c_iflag);
    k->c_oflag = low_half(k->c_oflag, u->c_oflag);
    k->c_cflag = low_half(k->c_cflag, u->c_cflag);
    k->c_lflag = low_half(k->c_lflag, u->c_lflag);
    k->c_line = u->c_line;
    memcpy(k->c_cc, u->c_cc, NCC);
}

void tty_termios_update_speeds(ktermios *k)
{
    k->c_ispeed = tty_termios_input_baud_rate(k);
    k->c_ospeed = tty_termios_baud_rate(k);
}

// HUPCL, CREAD and CLOCAL stay as requested, being software choices; the other c_cflag bits and
// the speeds come from old.
void tty_termios_copy_hw(ktermios *new_termios, const ktermios *old)
{
    new_termios->c_cflag &= HUPCL | CREAD | CLOCAL;
    new_termios->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
    new_termios->c_ispeed = old->c_ispeed;
    new_termios->c_ospeed = old->c_ospeed;
}

// Ignores the same three bits that tty_termios_copy_hw leaves alone. XOR leaves just the differing
// bits, so toggling CLOCAL gives 0 and CS7 against CS8 gives 1.
int tty_termios_hw_change(const ktermios *a, const ktermios *b)
{
    if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
        return 1;
    if ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL))
        return 1;
    return 0;
}

unsigned char tty_get_char_size(unsigned int cflag)
{
    switch (cflag & CSIZE) {
    case CS5:
        return 5;
    case CS6:
        return 6;
    case CS7:
        return 7;
    default:
        return 8;
    }
}

// CS8 alone gives 2 + 8 = 10 bits; adding PARENB and CSTOPB makes 12.
unsigned char tty_get_frame_size(unsigned int cflag)
{
    unsigned char bits = 2 + tty_get_char_size(cflag); // start and stop bit
    if (cflag & CSTOPB)
        bits++;
    if (cflag & PARENB)
        bits++;
    if (cflag & ADDRB)
        bits++;
    return bits;
}
