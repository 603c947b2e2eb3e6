// The serial core's rate helpers that drivers call from set_termios: the
// baud rate a port can run a termios at, the 16x divisor, and the frame time.
#include <ovrel/serial_core.h>
#include <ovrel/printk.h>
#include <ovrel/kernel.h>
#include <ovrel/bug.h>
#include <ovrel/time.h>

unsigned int uart_get_baud_rate(uart_port *port, ktermios *termios, const ktermios *old,
                                unsigned int min, unsigned int max)
{
    // the speed field gives 38400 another meaning
    unsigned int altbaud;
    switch (port->flags & UPF_SPD_MASK) {
    case UPF_SPD_HI:
        altbaud = 57600;
        break;
    case UPF_SPD_VHI:
        altbaud = 115200;
        break;
    case UPF_SPD_SHI:
        altbaud = 230400;
        break;
    case UPF_SPD_WARP:
        altbaud = 460800;
        break;
    default:
        altbaud = 38400;
        break;
    }

    bool hung_up = false;
    for (unsigned int try_ = 0; try_ < 2; try_++) {
        unsigned int baud = tty_termios_baud_rate(termios);
        if (try_ == 0 && baud == 38400)
            baud = altbaud;
        // baud 0 is a hang-up: run the line at 9600 meanwhile
        if (baud == 0) {
            hung_up = true;
            baud = 9600;
        }
        if (baud >= min && baud <= max)
            return baud;

        // out of range: fall back to the old rate, else the nearest bound
        termios->c_cflag &= ~CBAUD;
        if (old) {
            baud = tty_termios_baud_rate(old);
            if (!hung_up)
                tty_termios_encode_baud_rate(termios, baud, baud);
            old = nullptr;
            continue;
        }
        if (!hung_up) {
            if (baud <= min)
                tty_termios_encode_baud_rate(termios, min + 1, min + 1);
            else
                tty_termios_encode_baud_rate(termios, max - 1, max - 1);
        }
    }
    WARN_ON(1);
    return 0;
}

unsigned int uart_get_divisor(uart_port *port, unsigned int baud)
{
    if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
        return port->custom_divisor;
    // nearest integer to uartclk / (16 x baud)
    return (unsigned int)(((u64)port->uartclk + 8ull * baud) / (16ull * baud));
}

