// Conversion between the speed codes of the control flags and baud rates.
#include <ovrel/termios.h>
#include <ovrel/kernel.h>

static const unsigned int baud_table[] = {
    0,      50,      75,      110,     134,     150,     200,     300,     600,     1200,    1800,
    2400,   4800,    9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,  576000,
    921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};

// Index 0-15 use codes 0-15, the rest the extended codes 0x1001 on.
static unsigned int baud_code(unsigned int index)
{
    return index < 16 ? index : (index - 15) | CBAUDEX;
}

unsigned int tty_termios_baud_rate(const ktermios *termios)
{
    unsigned int cbaud = termios->c_cflag & CBAUD;
    if (cbaud == BOTHER)
        return termios->c_ospeed;
    if (cbaud & CBAUDEX)
        cbaud = (cbaud & ~CBAUDEX) + 15;
    return cbaud < ARRAY_SIZE(baud_table) ? baud_table[cbaud] : 0;
}

unsigned int tty_termios_input_baud_rate(const ktermios *termios)
{
    unsigned int cbaud = (termios->c_cflag >> IBSHIFT) & CBAUD;
    if (cbaud == B0) // the same as the output
        return tty_termios_baud_rate(termios);
    if (cbaud == BOTHER)
        return termios->c_ispeed;
    if (cbaud & CBAUDEX)
        cbaud = (cbaud & ~CBAUDEX) + 15;
    return cbaud < ARRAY_SIZE(baud_table) ? baud_table[cbaud] : 0;
}

void tty_termios_encode_baud_rate(ktermios *termios, unsigned int ibaud, unsigned int obaud)
{
    int ifound = -1, ofound = -1;
    bool ibinput = false;

    if (obaud == 0) // the carrier drops: no input either
        ibaud = 0;
    // within 2% a standard speed is taken for the one asked
    int iclose = (int)(ibaud / 50), oclose = (int)(obaud / 50);
    termios->c_ispeed = ibaud;
    termios->c_ospeed = obaud;

    if (((termios->c_cflag >> IBSHIFT) & CBAUD) != B0)
        ibinput = true;
    // a speed asked for in the speed field must be met exactly
    if ((termios->c_cflag & CBAUD) == BOTHER) {
        oclose = 0;
        if (!ibinput)
            iclose = 0;
    }
    if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
        iclose = 0;

    termios->c_cflag &= ~CBAUD;
    termios->c_cflag &= ~(CBAUD << IBSHIFT);

    for (unsigned int i = 0; i < ARRAY_SIZE(baud_table); i++) {
        int diff_o = (int)obaud - (int)baud_table[i];
        if (diff_o >= -oclose && diff_o <= oclose) {
            termios->c_cflag |= baud_code(i);
            ofound = (int)i;
        }
        int diff_i = (int)ibaud - (int)baud_table[i];
        if (diff_i >= -iclose && diff_i <= iclose) {
            // the same code as the output needs no input code of its own
            if (ofound == (int)i && !ibinput) {
                ifound = (int)i;
            } else {
                ifound = (int)i;
                termios->c_cflag |= baud_code(i) << IBSHIFT;
            }
        }
    }
    if (ofound == -1)
        termios->c_cflag |= BOTHER;
    if (ifound == -1 && (ibaud != obaud || ibinput))
        termios->c_cflag |= BOTHER << IBSHIFT;
}
