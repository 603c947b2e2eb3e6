#pragma once
// A fake clock provider for the tests: every hardware operation is counted,
// the "hardware" state lives in the record, and each behaviour can be turned
// on per clock (rate setting, parent selection, failing operations).
#include "../../../../drivers/clk/clk_internal.h"
#include <string>
#include <vector>

struct FakeClk {
    clk_hw hw{};
    clk_ops ops{};
    std::string name;
    std::vector<std::string> parents;
    std::vector<const char *> parent_ptrs;
    unsigned long flags = 0;
    // hardware state
    unsigned long rate = 0;   // for roots, and the rate a rate clock runs at
    unsigned int mult = 0;    // nonzero: rate = parent * mult / div
    unsigned int div = 1;
    u8 sel = 0;
    bool hw_on = false;
    bool hw_prepared = false;
    int fail_enable = 0;
    int fail_prepare = 0;
    // operation counts
    int n_prepare = 0, n_unprepare = 0, n_enable = 0, n_disable = 0, n_set_rate = 0, n_set_parent = 0;
    std::vector<std::string> *journal = nullptr;

    FakeClk(const char *n, std::vector<std::string> p = {}, unsigned long f = 0);
    // Operation sets a test switches on before registering.
    FakeClk &gating();          // prepare/unprepare/enable/disable
    FakeClk &hw_state();        // is_enabled/is_prepared from hw_on/hw_prepared
    FakeClk &settable();        // round_rate/set_rate: any rate for a root, else parent*mult/div
    FakeClk &muxed();           // get_parent/set_parent from sel
    int reg();
    clk *get(const char *con = "test") { return clk_hw_get_clk(&hw, con); }
    clk_core *core() { return hw.core; }
};
