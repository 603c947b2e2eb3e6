// Host test of the Meson early console: the transmitter is switched on at
// set-up and the control word is the same after a write as before it.
#include "earlycon_fixture.h"

namespace {

TEST_F(EarlyconTest, MesonEnablesTheTransmitter)
{
    set_reg32(0x08, 0x18000000); // both interrupt enables
    console con = {};
    earlycon_device dev = device(&con, UPIO_MEM32);
    ASSERT_EQ(meson_serial_early_console_setup(&dev, nullptr), 0);
    EXPECT_EQ(reg32(0x08), 0x18001000u);
    con.data = &dev;
    spin_lock_init(&dev.port.lock);
    con.write(&con, "a", 1);
    EXPECT_EQ(reg32(0x00), (u32)'a');
    EXPECT_EQ(reg32(0x08), 0x18001000u);
    earlycon_device none = {};
    none.con = &con;
    EXPECT_EQ(meson_serial_early_console_setup(&none, nullptr), -ENODEV);
}

} // namespace
