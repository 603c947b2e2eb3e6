#pragma once
// A terminal with the N_TTY discipline over a fake driver: input is fed
// through the discipline's receive operations, output collects in `out`.
#include "../../../../drivers/tty/n_tty_state.h"
#include <ovrel/fs.h>
#include <string>
#include <vector>

// What the fake terminal core saw.
struct fake_tty_log {
    std::vector<int> signals;  // sent to the foreground group
    int throttles = 0;         // safe throttles that took effect
    int unthrottles = 0;
    int restarts = 0;          // flip-buffer work restarts
    int driver_flushes = 0;    // output flushed by a signal character
    std::vector<long> waits;   // timeouts the reader slept with
};
extern fake_tty_log fake_log;

class NttyTest : public ::testing::Test {
protected:
    tty_driver driver{};
    tty_operations ops{};
    tty_port port{};
    tty_struct tty{};
    file filp{};
    file_operations fops{};
    tty_ldisc_ops ldops{};

    void SetUp() override;
    void TearDown() override;

    // Sets flags on top of the defaults (canonical, echo, ICRNL, OPOST ONLCR).
    void set_termios(u32 iflag, u32 oflag, u32 lflag);
    void set_raw(u8 vmin, u8 vtime);

    size_t feed(const std::string &s, const u8 *flags = nullptr);
    size_t feed2(const std::string &s);
    // One read call sequence (continuations included) of at most n bytes.
    ssize_t read(std::string &into, size_t n = 4200);
    ssize_t write(const std::string &s);
    n_tty_state *ld() { return n_tty_data(&tty); }
};

// The driver's output and its room (plenty unless set).
#define FAKE_ROOM_PLENTY 65536u
extern std::string fake_out;
extern unsigned int fake_room;
