// Host tests of the "earlycon" parameter: the address forms, the table's
// two-pass name matching, the option text, the information line and the
// results the parameter turns into success.
#include "earlycon_fixture.h"
#include <ovrel/logic_pio.h>
#include <string>

namespace {

TEST(EarlyconParse, AddressForms)
{
    static const struct {
        const char *text;
        int ret;
        unsigned char iotype;
        u64 addr;
        const char *options; // nullptr: none
    } cases[] = {
        {"mmio,0x1000", 0, UPIO_MEM, 0x1000, nullptr},
        {"mmio16,0x1000,9600", 0, UPIO_MEM16, 0x1000, "9600"},
        {"mmio32,0x3000,115200n8", 0, UPIO_MEM32, 0x3000, "115200n8"},
        {"mmio32be,0xff000000", 0, UPIO_MEM32BE, 0xff000000, nullptr},
        {"mmio32native,0x10,x", 0, UPIO_MEM32, 0x10, "x"},
        {"io,0x3f8", 0, UPIO_PORT, 0x3f8, nullptr},
        {"io,010", 0, UPIO_PORT, 8, nullptr},    // a leading 0 is octal
        {"io,1016,", 0, UPIO_PORT, 1016, ""},   // decimal; an empty option text
        {"0x2000,38400", 0, UPIO_MEM, 0x2000, "38400"},
        {"0x100000000", 0, UPIO_MEM, 0x100000000ULL, nullptr},
        {"2000", -EINVAL, 0, 0, nullptr},        // a bare number needs its 0x
        {"mmio8,0x1000", -EINVAL, 0, 0, nullptr},
        {"", -EINVAL, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        unsigned char iotype = 0xff;
        u64 addr = ~0ULL;
        char *options = (char *)"untouched";
        ASSERT_EQ(uart_parse_earlycon(text.data(), &iotype, &addr, &options), c.ret);
        if (c.ret)
            continue;
        EXPECT_EQ(iotype, c.iotype);
        EXPECT_EQ(addr, c.addr);
        if (c.options) {
            ASSERT_NE(options, nullptr);
            EXPECT_STREQ(options, c.options);
        } else {
            EXPECT_EQ(options, nullptr);
        }
    }
}

// Every compatible reaches the set-up of its UART family: the device tree
// walks the table by compatible, so a crossed wire would drive the wrong chip.
TEST(EarlyconTable, CompatiblesReachTheirFamily)
{
    using setup_fn = int (*)(earlycon_device *, const char *);
    static const struct {
        const char *compatible;
        const char *name;
        setup_fn setup;
    } expect[] = {
        {"brcm,bcm2835-aux-uart", "bcm2835aux", early_bcm2835aux_setup},
        {"ti,am654-uart", "omap8250", early_omap8250_setup},
        {"ti,omap4-uart", "omap8250", early_omap8250_setup},
        {"ti,omap3-uart", "omap8250", early_omap8250_setup},
        {"ti,omap2-uart", "omap8250", early_omap8250_setup},
        {"snps,dw-apb-uart", "uart", early_serial8250_setup},
        {"nvidia,tegra20-uart", "uart", early_serial8250_setup},
        {"ns16550a", "ns16550a", early_serial8250_setup},
        {"ns16550", "ns16550", early_serial8250_setup},
        {"arm,sbsa-uart", "pl011", pl011_early_console_setup},
        {"arm,pl011", "pl011", pl011_early_console_setup},
        {"renesas,hscif", "hscif", hscif_early_console_setup},
        {"renesas,scifb", "scifb", scifb_early_console_setup},
        {"renesas,scifa", "scifa", scifa_early_console_setup},
        {"renesas,scif-r9a07g044", "scif", rzscifa_early_console_setup},
        {"renesas,scif-r7s9210", "scif", rzscifa_early_console_setup},
        {"renesas,scif", "scif", scif_early_console_setup},
        {"renesas,sci", "sci", sci_early_console_setup},
        {"fsl,imx21-uart", "ec_imx21", imx_console_early_setup},
        {"fsl,imx6q-uart", "ec_imx6q", imx_console_early_setup},
        {"amlogic,meson-ao-uart", "meson", meson_serial_early_console_setup},
        {"qcom,msm-uartdm", "msm_serial_dm", msm_serial_early_console_setup_dm},
        {"qcom,msm-uart", "msm_serial", msm_serial_early_console_setup},
        {"qcom,geni-debug-uart", "qcom_geni", qcom_geni_serial_earlycon_setup},
        {"xlnx,zynqmp-uart", "cdns", cdns_early_console_setup},
        {"cdns,uart-r1p12", "cdns", cdns_early_console_setup},
        {"cdns,uart-r1p8", "cdns", cdns_early_console_setup},
        {"xlnx,xuartps", "cdns", cdns_early_console_setup},
        {"fsl,imxrt1050-lpuart", "lpuart32", lpuart32_imx_early_console_setup},
        {"fsl,imx8qxp-lpuart", "lpuart32", lpuart32_imx_early_console_setup},
        {"fsl,imx8ulp-lpuart", "lpuart32", lpuart32_imx_early_console_setup},
        {"fsl,imx7ulp-lpuart", "lpuart32", lpuart32_imx_early_console_setup},
        {"fsl,ls1028a-lpuart", "lpuart32", ls1028a_early_console_setup},
        {"fsl,ls1021a-lpuart", "lpuart32", lpuart32_early_console_setup},
        {"fsl,vf610-lpuart", "lpuart", lpuart_early_console_setup},
        {"marvell,armada-3700-uart", "ar3700_uart", mvebu_uart_early_console_setup},
    };
    ASSERT_EQ(__earlycon_table_count, 44u);
    unsigned with_compatible = 0;
    for (unsigned i = 0; i < __earlycon_table_count; i++)
        with_compatible += __earlycon_table[i].compatible[0] != 0;
    EXPECT_EQ(with_compatible, std::size(expect));
    for (const auto &e : expect) {
        SCOPED_TRACE(e.compatible);
        const earlycon_id *found = nullptr;
        for (unsigned i = 0; i < __earlycon_table_count && !found; i++)
            if (!strcmp(__earlycon_table[i].compatible, e.compatible))
                found = &__earlycon_table[i];
        ASSERT_NE(found, nullptr);
        EXPECT_STREQ(found->name, e.name);
        EXPECT_EQ(found->setup, e.setup);
    }
}

// Register values are written through the fake page; the 8250 writer waits
// for both transmitter-empty bits, so they read as set.
class EarlyconParam : public EarlyconTest {
protected:
    void SetUp() override
    {
        EarlyconTest::SetUp();
        regs[5] = 0x60;            // line status, byte registers
        regs[5 << 1] = 0x60;       // 16-bit registers
        regs[5 << 2] = 0x60;       // 32-bit registers
        regs[(5 << 2) + 3] = 0x60; // 32-bit big-endian registers
    }
    int param(const char *text)
    {
        std::string s = text;
        return param_setup_earlycon(s.data());
    }
    console *con() { return early_console_dev.con; }
    uart_port *port() { return &early_console_dev.port; }
};

TEST_F(EarlyconParam, Uart8250Mmio32WithOptions)
{
    ASSERT_EQ(param("uart8250,mmio32,0x3000,115200n8"), 0);
    EXPECT_TRUE(con()->flags & CON_ENABLED);
    // entry 11 "uart" is passed over: the name is followed by the digit 8
    EXPECT_STREQ(con()->name, "uart");
    EXPECT_EQ(con()->index, 8250);
    EXPECT_EQ(port()->iotype, UPIO_MEM32);
    EXPECT_EQ(port()->regshift, 2);
    EXPECT_EQ(port()->mapbase, 0x3000u);
    EXPECT_EQ(port()->membase, regs.data());
    EXPECT_EQ(port()->uartclk, 1843200u);
    EXPECT_EQ(early_console_dev.baud, 115200u);
    EXPECT_STREQ(early_console_dev.options, "115200n8");
    std::string log = host_log_take();
    EXPECT_NE(log.find("earlycon: uart8250 at MMIO32 0x0000000000003000 (options '115200n8')\n"),
              std::string::npos)
        << log;
    // programmed 8N1 with DTR and RTS, and the log replayed through register 0
    EXPECT_EQ(regs[3 << 2], 0x03);
    EXPECT_EQ(regs[4 << 2], 0x03);
    EXPECT_EQ(regs[0], '\n');
}

TEST_F(EarlyconParam, Ns16550aOnPortIoMatchesInTheSecondPass)
{
    // the port numbers of a registered range reach the port window
    std::vector<u8> window(0x10000, 0);
    window[0x3f8 + 5] = 0x60;
    host_io_port_window = window.data();
    logic_pio_range range = {};
    range.owner_fwnode = (fwnode_handle *)&range;
    range.host_start = 0x3eff0000;
    range.length = 0x10000;
    range.kind = LOGIC_PIO_CPU_MMIO;
    ASSERT_EQ(logic_pio_register_range(&range), 0);
    ASSERT_EQ(range.port_start, 0u);

    EXPECT_EQ(param("ns16550a,io,0x3f8"), 0);
    EXPECT_TRUE(con()->flags & CON_ENABLED);
    EXPECT_STREQ(con()->name, "ns16550a");
    EXPECT_EQ(con()->index, 0);
    EXPECT_EQ(port()->iobase, 0x3f8u);
    EXPECT_EQ(port()->membase, nullptr);
    EXPECT_EQ(early_console_dev.baud, 0u);
    EXPECT_NE(host_log_take().find("earlycon: ns16550a0 at I/O port 0x3f8 (options '')\n"),
              std::string::npos);
    EXPECT_EQ(window[0x3f8], '\n');

    reset_early_console();
    logic_pio_unregister_range(&range);
    host_io_port_window = nullptr;
}

// Without a registered I/O range a port number leads nowhere yet: the
// console is refused instead of faulting on the unmapped port window.
TEST_F(EarlyconParam, PortIoWithoutRangeIsRefused)
{
    std::string text = "uart,io,0x3f8";
    EXPECT_EQ(setup_earlycon(text.data()), -ENODEV);
    EXPECT_FALSE(con()->flags & CON_ENABLED);
    EXPECT_NE(host_log_take().find("earlycon: uart0 at I/O port 0x3f8 (options '')"),
              std::string::npos);
}

TEST_F(EarlyconParam, BareAddressIsByteWideMemory)
{
    ASSERT_EQ(param("uart,0x2000"), 0);
    EXPECT_EQ(port()->iotype, UPIO_MEM);
    EXPECT_EQ(port()->regshift, 0);
    EXPECT_EQ(port()->mapbase, 0x2000u);
    EXPECT_STREQ(con()->name, "uart");
    EXPECT_EQ(con()->index, 0);
    EXPECT_NE(host_log_take().find("earlycon: uart0 at MMIO 0x0000000000002000 (options '')\n"),
              std::string::npos);
}

TEST_F(EarlyconParam, OptionTextIsCutAtFifteenAndAtABlank)
{
    static const struct {
        const char *text;
        const char *options;
        unsigned baud;
    } cases[] = {
        {"uart,0x1000,115200n8r-and-more-text", "115200n8r-and-m", 115200},
        {"uart,0x1000,9600e7 console=ttyS0", "9600e7", 9600},
        {"uart,0x1000,0x4b0", "0x4b0", 1200}, // the baud is read with automatic base
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        reset_early_console();
        ASSERT_EQ(param(c.text), 0);
        EXPECT_STREQ(early_console_dev.options, c.options);
        EXPECT_EQ(early_console_dev.baud, c.baud);
    }
}

TEST_F(EarlyconParam, MmioWidthsInTheInformationLine)
{
    static const struct {
        const char *text, *line;
        unsigned char regshift;
    } cases[] = {
        {"uart,mmio16,0x1000", "earlycon: uart0 at MMIO16 0x0000000000001000 (options '')", 1},
        {"uart,mmio32be,0x1000", "earlycon: uart0 at MMIO32be 0x0000000000001000 (options '')", 2},
        {"uart,mmio32native,0x1000", "earlycon: uart0 at MMIO32 0x0000000000001000 (options '')", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        reset_early_console();
        host_log_take();
        ASSERT_EQ(param(c.text), 0);
        EXPECT_EQ(port()->regshift, c.regshift);
        EXPECT_NE(host_log_take().find(c.line), std::string::npos);
    }
}

// An option text that is no address goes whole to the family's set-up.
TEST_F(EarlyconParam, UnparsedOptionsGoToTheSetUp)
{
    static std::string seen;
    static earlycon_id probe = {"probe", "", [](earlycon_device *dev, const char *options) {
                                    seen = options ? options : "(none)";
                                    return -ENODEV;
                                }};
    ASSERT_EQ(earlycon_register(&early_console_dev, &probe, "115200n8"), -ENODEV);
    EXPECT_EQ(seen, "115200n8");

    // through the parameter: the 8250 gets "junk" and, with no address, refuses;
    // the information line is printed all the same
    host_log_take();
    EXPECT_EQ(param("uart,junk"), -ENODEV);
    EXPECT_FALSE(con()->flags & CON_ENABLED);
    EXPECT_NE(host_log_take().find("earlycon: uart0 at I/O port 0x0 (options '')"),
              std::string::npos);
}

TEST_F(EarlyconParam, ResultsOfTheParameter)
{
    // no value: only the firmware-table request
    EXPECT_EQ(param_setup_earlycon(nullptr), 0);
    EXPECT_TRUE(earlycon_acpi_spcr_enable);
    earlycon_acpi_spcr_enable = false;
    EXPECT_EQ(param(""), 0);
    EXPECT_TRUE(earlycon_acpi_spcr_enable);
    EXPECT_FALSE(con()->flags & CON_ENABLED);

    std::string empty;
    EXPECT_EQ(setup_earlycon(nullptr), -EINVAL);
    EXPECT_EQ(setup_earlycon(empty.data()), -EINVAL);

    // unknown names, and known names followed by more than a comma
    for (const char *text : {"nosuchuart,0x1000", "uart8250x,0x1000", "pl011x", "ua"}) {
        std::string s = text;
        EXPECT_EQ(setup_earlycon(s.data()), -ENOENT) << text;
        EXPECT_EQ(param(text), 0) << text;
    }
    EXPECT_FALSE(con()->flags & CON_ENABLED);

    // a family whose set-up fails is not registered and its error stays
    EXPECT_EQ(param("pl011"), -ENODEV);
    EXPECT_EQ(param("xenboot"), -ENODEV);
    EXPECT_EQ(param("efifb"), -ENODEV);
    EXPECT_FALSE(con()->flags & CON_ENABLED);

    // only one early console: a second is refused, and the parameter says 0
    ASSERT_EQ(param("pl011,0x9000000"), 0);
    EXPECT_TRUE(con()->flags & CON_ENABLED);
    std::string again = "uart,0x1000";
    EXPECT_EQ(setup_earlycon(again.data()), -EALREADY);
    EXPECT_EQ(param("uart,0x1000"), 0);
    EXPECT_STREQ(con()->name, "pl");
    EXPECT_EQ(con()->index, 11);
}

// The parameter's name picks the family (and names the console after it);
// each case's status register shows a ready transmitter.
TEST_F(EarlyconParam, NamesReachTheirFamily)
{
    static const struct {
        const char *text;
        unsigned status_byte;
        u8 status;
        const char *name;
        short index;
        unsigned char iotype; // after the family's set-up
        unsigned data_byte;   // where the replayed log's last byte lands
    } cases[] = {
        {"lpuart32,0x1000", 0x05, 0x80, "lpuart", 32, UPIO_MEM32BE, 0x0f},
        {"lpuart32,mmio32,0x1000", 0x06, 0x80, "lpuart", 32, UPIO_MEM32, 0x0c},
        {"lpuart,0x1000", 0x04, 0x80, "lpuart", 0, UPIO_MEM, 0x07},
        {"ar3700_uart,0x1000", 0x0d, 0x20, "ar3700_uart", 0, UPIO_MEM, 0x04},
        {"msm_serial,0x1000", 0x08, 0x04, "msm_serial", 0, UPIO_MEM, 0x0c},
        {"ec_imx6q,0x1000", 0, 0, "ec_imx6q", 0, UPIO_MEM, 0x40},
        {"qdf2400_e44,0x1000", 0x18, 0x80, "qdf2400_e", 44, UPIO_MEM, 0x00},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        reset_early_console();
        std::fill(regs.begin(), regs.end(), 0);
        regs[c.status_byte] = c.status;
        ASSERT_EQ(param(c.text), 0);
        EXPECT_TRUE(con()->flags & CON_ENABLED);
        EXPECT_STREQ(con()->name, c.name);
        EXPECT_EQ(con()->index, c.index);
        EXPECT_EQ(port()->iotype, c.iotype);
        EXPECT_EQ(regs[c.data_byte], '\n');
    }
}

} // namespace
