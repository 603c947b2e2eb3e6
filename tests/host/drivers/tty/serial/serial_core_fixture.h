#pragma once
// The serial core over a fake terminal core and a fake UART: the UART's
// operations record what the core asks of them.
#include <ovrel/serial_core.h>
#include <ovrel/tty.h>
#include <string>
#include <vector>

// What the fake terminal core saw.
struct fake_core_log {
    int registered_drivers = 0;
    int register_result = 0;  // answer of tty_register_driver
    int devices = 0;          // line devices registered
    int device_result = 0;    // 0, or the error tty_port_register_device answers
    int wakeups = 0;
    int hangups = 0;
    bool capable = false;
    std::vector<std::pair<u8, u8>> flip; // inserted characters and flags
    size_t flip_room = 1 << 20;
};
extern fake_core_log fake_core;

// A fake UART.
struct fake_uart {
    uart_port port{};
    int config_calls = 0;
    int config_flags = -1;
    int startups = 0;
    int startup_result = 0;
    int shutdowns = 0;
    int start_tx = 0;
    int stop_tx = 0;
    int throttles = 0;
    int termios_calls = 0;
    int set_mctrl_calls = 0;
    unsigned int last_mctrl = 0;
    unsigned int modem_in = TIOCM_CTS | TIOCM_CAR | TIOCM_DSR; // what get_mctrl reports
    unsigned int last_baud = 0;
};

extern const uart_ops fake_uart_ops;

class SerialCoreTest : public ::testing::Test {
protected:
    uart_driver drv{};
    console cons{};
    fake_uart uarts[2];
    tty_struct tty{};
    const tty_operations *ops = nullptr;

    void SetUp() override;
    void TearDown() override;
    // Attaches uarts[line] (with a register window unless bare).
    int attach(unsigned int line, bool bare = false);
    // Opens line 0 as the terminal core would: install, then open.
    int open_line(unsigned int line = 0);
};
