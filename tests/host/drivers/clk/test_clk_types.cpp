// The basic clock types over registers held in plain memory: divider
// arithmetic with its flags, fractional dividers, multipliers, gates, muxes,
// fixed factors and the composite's ordering of divider and parent changes.
#include <gtest/gtest.h>
#include "clk_fakes.h"

namespace {
// A root clock at a fixed rate that any rate can be asked of when settable.
struct Root {
    // Registered by address, so a Root has to stay where it was constructed.
    FakeClk f;
    // The operations are chosen before registration. In the tests a Root is declared ahead of the
    // clocks fed by it and so is still registered when they are removed.
    explicit Root(const char *name, unsigned long rate, bool settable = false) : f(name)
    {
        f.rate = rate;
        if (settable)
            f.settable();
        EXPECT_EQ(f.reg(), 0);
    }
    ~Root() { clk_hw_unregister(&f.hw); }
};
} // namespace

TEST(ClkDivider, FieldValuesAndDivisors)
{
    u32 reg = 0;
    Root parent("d1-parent", 100000000);
    struct Case {
        // The flags, the field width in bits, the raw field value and the rate expected from a 100
        // MHz parent.
        u8 flags;
        u8 width;
        u32 val;
        unsigned long want;
    } cases[] = {
        {0, 2, 0, 100000000}, {0, 2, 3, 25000000},
        {DIVF_VALUE_IS_DIVISOR, 2, 2, 50000000},
        {DIVF_VALUE_IS_DIVISOR, 2, 0, 100000000}, // zero divisor: the parent rate, with a warning
        {DIVF_ZERO_MEANS_MAX, 3, 0, 12500000}, {DIVF_LOG2_VALUE, 3, 3, 12500000},
    };
    // Without flags the field holds the divisor minus one, so 3 gives 100/4 = 25 MHz. As a plain
    // divisor, 2 gives 50 MHz. In a 3-bit field where zero means the maximum, 0 stands for 8 and
    // gives 12.5 MHz, and as a power of two 3 also stands for 8.
    for (const Case &k : cases) {
        // The field starts at bit 4. It is filled before registration so that the first rate read
        // already sees it.
        reg = k.val << 4;
        clk_hw *hw = __clk_hw_register_divider(nullptr, nullptr, "d1-div", "d1-parent", nullptr, nullptr, 0,
                                               &reg, 4, k.width, k.flags, nullptr, nullptr);
        ASSERT_FALSE(IS_ERR(hw));
        EXPECT_EQ(clk_hw_get_rate(hw), k.want) << (int)k.flags << " " << k.val;
        clk_hw_unregister_divider(hw);
    }

    // parent/8 with zero-means-max writes 0
    reg = 0x3 << 4;
    clk_hw *hw = __clk_hw_register_divider(nullptr, nullptr, "d1-max", "d1-parent", nullptr, nullptr, 0, &reg, 4, 3,
                                           DIVF_ZERO_MEANS_MAX, nullptr, nullptr);
    clk *c = clk_hw_get_clk(hw, "t");
    ASSERT_EQ(clk_set_rate(c, 12500000), 0);
    // The divisor 8 does not fit in 3 bits, so it is stored as 0. The field started at 3, so the
    // write is visible.
    EXPECT_EQ(reg, 0u);
    EXPECT_EQ(clk_get_rate(c), 12500000u);
    clk_put(c);
    clk_hw_unregister_divider(hw);

    // a hiword field beyond bit 15 is refused
    hw = __clk_hw_register_divider(nullptr, nullptr, "d1-hi", "d1-parent", nullptr, nullptr, 0, &reg, 12, 5,
                                   DIVF_HIWORD_WE, nullptr, nullptr);
    // Five bits from bit 12 reach bit 16, but the upper half of such a register holds the
    // write-enable bits, so shift plus width may be at most 16.
    EXPECT_EQ(PTR_ERR(hw), -EINVAL);
}

