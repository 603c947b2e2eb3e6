// Host test of the i.MX early console: a character goes to the transmit
// register once the test register no longer shows a full FIFO.
#include "earlycon_fixture.h"

namespace {

TEST_F(EarlyconTest, ImxWritesTheTransmitRegister)
{
    console con = {};
    earlycon_device dev = device(&con, UPIO_MEM32);
    ASSERT_EQ(imx_console_early_setup(&dev, nullptr), 0);
    con.data = &dev;
    con.write(&con, "a", 1);
    EXPECT_EQ(reg32(0x40), (u32)'a');
    earlycon_device none = {};
    none.con = &con;
    EXPECT_EQ(imx_console_early_setup(&none, nullptr), -ENODEV);
}

} // namespace
