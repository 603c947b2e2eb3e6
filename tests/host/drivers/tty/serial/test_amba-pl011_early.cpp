// Host tests of the PL011 early consoles: the data store's width follows
// the access type, and the erratum-44 writer always stores 32 bits.
#include "earlycon_fixture.h"

namespace {

TEST_F(EarlyconTest, Pl011WritersStoreTheRightWidth)
{
    using setup_fn = int (*)(earlycon_device *, const char *);
    static const struct {
        setup_fn setup;
        unsigned char iotype;
        u32 dr_word; // the data register's 32 bits after writing 'a' over 0xeeeeeeee
    } cases[] = {
        {pl011_early_console_setup, UPIO_MEM32, 'a'},
        {pl011_early_console_setup, UPIO_MEM, 0xeeeeee00u | 'a'},
        {qdf2400_e44_early_console_setup, UPIO_MEM, 'a'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((int)c.iotype);
        std::fill(regs.begin(), regs.end(), 0);
        set_reg32(0, 0xeeeeeeee);
        set_reg32(0x18, 0x80); // flags: transmit FIFO empty, not full, not busy
        console con = {};
        con.read = (int (*)(console *, char *, unsigned))1;
        earlycon_device dev = device(&con, c.iotype);
        ASSERT_EQ(c.setup(&dev, nullptr), 0);
        EXPECT_EQ(con.read, nullptr);
        con.data = &dev;
        con.write(&con, "a", 1);
        EXPECT_EQ(reg32(0), c.dr_word);
        con.write(&con, "\n", 1); // a carriage return goes first
        EXPECT_EQ(regs[0], '\n');
    }
    console con = {};
    earlycon_device none = {};
    none.con = &con;
    EXPECT_EQ(pl011_early_console_setup(&none, nullptr), -ENODEV);
    EXPECT_EQ(qdf2400_e44_early_console_setup(&none, nullptr), -ENODEV);
    EXPECT_EQ(con.write, nullptr);
}

} // namespace
