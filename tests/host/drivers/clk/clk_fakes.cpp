// The fake provider of the clock tests and the host stand-ins for the
// framework's debugfs side.
#include "clk_fakes.h"
#include <ovrel/fwnode.h>

// Simulates clock hardware in the fields of a FakeClk, so tests can read what the framework asked
// for. The constructor installs the rate calculation, the chained option methods add further
// callbacks, and reg() hands the result to the framework. Each callback gets only the clk_hw and
// finds its FakeClk from the embedded member, so a registered object must not move.
static FakeClk *fake(clk_hw *hw) { return container_of(hw, FakeClk, hw); }
static void note(FakeClk *f, const char *what)
{
    if (f->journal)
        f->journal->push_back(f->name + ":" + what);
}

FakeClk::FakeClk(const char *n, std::vector<std::string> p, unsigned long f) : name(n), parents(std::move(p)), flags(f)
{
    // These pointers refer to the strings in parents, so that vector must not change afterwards.
    for (auto &s : parents)
        parent_ptrs.push_back(s.c_str());
    ops.recalc_rate = [](clk_hw *hw, unsigned long parent_rate) -> unsigned long {
        FakeClk *c = fake(hw);
        // A mult of 0 means no scaling. With mult 3 and div 2, a parent at 100 gives 150.
        if (c->mult)
            return parent_rate * c->mult / c->div;
        return c->parents.empty() ? c->rate : parent_rate;
    };
}

FakeClk &FakeClk::gating()
{
    ops.prepare = [](clk_hw *hw) {
        FakeClk *c = fake(hw);
        // A nonzero fail_prepare is returned before anything is counted or switched.
        if (c->fail_prepare)
            return c->fail_prepare;
        c->n_prepare++;
        c->hw_prepared = true;
        return 0;
    };
    ops.unprepare = [](clk_hw *hw) {
        fake(hw)->n_unprepare++;
        fake(hw)->hw_prepared = false;
    };
    ops.enable = [](clk_hw *hw) {
        FakeClk *c = fake(hw);
        if (c->fail_enable)
            return c->fail_enable;
        c->n_enable++;
        c->hw_on = true;
        return 0;
    };
    ops.disable = [](clk_hw *hw) {
        fake(hw)->n_disable++;
        fake(hw)->hw_on = false;
    };
    return *this;
}

FakeClk &FakeClk::hw_state()
{
    ops.is_enabled = [](clk_hw *hw) { return (int)fake(hw)->hw_on; };
    ops.is_prepared = [](clk_hw *hw) { return (int)fake(hw)->hw_prepared; };
    return *this;
}

FakeClk &FakeClk::settable()
{
    // With mult 3, div 2 and a request for 300, the parent is asked for 200; if it offers 100, the
    // result is 150.
    ops.round_rate = [](clk_hw *hw, unsigned long rate, unsigned long *prate) -> long {
        FakeClk *c = fake(hw);
        if (c->parents.empty() || !c->mult)
            return (long)rate;
        // a multiplier clock asks its parent when allowed to
        if (clk_hw_get_flags(hw) & CLK_SET_RATE_PARENT)
            *prate = clk_hw_round_rate(clk_hw_get_parent(hw), rate * c->div / c->mult);
        return (long)(*prate * c->mult / c->div);
    };
    ops.set_rate = [](clk_hw *hw, unsigned long rate, unsigned long parent_rate) {
        FakeClk *c = fake(hw);
        c->n_set_rate++;
        note(c, "set_rate");
        // Only a root stores its rate; other clocks derive theirs from the parent.
        if (c->parents.empty())
            c->rate = rate;
        return 0;
    };
    return *this;
}

FakeClk &FakeClk::muxed()
{
    ops.get_parent = [](clk_hw *hw) { return fake(hw)->sel; };
    ops.set_parent = [](clk_hw *hw, u8 index) {
        FakeClk *c = fake(hw);
        c->n_set_parent++;
        c->sel = index;
        return 0;
    };
    ops.determine_rate = __clk_mux_determine_rate;
    return *this;
}

int FakeClk::reg()
{
    clk_reg_desc init = {};
    init.name = name.c_str();
    init.ops = &ops;
    init.parent_names = parent_ptrs.empty() ? nullptr : parent_ptrs.data();
    // The count must fit in a u8: 256 parents would become 0.
    init.num_parents = (u8)parent_ptrs.size();
    init.flags = flags;
    hw.init = &init;
    return clk_hw_register(nullptr, &hw);
}

// debugfs is not part of host programs
void clk_debug_register(clk_core *core) {}
void clk_debug_unregister(clk_core *core) {}

// The driver core's side of the tree's supplier properties: the clock tests
// record no device links.
int fwnode_link_add(fwnode_handle *con, fwnode_handle *sup, u8 flags) { return 0; }
// Not strict, in line with the stub above, which reports success but stores nothing.
bool fw_devlink_is_strict(void) { return false; }