TEST(ClkDivider, Rounding)
{
    Root parent("d2-parent", 100000000);
    clk_rate_request req;
    // power-of-two divisors: up takes /4, closest compares 25 and 50 MHz
    for (auto [flags, want] : {std::pair<u8, unsigned long>{DIVF_LOG2_VALUE, 25000000},
                               {DIVF_LOG2_VALUE | DIVF_NEAREST_RATE, 25000000}}) {
        u32 reg = 0;
        clk_hw *hw = __clk_hw_register_divider(nullptr, nullptr, "d2-div", "d2-parent", nullptr, nullptr, 0, &reg,
                                               0, 3, flags, nullptr, nullptr);
        // 100/30 is 3.33, and the next power of two is 4, giving 25 MHz. For the nearest rate, 25
        // is 5 MHz away and 50 is 20 MHz away, so both modes agree here.
        clk_hw_init_rate_request(hw, &req, 30000000);
        // Calls the operation directly, which only calculates and leaves the register alone.
        ASSERT_EQ(hw->core->ops->determine_rate(hw, &req), 0);
        EXPECT_EQ(req.rate, want);
        // a rate above the parent's divides by one
        clk_hw_init_rate_request(hw, &req, 300000000);
        ASSERT_EQ(hw->core->ops->determine_rate(hw, &req), 0);
        // 100/300 rounds up to a divisor of 1, the smallest there is.
        EXPECT_EQ(req.rate, 100000000u);
        clk_hw_unregister_divider(hw);
    }

    // a table: divisors 3 and 7 only
    static const clk_div_entry table[] = {{1, 3}, {2, 7}, {0, 0}};
    // Field value 1 selects the divisor 3 from the table, whose end is marked by a zero divisor.
    u32 reg = 1;
    clk_hw *hw = __clk_hw_register_divider(nullptr, nullptr, "d2-tab", "d2-parent", nullptr, nullptr, 0, &reg, 0, 2,
                                           0, table, nullptr);
    EXPECT_EQ(clk_hw_get_rate(hw), 33333334u); // rounded up
    // 100/20 asks for 5. The next larger divisor in the table is 7, and 100 MHz / 7 is 14285714.3,
    // rounded up.
    EXPECT_EQ(clk_hw_round_rate(hw, 20000000), 14285715u);
    // This function does not search for a neighbour: divisor 5 has no entry, so it fails.
    EXPECT_EQ(divider_get_val(20000000, 100000000, table, 2, 0), -EINVAL);
    // Rounding rates up makes this round trip work. 100000000 / 14285715 is just under 7 and
    // rounds up to 7, while 14285714 would give 8, which the table lacks.
    EXPECT_EQ(divider_get_val(14285715, 100000000, table, 2, 0), 2);
    clk_hw_unregister_divider(hw);
}

TEST(ClkDivider, ReratesTheParentOnlyWhenNeeded)
{
    Root pll("d3-pll", 96000000, true);
    u32 reg = 0;
    clk_hw *hw = __clk_hw_register_divider(nullptr, nullptr, "d3-div", "d3-pll", nullptr, nullptr,
                                           CLK_SET_RATE_PARENT, &reg, 0, 4, 0, nullptr, nullptr);
    clk *c = clk_hw_get_clk(hw, "t");
    // 24 MHz: the parent already runs at 4 x 24 MHz and keeps its rate
    ASSERT_EQ(clk_set_rate(c, 24000000), 0);
    EXPECT_EQ(pll.f.n_set_rate, 0);
    // The field holds the divisor minus one, so 3 is divide by 4.
    EXPECT_EQ(reg, 3u);
    // 33 MHz cannot come from 96 MHz: the parent is re-rated
    ASSERT_EQ(clk_set_rate(c, 33000000), 0);
    EXPECT_EQ(clk_get_rate(c), 33000000u);
    EXPECT_EQ(pll.f.n_set_rate, 1);
    // 96/33 is about 2.9, and dividing by 3 gives only 32 MHz. The test does not fix which divisor
    // is chosen, only that the parent runs at exactly that multiple of 33 MHz.
    EXPECT_EQ(clk_get_rate(pll.f.hw.clk), 33000000u * (reg + 1));
    clk_put(c);
    clk_hw_unregister_divider(hw);
}

