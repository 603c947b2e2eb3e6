// The serial core: registration and attach, the transmit ring, flow
// control, settings changes and modem lines, and the receive helpers.
#include "serial_core_fixture.h"

TEST_F(SerialCoreTest, RegistrationMakesOneTtyDriver)
{
    tty_driver *t = drv.tty_driver;
    EXPECT_EQ(fake_core.registered_drivers, 1);
    EXPECT_STREQ(t->name, "ttyFK");
    EXPECT_EQ(t->major, 250);
    EXPECT_EQ(t->first_minor, 16);
    EXPECT_EQ(t->line_count, 2u);
    EXPECT_EQ(t->type, TTY_DRIVER_TYPE_SERIAL);
    EXPECT_TRUE(t->flags & TTY_DRIVER_RAW_CAPABLE);
    // 9600 8N1, receiver on, hang up on close, no modem control
    EXPECT_EQ(t->initial_termios.c_cflag, 0xcbdu);
    EXPECT_EQ(t->initial_termios.c_ispeed, 9600u);
    EXPECT_EQ(t->initial_termios.c_ospeed, 9600u);
}

TEST_F(SerialCoreTest, AttachConfiguresAndNamesThePort)
{
    uarts[0].port.mctrl = TIOCM_DTR | TIOCM_RTS;
    ASSERT_EQ(attach(0), 0);
    EXPECT_STREQ(uarts[0].port.name, "ttyFK0");
    EXPECT_EQ(uarts[0].port.minor, 16u);
    EXPECT_EQ(uarts[0].config_calls, 1);
    EXPECT_EQ(uarts[0].config_flags, UART_CONFIG_TYPE);
    EXPECT_EQ(uarts[0].port.type, 99u);
    // only DTR stays on after the port is configured
    EXPECT_EQ(uarts[0].last_mctrl, (unsigned int)TIOCM_DTR);
    EXPECT_EQ(fake_core.devices, 1);

    // the same line twice, or a line past the driver's: refused
    fake_uart other{};
    other.port.ops = &fake_uart_ops;
    EXPECT_EQ(uart_add_one_port(&drv, &other.port), -EINVAL);
    other.port.line = 2;
    EXPECT_EQ(uart_add_one_port(&drv, &other.port), -EINVAL);
}

TEST_F(SerialCoreTest, PortWithoutAddressIsNotConfigured)
{
    ASSERT_EQ(attach(1, true), 0);
    EXPECT_EQ(uarts[1].config_calls, 0);
    EXPECT_EQ(uarts[1].port.type, 0u);
    EXPECT_EQ(fake_core.devices, 1); // the line device still exists
    // opening a line without hardware fails its I/O but not the open
    ASSERT_EQ(open_line(1), 0);
    EXPECT_TRUE(test_bit(TTY_IO_ERROR, &tty.flags));
    EXPECT_EQ(uarts[1].startups, 0);
}

TEST_F(SerialCoreTest, TransmitRing)
{
    ASSERT_EQ(attach(0), 0);
    ASSERT_EQ(open_line(0), 0);
    EXPECT_EQ(uarts[0].startups, 1);
    EXPECT_EQ(ops->write_room(&tty), 4095u);

    std::string big(5000, 'x');
    EXPECT_EQ(ops->write(&tty, (const u8 *)big.data(), big.size()), 4095);
    EXPECT_EQ(ops->write_room(&tty), 0u);
    EXPECT_EQ(ops->chars_in_buffer(&tty), 4095u);
    EXPECT_EQ(ops->put_char(&tty, 'y'), 0);
    EXPECT_GE(uarts[0].start_tx, 1);

    ops->flush_buffer(&tty);
    EXPECT_EQ(ops->chars_in_buffer(&tty), 0u);
    EXPECT_EQ(fake_core.wakeups, 1);
    // the ring wraps: a write past its end continues at the start
    uart_xmit *x = &uarts[0].port.state->xmit;
    x->head = x->tail = 4090;
    EXPECT_EQ(ops->write(&tty, (const u8 *)"abcdefghij", 10), 10);
    EXPECT_EQ(x->head, 4);
    EXPECT_EQ(memcmp(x->buf, "ghij", 4), 0);

    // transmission stopped by flow control is not started
    int starts = uarts[0].start_tx;
    tty.output_stopped = true;
    ops->flush_chars(&tty);
    EXPECT_EQ(uarts[0].start_tx, starts);
}

