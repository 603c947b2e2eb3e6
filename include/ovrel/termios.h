#pragma once
// The kernel's terminal settings record, the standard settings and the
// conversions between speed codes and baud rates.
#include <ovrel/types.h>
#include <ovrel/compiler.h>
#include <uapi/ovrel/termios.h>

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
static_assert(__builtin_offsetof(ktermios, c_cc) == 17);
static_assert(__builtin_offsetof(ktermios, c_ispeed) == 36);
static_assert(__builtin_offsetof(ktermios, c_ospeed) == 40);

// The settings most drivers start their lines with: 38400 baud, 8 data
// bits, canonical input with echo and signals.
extern const ktermios tty_std_termios;

// Stores both speeds and the speed codes that name them (BOTHER when no
// standard speed is within 2%); an output speed of 0 drops the input too.
void tty_termios_encode_baud_rate(ktermios *termios, unsigned int ibaud, unsigned int obaud);
// The output speed the control flags (or the speed field, for BOTHER) give.
unsigned int tty_termios_baud_rate(const ktermios *termios);
// The input speed: its own code, or the output speed when the code is 0.
unsigned int tty_termios_input_baud_rate(const ktermios *termios);
// Keeps HUPCL, CREAD and CLOCAL of `new_termios` and takes every other
// control bit and both speeds from `old` (drivers that cannot change them).
void tty_termios_copy_hw(ktermios *new_termios, const ktermios *old);
// 1 when the speeds or the control bits other than HUPCL, CREAD and CLOCAL
// differ.
int tty_termios_hw_change(const ktermios *a, const ktermios *b);
// Character size (5-8) and frame size in bits (start, data, parity, address
// and stop bits) of control flags.
unsigned char tty_get_char_size(unsigned int cflag);
unsigned char tty_get_frame_size(unsigned int cflag);

// Conversions between the kernel record and the user forms.
// The 36-byte form: everything but the speeds.
void termios_to_user_form(const ktermios *k, termios *u);
// Overlays the 36-byte form (the speeds stay).
void user_form_to_termios(ktermios *k, const termios *u);
// The old form: low 16 bits of each flag word and the first 8 characters.
void termios_to_termio(const ktermios *k, termio *u);
// Replaces only the low 16 bits of each flag word, the line and the first 8
// control characters.
void termio_to_termios(ktermios *k, const termio *u);
// Recomputes both speed fields from the speed codes (BOTHER keeps the
// field), so that they always hold the real rate.
void tty_termios_update_speeds(ktermios *k);