TEST(ClkFractionalDivider, BestFraction)
{
    Root parent("f1-parent", 24000000);
    u32 reg = 0;
    // The numerator m is in the upper 16 bits and the denominator n in the lower 16, and the rate
    // is parent * m / n.
    clk_hw *hw = clk_hw_register_fractional_divider(nullptr, "f1-frac", "f1-parent", 0, &reg, 16, 16, 0, 16, 0,
                                                    nullptr);
    ASSERT_FALSE(IS_ERR(hw));
    EXPECT_EQ(clk_hw_get_rate(hw), 24000000u); // m = n = 0 passes the parent through
    clk *c = clk_hw_get_clk(hw, "t");
    // 1843200 / 24000000 reduces by 38400 to exactly 48/625, and both numbers fit their 16-bit
    // fields.
    ASSERT_EQ(clk_set_rate(c, 1843200), 0);
    EXPECT_EQ(reg >> 16, 48u);
    EXPECT_EQ(reg & 0xffff, 625u);
    EXPECT_EQ(clk_get_rate(c), 1843200u);
    clk_put(c);
    clk_hw_unregister_fractional_divider(hw);

    // fields holding m-1 and n-1
    reg = (47u << 16) | 624u;
    hw = clk_hw_register_fractional_divider(nullptr, "f1-m1", "f1-parent", 0, &reg, 16, 16, 0, 16,
                                            FDIVF_FIELDS_MINUS_ONE, nullptr);
    EXPECT_EQ(clk_hw_get_rate(hw), 1843200u);
    clk_hw_unregister_fractional_divider(hw);
}

TEST(ClkMultiplier, FactorFromTheParent)
{
    Root parent("m1-parent", 10000000);
    static u32 reg;
    reg = 0;
    static clk_multiplier mult;
    // The record is static and keeps its contents between runs of the test, so it is cleared
    // first, as the register is.
    mult = {};
    mult.reg = &reg;
    mult.shift = 0;
    mult.width = 4;
    clk_reg_desc init = {};
    const char *pn[] = {"m1-parent"};
    init.name = "m1-mult";
    init.ops = &clk_multiplier_ops;
    init.parent_names = pn;
    init.num_parents = 1;
    mult.hw.init = &init;
    ASSERT_EQ(clk_hw_register(nullptr, &mult.hw), 0);
    EXPECT_EQ(clk_hw_get_rate(&mult.hw), 0u); // field 0 without zero-passes-parent
    clk *c = clk_hw_get_clk(&mult.hw, "t");
    // 25/10 is 2.5. The factor is rounded down to 2 so that the result does not exceed the
    // request.
    EXPECT_EQ(clk_round_rate(c, 25000000), 20000000);
    ASSERT_EQ(clk_set_rate(c, 25000000), 0);
    // The field holds the factor itself, not the factor minus one.
    EXPECT_EQ(reg, 2u);
    EXPECT_EQ(clk_get_rate(c), 20000000u);
    clk_put(c);
    clk_hw_unregister(&mult.hw);
}

