// Host tests of the LPUART early consoles: the 8-bit model, the 32-bit model
// in both byte orders, the i.MX register offset, and the LS1028A divisor.
#include "earlycon_fixture.h"

namespace {

TEST_F(EarlyconTest, LpuartModels)
{
    using setup_fn = int (*)(earlycon_device *, const char *);
    static const struct {
        const char *what;
        setup_fn setup;
        unsigned char iotype_in, iotype_out;
        unsigned stat_byte; // where the transmit-ready bit is set
        u8 stat_value;
        unsigned data_byte; // where the character lands
    } cases[] = {
        {"vf610", lpuart_early_console_setup, UPIO_MEM, UPIO_MEM, 0x04, 0x80, 0x07},
        {"ls1021a", lpuart32_early_console_setup, UPIO_MEM, UPIO_MEM32BE, 0x05, 0x80, 0x0f},
        {"lpuart32,mmio32", lpuart32_early_console_setup, UPIO_MEM32, UPIO_MEM32, 0x06, 0x80, 0x0c},
        {"imx", lpuart32_imx_early_console_setup, UPIO_MEM, UPIO_MEM32, 0x16, 0x80, 0x1c},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::fill(regs.begin(), regs.end(), 0);
        regs[c.stat_byte] = c.stat_value;
        console con = {};
        earlycon_device dev = device(&con, c.iotype_in);
        ASSERT_EQ(c.setup(&dev, nullptr), 0);
        EXPECT_EQ(dev.port.iotype, c.iotype_out);
        con.data = &dev;
        con.write(&con, "a", 1);
        EXPECT_EQ(regs[c.data_byte], 'a');
    }
}

TEST_F(EarlyconTest, Ls1028aProgramsTheDivisorAndEnablesTheTransmitter)
{
    // 1.8432 MHz / 115200 is met exactly at the smallest oversampling ratio
    // (4, divisor 4), which also samples on both edges
    set_reg32(0x00, 0x00c00000 | 0x1fff); // both DMA requests and a stale divisor
    set_reg32(0x04, 0x00800000);
    console con = {};
    earlycon_device dev = device(&con, UPIO_MEM, 115200);
    ASSERT_EQ(ls1028a_early_console_setup(&dev, nullptr), 0);
    EXPECT_EQ(dev.port.iotype, UPIO_MEM32);
    EXPECT_EQ(reg32(0x00), 0x00400000u | 0x00020000u | 3u << 24 | 4u);
    EXPECT_EQ(reg32(0x08), 0x00080000u);

    // without a baud only the transmitter is switched on
    std::fill(regs.begin(), regs.end(), 0);
    set_reg32(0x00, 0x0f000010);
    earlycon_device kept = device(&con, UPIO_MEM, 0);
    ASSERT_EQ(ls1028a_early_console_setup(&kept, nullptr), 0);
    EXPECT_EQ(reg32(0x00), 0x0f000010u);
    EXPECT_EQ(reg32(0x08), 0x00080000u);

    earlycon_device none = {};
    none.con = &con;
    EXPECT_EQ(ls1028a_early_console_setup(&none, nullptr), -ENODEV);
    EXPECT_EQ(lpuart_early_console_setup(&none, nullptr), -ENODEV);
    EXPECT_EQ(lpuart32_early_console_setup(&none, nullptr), -ENODEV);
    EXPECT_EQ(lpuart32_imx_early_console_setup(&none, nullptr), -ENODEV);
}

} // namespace
