// The PL011's divisor, line-control and status-mask decisions.
#include <ovrel/amba/serial.h>
#include <ovrel/termios.h>

TEST(Pl011Termios, DivisorIntegerAndFraction)
{
    struct {
        unsigned int clk, baud, ibrd, fbrd;
    } cases[] = {
        // 24 MHz / (16 x 115200) = 13.0208: fraction 0.0208 x 64 = 1.33
        {24000000, 115200, 13, 1},
        // 156.25: fraction 16
        {24000000, 9600, 156, 16},
        {24000000, 38400, 39, 4},
        // 7.3728 MHz gives exact divisors
        {7372800, 115200, 4, 0},
        {7372800, 460800, 1, 0},
    };
    for (auto &c : cases) {
        unsigned int quot = pl011_quot(c.clk, c.baud);
        EXPECT_EQ(quot >> 6, c.ibrd) << c.baud;
        EXPECT_EQ(quot & 0x3f, c.fbrd) << c.baud;
        // the console reads the rate back from the same registers
        unsigned int back = pl011_baud_from_divisors(c.clk, c.ibrd, c.fbrd);
        EXPECT_NEAR((double)back, (double)c.baud, c.baud * 0.01);
    }
    EXPECT_EQ(pl011_baud_from_divisors(24000000, 0, 0), 0u);
}

TEST(Pl011Termios, OversamplingRates)
{
    // above uartclk / 16 the divisor is computed for 8x sampling
    EXPECT_EQ(pl011_quot(24000000, 3000000), 64u);
    // and lowered to sample the start bit earlier
    EXPECT_EQ(pl011_ovs_adjust_quot(3000000, 64), 63u);
    EXPECT_EQ(pl011_ovs_adjust_quot(4000000, 48), 46u);
    EXPECT_EQ(pl011_ovs_adjust_quot(3250000, 59), 59u);
    EXPECT_EQ(pl011_ovs_adjust_quot(115200, 833), 833u);
}

TEST(Pl011Termios, LineControl)
{
    struct {
        unsigned int cflag, fifosize, lcrh;
    } cases[] = {
        {CS8, 16, UART01x_LCRH_WLEN_8 | UART01x_LCRH_FEN},
        {CS8, 1, UART01x_LCRH_WLEN_8},
        {CS5, 16, UART01x_LCRH_WLEN_5 | UART01x_LCRH_FEN},
        {CS6 | CSTOPB, 16, UART01x_LCRH_WLEN_6 | UART01x_LCRH_STP2 | UART01x_LCRH_FEN},
        {CS7 | PARENB, 32, UART01x_LCRH_WLEN_7 | UART01x_LCRH_PEN | UART01x_LCRH_EPS | UART01x_LCRH_FEN},
        {CS8 | PARENB | PARODD, 32, UART01x_LCRH_WLEN_8 | UART01x_LCRH_PEN | UART01x_LCRH_FEN},
        {CS8 | PARENB | CMSPAR, 32,
         UART01x_LCRH_WLEN_8 | UART01x_LCRH_PEN | UART01x_LCRH_EPS | UART01x_LCRH_SPS | UART01x_LCRH_FEN},
    };
    for (auto &c : cases)
        EXPECT_EQ(pl011_lcrh(c.cflag, c.fifosize), c.lcrh) << std::hex << c.cflag;
}

TEST(Pl011Termios, StatusMasks)
{
    unsigned int rd, ign;
    pl011_status_masks(0, CREAD, &rd, &ign);
    EXPECT_EQ(rd, (unsigned int)(UART011_DR_OE | 0xff));
    EXPECT_EQ(ign, 0u);

    pl011_status_masks(INPCK | BRKINT, CREAD, &rd, &ign);
    EXPECT_EQ(rd, (unsigned int)(UART011_DR_OE | 0xff | UART011_DR_FE | UART011_DR_PE | UART011_DR_BE));

    pl011_status_masks(IGNPAR, CREAD, &rd, &ign);
    EXPECT_EQ(ign, (unsigned int)(UART011_DR_FE | UART011_DR_PE));
    // ignoring breaks and parity drops overruns too
    pl011_status_masks(IGNPAR | IGNBRK, CREAD, &rd, &ign);
    EXPECT_EQ(ign, (unsigned int)(UART011_DR_FE | UART011_DR_PE | UART011_DR_BE | UART011_DR_OE));
    // reception off: the dummy receive bit drops every character
    pl011_status_masks(0, 0, &rd, &ign);
    EXPECT_EQ(ign, (unsigned int)UART_DUMMY_DR_RX);
}
