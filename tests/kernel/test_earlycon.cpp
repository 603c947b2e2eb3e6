// Early consoles: the 8250 back end programs the UART it is given. The
// register block is a buffer in memory, so what the set-up wrote stays there
// to be read back (the last write to each register wins).
#include <ovrel/ktest.h>
#include <ovrel/serial_core.h>
#include <ovrel/string.h>
#include <ovrel/errno.h>

static const earlycon_id *earlycon_entry(const char *name)
{
    for (unsigned i = 0; i < __earlycon_table_count; i++)
        if (!strcmp(__earlycon_table[i].name, name) && !__earlycon_table[i].compatible[0])
            return &__earlycon_table[i];
    return nullptr;
}

KTEST(earlycon_8250_setup_programs_the_uart)
{
    const earlycon_id *uart = earlycon_entry("uart");
    KASSERT(uart && uart->setup);
    static const struct {
        unsigned baud, uartclk;
        unsigned char iotype, regshift;
        // registers 0 to 4 after set-up (0xff: untouched)
        u8 regs[5];
    } cases[] = {
        // no baud: the hardware is set up already; only interrupts go off,
        // bit 6 of the interrupt enable register stays
        {0, 1843200, UPIO_MEM, 0, {0xff, 0x40, 0xff, 0xff, 0xff}},
        // 8N1, FIFOs off, DTR and RTS, divisor 1 with the latch bit cleared again
        {115200, 1843200, UPIO_MEM, 0, {0x01, 0x00, 0x00, 0x03, 0x03}},
        // a divisor above 255 uses the high byte
        {300, 1843200, UPIO_MEM, 0, {0x80, 0x01, 0x00, 0x03, 0x03}},
        // 32-bit registers; 24 MHz / (16 * 9600) rounds to 156
        {9600, 24000000, UPIO_MEM32, 2, {0x9c, 0x00, 0x00, 0x03, 0x03}},
        // without a clock the divisor is left alone
        {115200, 0, UPIO_MEM, 0, {0xff, 0x40, 0x00, 0x03, 0x03}},
    };
    for (const auto &c : cases) {
        static u32 regs[8];
        memset(regs, 0xff, sizeof(regs));
        console con = {};
        earlycon_device dev = {};
        dev.con = &con;
        dev.baud = c.baud;
        dev.port.uartclk = c.uartclk;
        dev.port.iotype = c.iotype;
        dev.port.regshift = c.regshift;
        dev.port.membase = (u8 *)regs;
        KEXPECT(uart->setup(&dev, nullptr) == 0);
        KEXPECT(con.write != nullptr);
        for (int r = 0; r < 5; r++) {
            const u8 *base = (const u8 *)regs;
            u8 v = base[r << c.regshift];
            if (v != c.regs[r]) {
                pr_err("earlycon 8250 baud %u clock %u: register %d is %#x, expected %#x\n",
                       c.baud, c.uartclk, r, v, c.regs[r]);
                KEXPECT(v == c.regs[r]);
            }
        }
    }
    // neither memory nor port: nothing to drive
    console con = {};
    earlycon_device dev = {};
    dev.con = &con;
    KEXPECT(uart->setup(&dev, nullptr) == -ENODEV);
}
