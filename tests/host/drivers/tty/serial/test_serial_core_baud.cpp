// The serial core's rate choice and 16x divisor.
#include <ovrel/serial_core.h>

TEST(SerialCoreBaud, RateWithinBoundsAndFallbacks)
{
    uart_port port{};
    ktermios t{};

    // in range: as asked
    tty_termios_encode_baud_rate(&t, 19200, 19200);
    EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 9600, 115200), 19200u);

    // above max without old settings: max - 1 is encoded and matches the
    // standard 115200 within 2%
    t = {};
    tty_termios_encode_baud_rate(&t, 230400, 230400);
    EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 9600, 115200), 115200u);
    EXPECT_EQ(tty_termios_baud_rate(&t), 115200u);

    // below min: min + 1, taken as the standard 9600
    t = {};
    tty_termios_encode_baud_rate(&t, 50, 50);
    EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 9600, 115200), 9600u);

    // out of range with old settings: the old rate, written back
    ktermios old{};
    tty_termios_encode_baud_rate(&old, 57600, 57600);
    t = {};
    tty_termios_encode_baud_rate(&t, 4000000, 4000000);
    EXPECT_EQ(uart_get_baud_rate(&port, &t, &old, 9600, 115200), 57600u);
    EXPECT_EQ(tty_termios_baud_rate(&t), 57600u);

    // baud 0 (hang-up) runs at 9600 and leaves the settings alone
    t = {};
    t.c_cflag = B0 | CS8;
    EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 9600, 115200), 9600u);
    EXPECT_EQ(t.c_cflag & CBAUD, (u32)B0);
}

TEST(SerialCoreBaud, SpeedFieldAliasesFor38400)
{
    struct {
        upf_t spd;
        unsigned int baud;
    } cases[] = {
        {0, 38400}, {UPF_SPD_HI, 57600}, {UPF_SPD_VHI, 115200},
        {UPF_SPD_SHI, 230400}, {UPF_SPD_WARP, 460800},
    };
    for (auto &c : cases) {
        uart_port port{};
        port.flags = c.spd;
        ktermios t{};
        t.c_cflag = B38400 | CS8;
        EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 0, 4000000), c.baud) << c.spd;
    }
}

TEST(SerialCoreBaud, Divisor)
{
    uart_port port{};
    port.uartclk = 1843200;
    EXPECT_EQ(uart_get_divisor(&port, 115200), 1u);
    EXPECT_EQ(uart_get_divisor(&port, 57600), 2u);
    EXPECT_EQ(uart_get_divisor(&port, 9600), 12u);
    // rounded to the nearest: 1843200 / (16 x 50000) = 2.304
    EXPECT_EQ(uart_get_divisor(&port, 50000), 2u);
    // the custom divisor stands in for 38400 only with the custom field
    port.flags = UPF_SPD_CUST;
    port.custom_divisor = 3;
    EXPECT_EQ(uart_get_divisor(&port, 38400), 3u);
    EXPECT_EQ(uart_get_divisor(&port, 57600), 2u);
}
