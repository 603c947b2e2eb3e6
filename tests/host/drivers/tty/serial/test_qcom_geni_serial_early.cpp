// Host tests of the GENI debug UART's early console: the protocol check, the
// line set-up, and transfers announced by length and packed four characters
// to a FIFO word.
#include "earlycon_fixture.h"

namespace {

TEST_F(EarlyconTest, GeniSetUpAndWrite)
{
    set_reg32(0x68, 2 << 8);                  // UART firmware
    set_reg32(0x610, 0x40000000 | 0x1);       // watermark reached, command done
    set_reg32(0x640, 0x20);                   // receive abort done
    set_reg32(0x25c, 0xff);
    set_reg32(0x2a4, 0xff);
    set_reg32(0x26c, 2);
    console con = {};
    con.read = (int (*)(console *, char *, unsigned))1;
    earlycon_device dev = device(&con, UPIO_MEM32);
    ASSERT_EQ(qcom_geni_serial_earlycon_setup(&dev, nullptr), 0);
    EXPECT_EQ(con.read, nullptr);
    EXPECT_EQ(reg32(0x634), 0x2u);  // receive aborted
    EXPECT_EQ(reg32(0x25c), 0x2u);  // CTS ignored, no parity
    EXPECT_EQ(reg32(0x2a4), 0u);
    EXPECT_EQ(reg32(0x2a8), 0u);
    EXPECT_EQ(reg32(0x280), 0u);
    EXPECT_EQ(reg32(0x268), 8u);
    EXPECT_EQ(reg32(0x28c), 8u);
    EXPECT_EQ(reg32(0x26c), 0u);

    con.data = &dev;
    static const struct {
        const char *text;
        u32 length, last_word;
    } cases[] = {
        {"ab\n", 4, 'a' | 'b' << 8 | '\r' << 16 | (u32)'\n' << 24},
        {"abcde", 5, 'e'}, // the partial last word in the low bytes
        {"0123456789abcdefg", 17, 'g'}, // more than one chunk
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        con.write(&con, c.text, (unsigned)strlen(c.text));
        EXPECT_EQ(reg32(0x270), c.length);
        EXPECT_EQ(reg32(0x600), 1u << 27); // start transmission
        EXPECT_EQ(reg32(0x80c), 2u);       // watermark
        EXPECT_EQ(reg32(0x700), c.last_word);
    }
}

TEST_F(EarlyconTest, GeniRefusals)
{
    console con = {};
    earlycon_device dev = device(&con, UPIO_MEM32);
    set_reg32(0x68, 3 << 8); // another protocol's firmware
    EXPECT_EQ(qcom_geni_serial_earlycon_setup(&dev, nullptr), -ENXIO);
    EXPECT_EQ(con.write, nullptr);
    earlycon_device none = {};
    none.con = &con;
    EXPECT_EQ(qcom_geni_serial_earlycon_setup(&none, nullptr), -EINVAL);
}

} // namespace