TEST(ClkGate, BitsWritten)
{
    Root parent("g1-parent", 1000);
    u32 reg = 0;
    clk_hw *hw = __clk_hw_register_gate(nullptr, nullptr, "g1-inv", "g1-parent", nullptr, nullptr, 0, &reg, 3,
                                        GATEF_SET_BIT_GATES, nullptr);
    clk *c = clk_hw_get_clk(hw, "t");
    EXPECT_TRUE(clk_hw_is_enabled(hw)); // bit 3 clear means on
    ASSERT_EQ(clk_prepare_enable(c), 0);
    // Enabling clears bit 3, which was already clear, so the register stays at 0. Disabling sets
    // it, giving 0x8.
    EXPECT_EQ(reg, 0u);
    clk_disable_unprepare(c);
    EXPECT_EQ(reg, 0x8u);
    EXPECT_FALSE(clk_hw_is_enabled(hw));
    clk_put(c);
    clk_hw_unregister_gate(hw);

    reg = 0;
    hw = __clk_hw_register_gate(nullptr, nullptr, "g1-hi", "g1-parent", nullptr, nullptr, 0, &reg, 4,
                                GATEF_HIWORD_WE, nullptr);
    c = clk_hw_get_clk(hw, "t");
    ASSERT_EQ(clk_prepare_enable(c), 0);
    // Bit 4 carries the value, and bit 20, which is 4 + 16, allows it to be written.
    EXPECT_EQ(reg, 0x00100010u);
    clk_disable_unprepare(c);
    // Turning off still needs the write-enable bit. Only the value bit is 0.
    EXPECT_EQ(reg, 0x00100000u);
    clk_put(c);
    clk_hw_unregister_gate(hw);
    // Bit 16 lies in the write-enable half, so it cannot be a gate bit in this layout.
    EXPECT_EQ(PTR_ERR(__clk_hw_register_gate(nullptr, nullptr, "g1-bad", nullptr, nullptr, nullptr, 0, &reg, 16,
                                             GATEF_HIWORD_WE, nullptr)),
              -EINVAL);
}

TEST(ClkMux, RegisterValues)
{
    // The rates 1, 2 and 3 differ so that a rate request can single out one parent.
    Root a("x1-a", 1), b("x1-b", 2), c3("x1-c", 3);
    const char *parents[] = {"x1-a", "x1-b", "x1-c"};
    // Bit 2 is set, which one-hot decoding turns into 2. Counting from one takes off another 1,
    // leaving index 1, the second parent.
    u32 reg = 0x4;
    clk_hw *hw = __clk_hw_register_mux(nullptr, nullptr, "x1-hot", 3, parents, nullptr, nullptr, 0, &reg, 0, 0x7,
                                       MUXF_ONE_HOT | MUXF_INDEX_FROM_ONE, nullptr, nullptr);
    EXPECT_EQ(clk_hw_get_parent(hw), &b.f.hw);
    clk_hw_unregister_mux(hw);

    // Maps a parent index to its field value. Reading searches for the value, so 0x3 is index 1,
    // and selecting the third parent writes 0x5.
    static const u32 table[] = {0x0, 0x3, 0x5};
    reg = 0x3;
    hw = __clk_hw_register_mux(nullptr, nullptr, "x1-tab", 3, parents, nullptr, nullptr, 0, &reg, 0, 0x7, 0, table,
                               nullptr);
    EXPECT_EQ(clk_hw_get_parent(hw), &b.f.hw);
    clk *m = clk_hw_get_clk(hw, "t");
    ASSERT_EQ(clk_set_parent(m, c3.f.hw.clk), 0);
    EXPECT_EQ(reg, 0x5u);
    ASSERT_EQ(clk_set_rate(m, 1), 0); // the rate request picks parent a
    // Only x1-a is at or below a rate of 1, so the mux moves there and writes the first table
    // value.
    EXPECT_EQ(reg, 0x0u);
    clk_put(m);
    clk_hw_unregister_mux(hw);

    reg = 0x7; // maps to no parent: an orphan
    hw = __clk_hw_register_mux(nullptr, nullptr, "x1-orph", 3, parents, nullptr, nullptr, 0, &reg, 0, 0x7, 0, table,
                               nullptr);
    EXPECT_TRUE(hw->core->orphan);
    clk_hw_unregister_mux(hw);

    // Three mask bits from bit 14 reach bit 16 and run into the write-enable half.
    EXPECT_EQ(PTR_ERR(__clk_hw_register_mux(nullptr, nullptr, "x1-hi", 3, parents, nullptr, nullptr, 0, &reg, 14,
                                            0x7, MUXF_HIWORD_WE, nullptr, nullptr)),
              -EINVAL);
}

