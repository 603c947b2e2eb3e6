// Host tests of the 8250 family's early consoles: the register writes of
// the set-up in their order (through the port's own accessors), the
// polled writer, the access widths and the BCM2835 and OMAP variants.
#include "../earlycon_fixture.h"
#include <string>
#include <utility>

namespace {

// A 16550 seen through the AU accessors: reads come from a register file,
// writes are recorded in order (and land in the file).
struct au_uart {
    static inline u8 file[8];
    static inline std::vector<std::pair<int, int>> writes;
    static unsigned int in(uart_port *, int reg) { return file[reg]; }
    static void out(uart_port *, int reg, int value)
    {
        writes.emplace_back(reg, value);
        file[reg] = (u8)value;
    }
    static void reset(u8 ier)
    {
        memset(file, 0, sizeof(file));
        file[1] = ier;
        file[5] = 0x60; // both transmitter-empty bits
        writes.clear();
    }
};

using EarlySerial8250 = EarlyconTest;

TEST_F(EarlySerial8250, SetUpProgramsTheLineInOrder)
{
    using W = std::vector<std::pair<int, int>>;
    static const struct {
        unsigned baud, uartclk;
        W writes;
    } cases[] = {
        // no baud: the firmware's settings stay; interrupts off but bit 6
        {0, 1843200, {{1, 0x40}}},
        // 8N1 first (so register 1 is the interrupt enable), FIFOs off,
        // DTR and RTS, then divisor 1 under the latch bit
        {115200, 1843200, {{3, 0x03}, {1, 0x40}, {2, 0}, {4, 0x03}, {3, 0x83}, {0, 1}, {1, 0}, {3, 0x03}}},
        // a divisor above 255 (384) uses the high byte
        {300, 1843200, {{3, 0x03}, {1, 0x40}, {2, 0}, {4, 0x03}, {3, 0x83}, {0, 0x80}, {1, 1}, {3, 0x03}}},
        // rounded to the nearest: 24 MHz / (16 x 9600) = 156.25
        {9600, 24000000, {{3, 0x03}, {1, 0x40}, {2, 0}, {4, 0x03}, {3, 0x83}, {0, 156}, {1, 0}, {3, 0x03}}},
        // no clock known: the divisor is left alone
        {115200, 0, {{3, 0x03}, {1, 0x40}, {2, 0}, {4, 0x03}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.baud << " baud, clock " << c.uartclk);
        au_uart::reset(0xcf);
        console con = {};
        earlycon_device dev = device(&con, UPIO_AU, c.baud);
        dev.port.uartclk = c.uartclk;
        dev.port.serial_in = au_uart::in;
        dev.port.serial_out = au_uart::out;
        ASSERT_EQ(early_serial8250_setup(&dev, nullptr), 0);
        EXPECT_EQ(au_uart::writes, c.writes);
        ASSERT_NE(con.write, nullptr);
    }
}

TEST_F(EarlySerial8250, WriterPutsEachByteThenWaitsForTheTransmitter)
{
    au_uart::reset(0);
    console con = {};
    earlycon_device dev = device(&con, UPIO_AU);
    dev.port.serial_in = au_uart::in;
    dev.port.serial_out = au_uart::out;
    ASSERT_EQ(early_serial8250_setup(&dev, nullptr), 0);
    con.data = &dev;
    au_uart::writes.clear();
    con.write(&con, "a\nb", 3);
    std::string sent;
    for (auto [reg, value] : au_uart::writes) {
        EXPECT_EQ(reg, 0);
        sent += (char)value;
    }
    EXPECT_EQ(sent, "a\r\nb");
}

TEST_F(EarlySerial8250, AccessWidths)
{
    static const struct {
        unsigned char iotype, regshift;
        unsigned lcr_offset, width;
        u8 lcr_byte_offset; // where the byte value lands within the register
    } cases[] = {
        {UPIO_MEM, 0, 3, 1, 0},
        {UPIO_MEM16, 1, 6, 2, 0},
        {UPIO_MEM32, 2, 12, 4, 0},
        {UPIO_MEM32BE, 2, 12, 4, 3}, // the byte goes out in the most significant lane
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((int)c.iotype);
        std::fill(regs.begin(), regs.end(), 0);
        console con = {};
        earlycon_device dev = device(&con, c.iotype, 115200);
        dev.port.regshift = c.regshift;
        ASSERT_EQ(early_serial8250_setup(&dev, nullptr), 0);
        for (unsigned b = 0; b < c.width; b++)
            EXPECT_EQ(regs[c.lcr_offset + b], b == c.lcr_byte_offset ? 0x03 : 0) << b;
    }
    // an access type the early console cannot drive reads 0 and writes nothing
    std::fill(regs.begin(), regs.end(), 0);
    console con = {};
    earlycon_device dev = device(&con, UPIO_TSI, 115200);
    ASSERT_EQ(early_serial8250_setup(&dev, nullptr), 0);
    EXPECT_EQ(std::count(regs.begin(), regs.end(), 0), (long)regs.size());
}

TEST_F(EarlySerial8250, Bcm2835AuxIsA32BitUart)
{
    console con = {};
    earlycon_device dev = device(&con, UPIO_MEM, 115200);
    ASSERT_EQ(early_bcm2835aux_setup(&dev, "ignored"), 0);
    EXPECT_EQ(dev.port.iotype, UPIO_MEM32);
    EXPECT_EQ(dev.port.regshift, 2);
    EXPECT_EQ(reg32(3 << 2), 0x03u); // line control at its 32-bit slot
    EXPECT_NE(con.write, nullptr);

    earlycon_device none = {};
    none.con = &con;
    none.port.iobase = 0x3f8; // port I/O alone does not do for this UART
    EXPECT_EQ(early_bcm2835aux_setup(&none, nullptr), -ENODEV);
}

TEST_F(EarlySerial8250, OmapLeavesTheHardwareAlone)
{
    console con = {};
    earlycon_device dev = device(&con, UPIO_MEM, 115200);
    ASSERT_EQ(early_omap8250_setup(&dev, nullptr), 0);
    EXPECT_EQ(dev.port.regshift, 2);
    EXPECT_NE(con.write, nullptr);
    EXPECT_EQ(std::count(regs.begin(), regs.end(), 0), (long)regs.size());

    earlycon_device none = {};
    none.con = &con;
    EXPECT_EQ(early_omap8250_setup(&none, nullptr), -ENODEV);
    EXPECT_EQ(early_serial8250_setup(&none, nullptr), -ENODEV);
}

} // namespace
