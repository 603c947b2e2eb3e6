// Host tests of the serial console helpers: the option text, the line
// settings built from it, and the carriage return before each line feed.
#include <ovrel/serial_core.h>
#include <string>

namespace {

TEST(SerialConsole, ParseOptions)
{
    static const struct {
        const char *text;
        int baud, parity, bits, flow;
    } cases[] = {
        {"9600e7r", 9600, 'e', 7, 'r'},
        {"115200", 115200, 'n', 8, 'n'}, // absent parts keep the defaults
        {"x", 0, 'x', 8, 'n'},           // no digits: baud 0, nothing checked
        {"38400o", 38400, 'o', 8, 'n'},
        {"19200n8xyz", 19200, 'n', 8, 'x'},
        {"", 0, 'n', 8, 'n'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int baud = -1, parity = 'n', bits = 8, flow = 'n';
        uart_parse_options(c.text, &baud, &parity, &bits, &flow);
        EXPECT_EQ(baud, c.baud);
        EXPECT_EQ(parity, c.parity);
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(flow, c.flow);
    }
}

struct fake_uart {
    uart_port port{};
    ktermios termios{};
    ktermios old{};
    int calls = 0;
    std::string out;
    static fake_uart *of(uart_port *p) { return reinterpret_cast<fake_uart *>(p); }
    static void set_termios(uart_port *p, ktermios *t, const ktermios *old)
    {
        of(p)->termios = *t;
        of(p)->old = *old;
        of(p)->calls++;
    }
    static void putchar(uart_port *p, unsigned char c) { of(p)->out += (char)c; }
};
const uart_ops fake_ops = {.set_termios = fake_uart::set_termios};

TEST(SerialConsole, SetOptionsBuildsTheLineSettings)
{
    static const struct {
        int baud, parity, bits, flow;
        u32 cflag;
    } cases[] = {
        {115200, 'n', 8, 'n', CREAD | HUPCL | CLOCAL | CS8 | 0x1002},
        {9600, 'e', 7, 'r', CREAD | HUPCL | CLOCAL | CS7 | PARENB | CRTSCTS | B9600},
        {9600, 'O', 8, 'n', CREAD | HUPCL | CLOCAL | CS8 | PARENB | PARODD | B9600},
        {9600, 'E', 5, 'x', CREAD | HUPCL | CLOCAL | CS8 | PARENB | B9600}, // only 7 is not 8
        {12345, 'x', 8, 'n', CREAD | HUPCL | CLOCAL | CS8 | BOTHER},      // unknown parity: none
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.baud);
        fake_uart u;
        u.port.ops = &fake_ops;
        u.old.c_cflag = 0xdead; // proves the old settings handed over are all zero
        console co = {};
        ASSERT_EQ(uart_set_options(&u.port, &co, c.baud, c.parity, c.bits, c.flow), 0);
        EXPECT_EQ(u.calls, 1);
        EXPECT_EQ(u.termios.c_cflag, c.cflag);
        EXPECT_EQ(u.termios.c_ispeed, (u32)c.baud);
        EXPECT_EQ(u.termios.c_ospeed, (u32)c.baud);
        EXPECT_EQ(u.termios.c_iflag | u.termios.c_oflag | u.termios.c_lflag, 0u);
        EXPECT_EQ(u.old.c_cflag, 0u);
        EXPECT_TRUE(u.port.mctrl & TIOCM_DTR);
        // kept for the line's first start-up
        EXPECT_EQ((u32)co.cflag, c.cflag);
        EXPECT_EQ(co.ispeed, (u32)c.baud);
        EXPECT_EQ(co.ospeed, (u32)c.baud);
    }
    // without a console nothing is stored anywhere else
    fake_uart u;
    u.port.ops = &fake_ops;
    ASSERT_EQ(uart_set_options(&u.port, nullptr, 9600, 'n', 8, 'n'), 0);
    EXPECT_EQ(u.termios.c_cflag & CBAUD, (u32)B9600);
}

TEST(SerialConsole, WriteAddsCarriageReturns)
{
    fake_uart u;
    const char text[] = "a\nb\n\nc";
    uart_console_write(&u.port, text, sizeof(text) - 1, fake_uart::putchar);
    EXPECT_EQ(u.out, "a\r\nb\r\n\r\nc");
    u.out.clear();
    uart_console_write(&u.port, text, 1, fake_uart::putchar); // count bounds the text
    EXPECT_EQ(u.out, "a");
}

} // namespace
