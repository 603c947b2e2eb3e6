#pragma once
// A fake UART register page behind the early console's fixed-map window,
// and the early console put back to its boot-time state around each test.
#include "../../../../../drivers/tty/serial/earlycon.h"
#include <host/earlycon.h>
#include <host/support.h>
#include <vector>

class EarlyconTest : public ::testing::Test {
protected:
    // two pages, so a register block may start anywhere in the first
    std::vector<u8> regs = std::vector<u8>(8192, 0);

    static void reset_early_console()
    {
        console *con = early_console_dev.con;
        if (con->flags & CON_ENABLED)
            unregister_console(con);
        strcpy(con->name, "uart");
        con->index = 0;
        con->write = nullptr;
        con->read = nullptr;
        con->exit = nullptr;
        con->data = nullptr;
        con->flags = CON_PRINTBUFFER | CON_BOOT;
        early_console_dev.port = {};
        memset(early_console_dev.options, 0, sizeof(early_console_dev.options));
        early_console_dev.baud = 0;
        earlycon_acpi_spcr_enable = false;
    }
    void SetUp() override
    {
        reset_early_console();
        host_earlycon_window = regs.data();
        host_log_take();
    }
    void TearDown() override
    {
        reset_early_console();
        host_earlycon_window = nullptr;
    }
    u32 reg32(unsigned off) const
    {
        u32 v;
        memcpy(&v, &regs[off], 4);
        return v;
    }
    void set_reg32(unsigned off, u32 v) { memcpy(&regs[off], &v, 4); }
    // A device as the parameter would leave it: memory at the fake page.
    earlycon_device device(console *con, unsigned char iotype = UPIO_MEM32, unsigned baud = 0)
    {
        earlycon_device dev = {};
        dev.con = con;
        dev.port.iotype = iotype;
        dev.port.membase = regs.data();
        dev.port.uartclk = 1843200;
        dev.baud = baud;
        return dev;
    }
};
