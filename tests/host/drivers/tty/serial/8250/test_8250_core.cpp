// Host tests of the "ttyS" console: the index taken for set-up, matching a
// "console=uart..." value to the table port of the same address, and the
// speed read back from the divisor latch when no options are given.
#include <ovrel/serial_8250.h>
#include <host/support.h>
#include <string>

namespace {

// Table ports with a register file behind the 8250 accessors and a line
// settings operation that keeps what it was given.
struct fake_8250 {
    static inline u8 file[UART_NR][8];
    static inline ktermios termios[UART_NR];
    static inline int calls[UART_NR];
    static unsigned int in(uart_port *p, int reg) { return file[p->line][reg]; }
    static void out(uart_port *p, int reg, int value) { file[p->line][reg] = (u8)value; }
    static void set_termios(uart_port *p, ktermios *t, const ktermios *)
    {
        termios[p->line] = *t;
        calls[p->line]++;
    }
};
const uart_ops fake_8250_ops = {.set_termios = fake_8250::set_termios};

class Univ8250Console : public ::testing::Test {
protected:
    console co = {};
    void SetUp() override
    {
        serial8250_isa_init_ports();
        memset(fake_8250::file, 0, sizeof(fake_8250::file));
        memset(fake_8250::termios, 0, sizeof(fake_8250::termios));
        memset(fake_8250::calls, 0, sizeof(fake_8250::calls));
        for (unsigned i = 0; i < UART_NR; i++) {
            uart_port *p = &serial8250_ports[i].port;
            *p = {};
            p->line = i;
            p->uartclk = 1843200;
            p->serial_in = fake_8250::in;
            p->serial_out = fake_8250::out;
            p->ops = &fake_8250_ops;
        }
        strcpy(co.name, "ttyS");
        co.index = -1;
        host_log_take();
    }
    void TearDown() override
    {
        for (auto &p : serial8250_ports)
            p.port = {};
        nr_uarts = UART_NR;
    }
    uart_port *port(int i) { return &serial8250_ports[i].port; }
    static int match(console *co, const char *name, const char *options)
    {
        std::string n = name, o = options ? options : "";
        return univ8250_console_match(co, n.data(), 0, options ? o.data() : nullptr);
    }
};

TEST_F(Univ8250Console, SetUpTakesThePortOfTheIndex)
{
    port(0)->membase = (u8 *)0x1000; // never touched: set-up goes through the accessors
    port(2)->iobase = 0x2f8;
    // an index past the table's ports is the first port
    co.index = 40;
    char options[] = "9600e7r";
    ASSERT_EQ(univ8250_console_setup(&co, options), 0);
    EXPECT_EQ(co.index, 0);
    EXPECT_EQ(port(0)->cons, &co);
    EXPECT_EQ(fake_8250::termios[0].c_cflag,
              (u32)(CREAD | HUPCL | CLOCAL | CS7 | PARENB | CRTSCTS | B9600));
    EXPECT_EQ((u32)co.cflag, fake_8250::termios[0].c_cflag);

    // without options and without probing: 9600 8N1
    co.index = 2;
    ASSERT_EQ(univ8250_console_setup(&co, nullptr), 0);
    EXPECT_EQ(fake_8250::termios[2].c_cflag, (u32)(CREAD | HUPCL | CLOCAL | CS8 | B9600));
    EXPECT_EQ(port(2)->cons, &co);

    // a port without an address refuses and gives the console back
    co.index = 1;
    EXPECT_EQ(univ8250_console_setup(&co, nullptr), -ENODEV);
    EXPECT_EQ(port(1)->cons, nullptr);
    EXPECT_EQ(fake_8250::calls[1], 0);

    // fewer ports in use: index 3 is past them
    nr_uarts = 2;
    co.index = 3;
    ASSERT_EQ(univ8250_console_setup(&co, nullptr), 0);
    EXPECT_EQ(co.index, 0);
}

TEST_F(Univ8250Console, MatchFindsThePortByAddress)
{
    port(0)->iotype = UPIO_MEM32;
    port(0)->mapbase = 0x4000;
    port(0)->membase = (u8 *)0x1000;
    port(1)->iotype = UPIO_MEM32;
    port(1)->mapbase = 0x3000;
    port(1)->membase = (u8 *)0x1000;
    port(2)->iotype = UPIO_PORT;
    port(2)->iobase = 0x3f8;

    ASSERT_EQ(match(&co, "uart8250", "mmio32,0x3000,115200"), 0);
    EXPECT_EQ(co.index, 1);
    EXPECT_EQ(port(1)->cons, &co);
    EXPECT_EQ(fake_8250::termios[1].c_ospeed, 115200u);

    ASSERT_EQ(match(&co, "uart", "io,0x3f8,19200n8"), 0);
    EXPECT_EQ(co.index, 2);
    EXPECT_EQ(fake_8250::termios[2].c_ospeed, 19200u);

    // without options the speed the firmware left is read back: divisor 12
    fake_8250::file[0][0] = 12;
    fake_8250::file[0][3] = 0x03;
    ASSERT_EQ(match(&co, "uart", "mmio32,0x4000"), 0);
    EXPECT_EQ(co.index, 0);
    EXPECT_EQ(fake_8250::termios[0].c_ospeed, 9600u);
    EXPECT_EQ(fake_8250::file[0][3], 0x03); // line control restored after the latch

    // a divisor of 0 reads as no speed at all
    memset(fake_8250::file[0], 0, sizeof(fake_8250::file[0]));
    ASSERT_EQ(match(&co, "uart", "mmio32,0x4000"), 0);
    EXPECT_EQ(fake_8250::termios[0].c_ospeed, 0u);

    static const struct {
        const char *name, *options;
    } refused[] = {
        {"ttyS", "mmio32,0x3000"},  // not a "uart" name
        {"uar", "mmio32,0x3000"},
        {"uart", "junk"},           // not an address
        {"uart", nullptr},
        {"uart", "mmio,0x3000"},    // same address, other access type
        {"uart", "mmio32,0x5000"},  // no port there
        {"uart", "io,0x2f8"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(testing::Message() << r.name << " " << (r.options ? r.options : "(none)"));
        console other = {};
        EXPECT_EQ(match(&other, r.name, r.options), -ENODEV);
        EXPECT_EQ(other.index, 0);
    }
}

TEST_F(Univ8250Console, InitRegistersTheConsole)
{
    nr_uarts = 0;
    EXPECT_EQ(univ8250_console_init(), -ENODEV);
    nr_uarts = UART_NR;
    // with no console asked for, the first port becomes the console
    port(0)->iobase = 0x3f8;
    ASSERT_EQ(univ8250_console_init(), 0);
    bool listed = false;
    console *c;
    for_each_console(c)
        listed |= c == &univ8250_console;
    EXPECT_TRUE(listed);
    EXPECT_TRUE(univ8250_console.flags & CON_ENABLED);
    EXPECT_EQ(univ8250_console.index, 0);
    EXPECT_EQ(port(0)->cons, &univ8250_console);
    EXPECT_EQ(fake_8250::calls[0], 1);
    if (listed)
        unregister_console(&univ8250_console);
    univ8250_console.index = -1;
}

} // namespace
