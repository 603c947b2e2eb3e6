// Host tests of the Renesas early consoles: each kind's registers at their
// layout's offsets and widths, the control word used while writing and
// restored afterwards, and the status flags cleared after each character.
#include "earlycon_fixture.h"
#include <utility>

namespace {

// Status reads always show the transmitter ready; everything else goes
// through the driver's own accessors to the fake page, and is recorded.
struct sci_spy {
    static inline unsigned (*real_in)(uart_port *, int);
    static inline void (*real_out)(uart_port *, int, int);
    static inline unsigned ready;
    static inline std::vector<std::pair<int, int>> writes;
    static unsigned in(uart_port *p, int reg) { return reg == 3 ? ready : real_in(p, reg); }
    static void out(uart_port *p, int reg, int value)
    {
        writes.emplace_back(reg, value);
        if (reg != 3)
            real_out(p, reg, value);
    }
};

enum { SCSCR = 2, SCxSR = 3, SCxTDR = 6 };

TEST_F(EarlyconTest, SciKindsWriteThroughTheirLayouts)
{
    using setup_fn = int (*)(earlycon_device *, const char *);
    static const struct {
        const char *kind;
        setup_fn setup;
        unsigned scscr_off, scscr_width, tdr_off;
        unsigned ready;    // transmit-ready and transmit-end flags
        unsigned sr_clear; // written to the status after each character
    } cases[] = {
        {"sci", sci_early_console_setup, 0x02, 8, 0x03, 0x84, 0x7b},
        {"scif", scif_early_console_setup, 0x08, 16, 0x0c, 0x60, 0xff9f},
        {"rz-scifa", rzscifa_early_console_setup, 0x04, 16, 0x06, 0x60, 0xff9f},
        {"scifa", scifa_early_console_setup, 0x08, 16, 0x20, 0x60, 0xff9f},
        {"scifb", scifb_early_console_setup, 0x08, 16, 0x40, 0x60, 0xff9f},
        {"hscif", hscif_early_console_setup, 0x08, 16, 0x0c, 0x60, 0xff9f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        std::fill(regs.begin(), regs.end(), 0);
        // firmware left: receive interrupt enabled (0x40) and external clock (CKE1)
        regs[c.scscr_off] = 0x42;
        console con = {};
        earlycon_device dev = device(&con, UPIO_MEM);
        ASSERT_EQ(c.setup(&dev, nullptr), 0);
        ASSERT_NE(con.write, nullptr);
        EXPECT_NE(con.exit, nullptr);
        con.data = &dev;

        sci_spy::real_in = dev.port.serial_in;
        sci_spy::real_out = dev.port.serial_out;
        sci_spy::ready = c.ready;
        sci_spy::writes.clear();
        dev.port.serial_in = sci_spy::in;
        dev.port.serial_out = sci_spy::out;
        // the clock selection changed since set-up: the current one is kept
        regs[c.scscr_off] = 0x41;
        con.write(&con, "a", 1);
        std::vector<std::pair<int, int>> expect = {
            {SCSCR, 0x10 | 0x20 | 0x40 | 0x01}, // RE, TE, the firmware's bits, current clock
            {SCxTDR, 'a'},
            {SCxSR, (int)c.sr_clear},
            {SCSCR, 0x41},
        };
        EXPECT_EQ(sci_spy::writes, expect);
        EXPECT_EQ(regs[c.tdr_off], 'a');
        EXPECT_EQ(regs[c.scscr_off], 0x41);
        if (c.scscr_width == 16)
            EXPECT_EQ(regs[c.scscr_off + 1], 0); // the high byte of the restored word
        EXPECT_EQ(con.exit(&con), 0);
    }
    console con = {};
    earlycon_device none = {};
    none.con = &con;
    EXPECT_EQ(scif_early_console_setup(&none, nullptr), -ENODEV);
}

// A register the kind does not have is refused with a warning.
TEST_F(EarlyconTest, SciAbsentRegister)
{
    console con = {};
    earlycon_device dev = device(&con, UPIO_MEM);
    ASSERT_EQ(sci_early_console_setup(&dev, nullptr), 0);
    int warnings = host_warnings();
    std::fill(regs.begin(), regs.end(), 0x5a);
    EXPECT_EQ(dev.port.serial_in(&dev.port, 4 /* FIFO control: none on SCI */), 0u);
    dev.port.serial_out(&dev.port, 4, 0);
    EXPECT_EQ(host_warnings(), warnings + 2);
    EXPECT_EQ(std::count(regs.begin(), regs.end(), 0x5a), (long)regs.size());
    EXPECT_NE(host_log_take().find("Invalid register access"), std::string::npos);
}

} // namespace
