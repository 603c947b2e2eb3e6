// Host test of the Armada 3700 early console: the standard transmit
// register, after the FIFO has room, until it has drained.
#include "earlycon_fixture.h"

namespace {

TEST_F(EarlyconTest, MvebuWritesTheStandardTransmitRegister)
{
    set_reg32(0x0c, 0x2000); // transmit FIFO empty, not full
    console con = {};
    earlycon_device dev = device(&con, UPIO_MEM32);
    ASSERT_EQ(mvebu_uart_early_console_setup(&dev, nullptr), 0);
    con.data = &dev;
    con.write(&con, "a", 1);
    EXPECT_EQ(reg32(0x04), (u32)'a');
    earlycon_device none = {};
    none.con = &con;
    EXPECT_EQ(mvebu_uart_early_console_setup(&none, nullptr), -ENODEV);
}

} // namespace