TEST(ClkFixedFactor, HalfOfTheParent)
{
    Root pll("ff-pll", 100000000, true);
    // A fixed factor has nothing of its own to set. With CLK_SET_RATE_PARENT, a request for 30 MHz
    // becomes 60 MHz at the pll.
    clk_hw *hw = clk_hw_register_fixed_factor(nullptr, "ff-half", "ff-pll", CLK_SET_RATE_PARENT, 1, 2);
    ASSERT_FALSE(IS_ERR(hw));
    EXPECT_EQ(clk_hw_get_rate(hw), 50000000u);
    clk *c = clk_hw_get_clk(hw, "t");
    ASSERT_EQ(clk_set_rate(c, 30000000), 0);
    EXPECT_EQ(clk_get_rate(pll.f.hw.clk), 60000000u);
    EXPECT_EQ(clk_get_rate(c), 30000000u);
    clk_put(c);
    clk_hw_unregister_fixed_factor(hw);
}

TEST(ClkComposite, DividerBeforeParentWhenItWouldRunFaster)
{
    Root slow("cp-slow", 100000000), fast("cp-fast", 400000000);
    // Static variables keep their values between runs, so the registers and the order list are
    // reset before use.
    static u32 divreg, muxreg;
    divreg = 0; // divide by 1
    muxreg = 0;
    static clk_divider div;
    static clk_mux mux;
    div = {};
    div.reg = &divreg;
    div.width = 4;
    mux = {};
    mux.reg = &muxreg;
    mux.mask = 1;
    // record the order of register writes
    static std::vector<char> order;
    order.clear();
    // Copies of the standard operations with one function replaced in each. The replacements
    // capture nothing, so they can serve as plain function pointers, and they reach the order list
    // because it is static. They still call the original operation to write the register.
    static clk_ops div_ops = clk_divider_ops, mux_ops = clk_mux_ops;
    div_ops.set_rate = [](clk_hw *hw, unsigned long r, unsigned long p) {
        order.push_back('d');
        return clk_divider_ops.set_rate(hw, r, p);
    };
    mux_ops.set_parent = [](clk_hw *hw, u8 i) {
        order.push_back('m');
        return clk_mux_ops.set_parent(hw, i);
    };
    const char *parents[] = {"cp-slow", "cp-fast"};
    clk_hw *hw = clk_hw_register_composite(nullptr, "cp-comp", parents, 2, &mux.hw, &mux_ops, &div.hw, &div_ops,
                                           nullptr, nullptr, 0);
    ASSERT_FALSE(IS_ERR(hw));
    // Mux field 0 selects the slow parent, and divider field 0 divides by 1.
    EXPECT_EQ(clk_hw_get_rate(hw), 100000000u);
    clk *c = clk_hw_get_clk(hw, "t");
    // 200 MHz: only the fast parent divided by 2 gives it; from the current
    // divider it would run at 400 MHz, so the divider goes first
    ASSERT_EQ(clk_set_rate(c, 200000000), 0);
    // With the divider first, the clock passes through 100/2 = 50 MHz on its way to 200. With the
    // mux first it would briefly run at 400 MHz, twice what was asked for.
    EXPECT_EQ(order, (std::vector<char>{'d', 'm'}));
    EXPECT_EQ(muxreg, 1u);
    // The field value 1 divides by 2, so 400 MHz becomes 200 MHz.
    EXPECT_EQ(divreg, 1u);
    EXPECT_EQ(clk_get_rate(c), 200000000u);
    clk_put(c);
    clk_hw_unregister_composite(hw);

    // a gate component without is_enabled is refused
    static clk_ops bad_gate = {.enable = clk_gate_ops.enable, .disable = clk_gate_ops.disable};
    static clk_gate gate;
    EXPECT_EQ(PTR_ERR(clk_hw_register_composite(nullptr, "cp-bad", parents, 2, nullptr, nullptr, nullptr, nullptr,
                                                &gate.hw, &bad_gate, 0)),
              -EINVAL);
}
