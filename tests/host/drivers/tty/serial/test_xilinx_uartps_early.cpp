// Host test of the Cadence early console: with the transmitter enabled and
// room in the FIFO a character goes straight to the FIFO register.
#include "earlycon_fixture.h"

namespace {

TEST_F(EarlyconTest, CadenceWritesTheFifo)
{
    console con = {};
    earlycon_device dev = device(&con, UPIO_MEM32);
    ASSERT_EQ(cdns_early_console_setup(&dev, nullptr), 0);
    con.data = &dev;
    con.write(&con, "a\n", 2);
    EXPECT_EQ(reg32(0x30), (u32)'\n');
    earlycon_device none = {};
    none.con = &con;
    EXPECT_EQ(cdns_early_console_setup(&none, nullptr), -ENODEV);
}

} // namespace
