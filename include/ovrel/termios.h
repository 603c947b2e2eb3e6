#pragma once
// The kernel's terminal settings record and the control-flag bits that the
// serial consoles build from their option texts.
#include <ovrel/types.h>
#include <ovrel/compiler.h>

#define NCCS 19

// Kernel termios (also the user termios2 form): the flag words, the line
// discipline, the control characters and both speeds in baud.
struct ktermios {
    u32 c_iflag;
    u32 c_oflag;
    u32 c_cflag;
    u32 c_lflag;
    u8 c_line;
    u8 c_cc[NCCS];
    u32 c_ispeed;
    u32 c_ospeed;
};
static_assert(sizeof(ktermios) == 44);
static_assert(__builtin_offsetof(ktermios, c_line) == 16);
static_assert(__builtin_offsetof(ktermios, c_ispeed) == 36);

// Control flags.
#define CBAUD 0x0000100f
#define B0 0x00000000
#define B9600 0x0000000d
#define B38400 0x0000000f
#define CSIZE 0x00000030
#define CS5 0x00000000
#define CS6 0x00000010
#define CS7 0x00000020
#define CS8 0x00000030
#define CSTOPB 0x00000040
#define CREAD 0x00000080
#define PARENB 0x00000100
#define PARODD 0x00000200
#define HUPCL 0x00000400
#define CLOCAL 0x00000800
#define CBAUDEX 0x00001000
#define BOTHER 0x00001000
#define CRTSCTS 0x80000000
// the input speed code sits above the output one
#define IBSHIFT 16

// Modem-control lines.
#define TIOCM_DTR 0x002
#define TIOCM_RTS 0x004

// Stores both speeds and the speed codes that name them (BOTHER when no
// standard speed is within 2%); an output speed of 0 drops the input too.
void tty_termios_encode_baud_rate(ktermios *termios, unsigned int ibaud, unsigned int obaud);
// The output speed the control flags (or the speed field, for BOTHER) give.
unsigned int tty_termios_baud_rate(const ktermios *termios);
