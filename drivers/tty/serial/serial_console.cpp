// The option text of serial consoles ("115200n8", "9600e7r") and the
// helpers every serial console writes and sets its line through.
#include <ovrel/serial_core.h>
#include <ovrel/kstrtox.h>
#include <ovrel/string.h>

void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow)
{
    const char *s = options;
    *baud = (int)simple_strtoul(s, nullptr, 10);
    while (*s >= '0' && *s <= '9')
        s++;
    if (*s)
        *parity = *s++;
    if (*s)
        *bits = *s++ - '0';
    if (*s)
        *flow = *s;
}

int uart_set_options(uart_port *port, console *co, int baud, int parity, int bits, int flow)
{
    // an enabled console of this line is printing under the lock already
    if (!uart_console_enabled(port) && !port->console_reinit)
        spin_lock_init(&port->lock);

    ktermios termios = {};
    static const ktermios dummy = {};
    termios.c_cflag |= CREAD | HUPCL | CLOCAL;
    tty_termios_encode_baud_rate(&termios, (unsigned int)baud, (unsigned int)baud);
    termios.c_cflag |= bits == 7 ? CS7 : CS8;
    switch (parity) {
    case 'o':
    case 'O':
        termios.c_cflag |= PARODD;
        fallthrough;
    case 'e':
    case 'E':
        termios.c_cflag |= PARENB;
        break;
    }
    if (flow == 'r')
        termios.c_cflag |= CRTSCTS;

    port->mctrl |= TIOCM_DTR;
    port->ops->set_termios(port, &termios, &dummy);
    // the line's first start-up hands these to its tty
    if (co) {
        co->cflag = (int)termios.c_cflag;
        co->ispeed = termios.c_ispeed;
        co->ospeed = termios.c_ospeed;
    }
    return 0;
}

void uart_console_write(uart_port *port, const char *s, unsigned int count,
                        void (*putchar)(uart_port *, unsigned char))
{
    for (unsigned int i = 0; i < count; i++, s++) {
        if (*s == '\n')
            putchar(port, '\r');
        putchar(port, (unsigned char)*s);
    }
}
