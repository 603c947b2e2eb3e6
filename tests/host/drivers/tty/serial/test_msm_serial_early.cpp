// Host tests of the MSM early consoles: the data-mover UART is reset and
// told the length (carriage returns included), and takes four characters
// per word; the legacy UART one.
#include "earlycon_fixture.h"

namespace {

TEST_F(EarlyconTest, MsmDataMoverPacksFourPerWord)
{
    set_reg32(0x3c, 0xff);      // data mover on
    set_reg32(0x08, 0x08 | 0x04); // transmitter empty and ready
    console con = {};
    earlycon_device dev = device(&con, UPIO_MEM32);
    ASSERT_EQ(msm_serial_early_console_setup_dm(&dev, nullptr), 0);
    EXPECT_EQ(reg32(0x3c), 0u);
    EXPECT_EQ(reg32(0x10), 0x04u); // the last command: transmitter on
    con.data = &dev;
    con.write(&con, "abcde\n", 6);
    EXPECT_EQ(reg32(0x40), 7u);     // six characters and a carriage return
    EXPECT_EQ(reg32(0x10), 0x300u); // transmit-ready reset before the count
    EXPECT_EQ(reg32(0x70), (u32)'e' | (u32)'\r' << 8 | (u32)'\n' << 16);
}

TEST_F(EarlyconTest, MsmLegacyOneCharacterPerWord)
{
    set_reg32(0x08, 0x04);
    console con = {};
    earlycon_device dev = device(&con, UPIO_MEM32);
    ASSERT_EQ(msm_serial_early_console_setup(&dev, nullptr), 0);
    con.data = &dev;
    con.write(&con, "ab", 2);
    EXPECT_EQ(reg32(0x0c), (u32)'b');
    EXPECT_EQ(reg32(0x40), 0u); // no length register on this UART

    earlycon_device none = {};
    none.con = &con;
    EXPECT_EQ(msm_serial_early_console_setup(&none, nullptr), -ENODEV);
    EXPECT_EQ(msm_serial_early_console_setup_dm(&none, nullptr), -ENODEV);
}

} // namespace