TEST_F(SerialCoreTest, ThrottleUsesRtsOrFlowCharacters)
{
    ASSERT_EQ(attach(0), 0);
    ASSERT_EQ(open_line(0), 0);
    uarts[0].port.mctrl = TIOCM_RTS | TIOCM_DTR;

    // CRTSCTS: RTS drops, and comes back on unthrottle
    tty.termios.c_cflag |= CRTSCTS;
    ops->throttle(&tty);
    EXPECT_EQ(uarts[0].port.mctrl, (unsigned int)TIOCM_DTR);
    ops->unthrottle(&tty);
    EXPECT_EQ(uarts[0].port.mctrl, (unsigned int)(TIOCM_DTR | TIOCM_RTS));

    // IXOFF: the STOP character goes out first (no send_xchar of its own)
    tty.termios.c_cflag &= ~CRTSCTS;
    tty.termios.c_iflag |= IXOFF;
    ops->throttle(&tty);
    EXPECT_EQ(uarts[0].port.x_char, tty.termios.c_cc[VSTOP]);

    // a port whose hardware drives RTS throttles itself
    uarts[0].port.status |= UPSTAT_AUTORTS;
    tty.termios.c_cflag |= CRTSCTS;
    tty.termios.c_iflag &= ~IXOFF;
    ops->throttle(&tty);
    EXPECT_EQ(uarts[0].throttles, 1);
    EXPECT_EQ(uarts[0].port.mctrl, (unsigned int)(TIOCM_DTR | TIOCM_RTS));
}

TEST_F(SerialCoreTest, SettingsChangesReachThePort)
{
    ASSERT_EQ(attach(0), 0);
    ASSERT_EQ(open_line(0), 0);
    int calls = uarts[0].termios_calls;
    EXPECT_EQ(uarts[0].last_baud, 9600u);

    // nothing that matters changed: the port is not called
    ktermios old = tty.termios;
    tty.termios.c_lflag ^= ECHO;
    ops->set_termios(&tty, &old);
    EXPECT_EQ(uarts[0].termios_calls, calls);

    // a new rate
    old = tty.termios;
    tty_termios_encode_baud_rate(&tty.termios, 115200, 115200);
    ops->set_termios(&tty, &old);
    EXPECT_EQ(uarts[0].termios_calls, calls + 1);
    EXPECT_EQ(uarts[0].last_baud, 115200u);

    // to baud 0 drops DTR and RTS, back raises them
    uarts[0].port.mctrl = TIOCM_DTR | TIOCM_RTS;
    old = tty.termios;
    tty.termios.c_cflag &= ~CBAUD;
    ops->set_termios(&tty, &old);
    EXPECT_EQ(uarts[0].port.mctrl, 0u);
    old = tty.termios;
    tty_termios_encode_baud_rate(&tty.termios, 9600, 9600);
    ops->set_termios(&tty, &old);
    EXPECT_EQ(uarts[0].port.mctrl, (unsigned int)(TIOCM_DTR | TIOCM_RTS));

    // CRTSCTS while throttled: only DTR comes back
    uarts[0].port.mctrl = 0;
    old = tty.termios;
    tty.termios.c_cflag = (tty.termios.c_cflag & ~CBAUD) | CRTSCTS;
    ops->set_termios(&tty, &old);
    set_bit(TTY_INPUT_THROTTLED, &tty.flags);
    old = tty.termios;
    tty_termios_encode_baud_rate(&tty.termios, 9600, 9600);
    ops->set_termios(&tty, &old);
    EXPECT_EQ(uarts[0].port.mctrl, (unsigned int)TIOCM_DTR);
    // the line's CTS and DCD bookkeeping follows the flags
    EXPECT_TRUE(uarts[0].port.status & UPSTAT_CTS_ENABLE);
    EXPECT_FALSE(uarts[0].port.status & UPSTAT_DCD_ENABLE);
}

TEST_F(SerialCoreTest, SoftwareCtsStopsAndRestartsTransmission)
{
    ASSERT_EQ(attach(0), 0);
    uart_port *p = &uarts[0].port;
    p->status = UPSTAT_CTS_ENABLE;
    uart_handle_cts_change(p, false);
    EXPECT_EQ(p->hw_stopped, 1);
    EXPECT_EQ(uarts[0].stop_tx, 1);
    uart_handle_cts_change(p, true);
    EXPECT_EQ(p->hw_stopped, 0);
    EXPECT_EQ(uarts[0].start_tx, 1);
    EXPECT_EQ(fake_core.wakeups, 1);
    EXPECT_EQ(p->icount.cts, 2u);
    // the hardware checks CTS itself: nothing to do here
    p->status |= UPSTAT_AUTOCTS;
    uart_handle_cts_change(p, false);
    EXPECT_EQ(p->hw_stopped, 0);
}

TEST_F(SerialCoreTest, InsertCharHonoursTheIgnoreMask)
{
    ASSERT_EQ(attach(0), 0);
    uart_port *p = &uarts[0].port;
    const unsigned int OE = 0x800, PE = 0x200;
    p->ignore_status_mask = PE;
    uart_insert_char(p, 0, OE, 'a', TTY_NORMAL);
    uart_insert_char(p, PE, OE, 'b', TTY_PARITY); // dropped
    uart_insert_char(p, OE, OE, 'c', TTY_NORMAL); // kept, then the overrun
    ASSERT_EQ(fake_core.flip.size(), 3u);
    EXPECT_EQ(fake_core.flip[0], std::make_pair((u8)'a', (u8)TTY_NORMAL));
    EXPECT_EQ(fake_core.flip[1], std::make_pair((u8)'c', (u8)TTY_NORMAL));
    EXPECT_EQ(fake_core.flip[2], std::make_pair((u8)0, (u8)TTY_OVERRUN));
    // no room in the flip buffers: counted
    fake_core.flip_room = 3;
    uart_insert_char(p, 0, OE, 'd', TTY_NORMAL);
    EXPECT_EQ(p->icount.buf_overrun, 1u);
}

TEST_F(SerialCoreTest, RemovedPortAnswersNothing)
{
    ASSERT_EQ(attach(0), 0);
    ASSERT_EQ(open_line(0), 0);
    EXPECT_EQ(uart_remove_one_port(&drv, &uarts[0].port), 0);
    EXPECT_EQ(uarts[0].port.type, 0u);
    EXPECT_GE(fake_core.hangups, 1);
    EXPECT_EQ(ops->write(&tty, (const u8 *)"x", 1), 0);
    EXPECT_EQ(ops->tiocmget(&tty), -EIO);
    EXPECT_EQ(uart_remove_one_port(&drv, &uarts[0].port), -EINVAL);
}

TEST_F(SerialCoreTest, ConsoleAndMatchHelpers)
{
    uart_port ports[3] = {};
    static u8 regs[4];
    ports[1].membase = regs;
    console co{};
    co.index = 0; // no address there: the first port that has one
    EXPECT_EQ(uart_get_console(ports, 3, &co), &ports[1]);
    EXPECT_EQ(co.index, 1);
    co.index = 7;
    EXPECT_EQ(uart_get_console(ports, 1, &co), nullptr);
    EXPECT_EQ(co.index, 1); // n: none

    uart_port a{}, b{};
    a.iotype = b.iotype = UPIO_MEM32;
    a.mapbase = b.mapbase = 0x9000000;
    EXPECT_TRUE(uart_match_port(&a, &b));
    b.mapbase = 0x9001000;
    EXPECT_FALSE(uart_match_port(&a, &b));
    a.iotype = b.iotype = UPIO_HUB6;
    a.iobase = b.iobase = 0x300;
    a.hub6 = 1;
    EXPECT_FALSE(uart_match_port(&a, &b));
}
