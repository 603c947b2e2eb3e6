// Device-tree providers and consumers over trees that dtc compiles: the
// start-up scan in dependency order, lookups by name and index, missing and
// disabled providers, assigned defaults, and the lookup table's scoring.
#include <gtest/gtest.h>
#include "clk_fakes.h"
#include "../of/of_fixture.h"
#include <ovrel/clkdev.h>
#include <ovrel/mod_devicetable.h>

// The nodes are arranged so that each one sets up a case. The half node needs osc, which is listed
// after it, so a scan in plain tree order would not find its parent. The ctl node has no
// compatible string, so its provider is added by hand later in the test. Its single clock cell is
// the index of the clock wanted. A <0> in a clock or parent list is an empty reference that still
// takes a position, which keeps the parallel lists lined up.
static const char *clk_dts = R"(/ {
    half: half {
        compatible = "fixed-factor-clock";
        #clock-cells = <0>;
        clocks = <&osc>;
        clock-mult = <1>;
        clock-div = <2>;
        clock-output-names = "of-half";
    };
    osc: osc {
        compatible = "fixed-clock";
        #clock-cells = <0>;
        clock-frequency = <24000000>;
        clock-output-names = "of-osc";
    };
    off: off {
        compatible = "fixed-clock";
        #clock-cells = <0>;
        clock-frequency = <1>;
        status = "disabled";
    };
    ctl: ctl { #clock-cells = <1>; };
    uart { clocks = <&half>, <&osc>; clock-names = "baud", "apb_pclk"; };
    late { clocks = <&ctl 0>; };
    dead { clocks = <&off>; };
    cfg {
        assigned-clocks = <&ctl 0>, <&ctl 1>;
        assigned-clock-parents = <&osc>, <0>;
        assigned-clock-rates = <0>, <1000>;
    };
    skip { assigned-clocks = <0>, <&ctl 1>; assigned-clock-rates = <5>, <2000>; };
};)";

// Removes the provider before the clock, so that no lookup through the node can return a clock
// that is being unregistered. The caller passes the unregister function that belongs to the
// clock's type. A name that is not registered is skipped.
static void drop_of_clock(DtTree &t, const char *path, const char *name, void (*unreg)(clk_hw *))
{
    of_clk_del_provider(t.node(path));
    clk *c = __clk_lookup(name);
    if (c)
        unreg(__clk_get_hw(c));
}

TEST(ClkOf, ProvidersConsumersAndDefaults)
{
    DtTree t(clk_dts);
    // the fixed factor comes first in the tree but needs the oscillator
    of_clk_init(nullptr);
    ASSERT_NE(__clk_lookup("of-osc"), nullptr);
    ASSERT_NE(__clk_lookup("of-half"), nullptr);
    EXPECT_EQ(__clk_lookup("off"), nullptr); // disabled nodes are skipped

    clk *baud = of_clk_get_by_name(t.node("/uart"), "baud");
    ASSERT_FALSE(IS_ERR(baud));
    // 24 MHz from the oscillator times 1/2.
    EXPECT_EQ(clk_get_rate(baud), 12000000u);
    clk *pclk = of_clk_get(t.node("/uart"), 1);
    EXPECT_EQ(clk_get_rate(pclk), 24000000u);
    EXPECT_STREQ(pclk->dev_id, "uart");
    EXPECT_TRUE(IS_ERR(of_clk_get_by_name(t.node("/uart"), "nope")));
    EXPECT_EQ(of_clk_get_parent_count(t.node("/uart")), 2u);
    EXPECT_STREQ(of_clk_get_parent_name(t.node("/uart"), 0), "of-half");

    // a provider that has not registered yet, and a disabled one
    EXPECT_EQ(PTR_ERR(of_clk_get(t.node("/late"), 0)), -EPROBE_DEFER);
    // A consumer can retry on -EPROBE_DEFER, while a disabled node is reported with a final error.
    EXPECT_EQ(PTR_ERR(of_clk_get(t.node("/dead"), 0)), -ENOENT);

    FakeClk mux("of-ctl-mux", {"of-osc", "of-half"});
    mux.muxed();
    // Starts on of-half, so the consumer first reads 12 MHz and the later move to of-osc shows as
    // 24 MHz.
    mux.sel = 1;
    FakeClk rated("of-ctl-rated");
    rated.rate = 1;
    rated.settable();
    ASSERT_EQ(mux.reg(), 0);
    ASSERT_EQ(rated.reg(), 0);
    static clk_hw_onecell_data *data;
    // The record ends in an array, so room for two pointers is added to its size. The provider
    // hands this pointer to its lookup callback, so the memory is freed only after the provider is
    // deleted.
    data = (clk_hw_onecell_data *)calloc(1, sizeof(*data) + 2 * sizeof(clk_hw *));
    data->num = 2;
    data->hws[0] = &mux.hw;
    data->hws[1] = &rated.hw;
    ASSERT_EQ(of_clk_add_hw_provider(t.node("/ctl"), of_clk_hw_onecell_get, data), 0);

    clk *late = of_clk_get(t.node("/late"), 0);
    ASSERT_FALSE(IS_ERR(late));
    EXPECT_EQ(clk_get_rate(late), 12000000u);
    // Index 2 is one past the end of a two-entry table, where 0 and 1 are valid.
    phandle_args spec = {t.node("/ctl"), 1, {2}};
    EXPECT_EQ(PTR_ERR(of_clk_get_from_provider(&spec)), -EINVAL);
    spec.args[0] = 1;
    clk *from = of_clk_get_from_provider(&spec);
    EXPECT_STREQ(from->con_id, "of_clk_get_from_provider");

    // parents before rates; an empty parent leaves that clock alone
    ASSERT_EQ(of_clk_set_defaults(t.node("/cfg"), false), 0);
    EXPECT_EQ(clk_hw_get_parent(&mux.hw), __clk_get_hw(__clk_lookup("of-osc")));
    // The handle was taken before the parent changed and follows the clock to its new rate.
    EXPECT_EQ(clk_get_rate(late), 24000000u);
    EXPECT_EQ(clk_get_rate(from), 1000u);
    // an empty clock entry skips its rate; the next one is applied
    ASSERT_EQ(of_clk_set_defaults(t.node("/skip"), false), 0);
    // The rate is taken from the same position as the clock, so ctl 1 gets 2000 and not the 5 of
    // the empty entry.
    EXPECT_EQ(clk_get_rate(from), 2000u);

    clk_put(from);
    clk_put(late);
    clk_put(baud);
    clk_put(pclk);
    // Handles are already put here. Next go the provider, its clocks and its table, and the mux
    // leaves before of-half and of-osc, which are its parents.
    of_clk_del_provider(t.node("/ctl"));
    clk_hw_unregister(&mux.hw);
    clk_hw_unregister(&rated.hw);
    free(data);
    drop_of_clock(t, "/half", "of-half", clk_hw_unregister_fixed_factor);
    drop_of_clock(t, "/osc", "of-osc", clk_hw_unregister_fixed_rate);
}

TEST(ClkOf, LookupTableScores)
{
    FakeClk a("lk-a"), b("lk-b"), c("lk-c");
    ASSERT_EQ(a.reg(), 0);
    ASSERT_EQ(b.reg(), 0);
    ASSERT_EQ(c.reg(), 0);
    // A null name in an entry matches anything, so this one matches on the device alone and the
    // next on the connection alone.
    clk_lookup *la = clkdev_create(a.hw.clk, nullptr, "%s", "lk-dev");
    clk_lookup *lb = clkdev_create(b.hw.clk, "lk-con", nullptr);
    clk *got = clk_get_sys("lk-dev", "lk-con");
    EXPECT_EQ(got->core, a.hw.core); // a device name outweighs a connection name
    clk_put(got);
    // The two earlier entries still match this request, so the new one has to win on score.
    clk_lookup *lc = clkdev_hw_create(&c.hw, "lk-con", "lk-dev");
    got = clk_get_sys("lk-dev", "lk-con");
    EXPECT_EQ(got->core, c.hw.core); // both names: the best possible match
    clk_put(got);
    EXPECT_EQ(PTR_ERR(clk_get_sys("lk-other", "lk-none")), -ENOENT);

    // names are cut to the inline storage
    clk_lookup *ll = clkdev_create(a.hw.clk, "a-connection-name-20", "%s", "a-device-name-of-thirty-chars");
    // 15 characters are kept here and 19 in the device name, each followed by a terminator.
    EXPECT_STREQ(ll->con_id, "a-connection-na");
    EXPECT_STREQ(ll->dev_id, "a-device-name-of-th");
    for (clk_lookup *l : {la, lb, lc, ll})
        clkdev_drop(l);
    clk_hw_unregister(&a.hw);
    clk_hw_unregister(&b.hw);
    clk_hw_unregister(&c.hw);
}

TEST(ClkOf, BulkEnableUndoesOnFailure)
{
    FakeClk x("bk-x"), y("bk-y"), z("bk-z");
    for (FakeClk *f : {&x, &y, &z}) {
        f->gating();
        ASSERT_EQ(f->reg(), 0);
    }
    // Only enable fails, so the bulk prepare still succeeds for the three clocks.
    z.fail_enable = -EIO;
    clk_bulk_data clks[] = {{"x", x.get()}, {"y", y.get()}, {"z", z.get()}};
    ASSERT_EQ(clk_bulk_prepare(3, clks), 0);
    EXPECT_EQ(clk_bulk_enable(3, clks), -EIO);
    EXPECT_FALSE(x.hw_on);
    EXPECT_FALSE(y.hw_on);
    // The rollback undoes enables only. The clocks are still prepared and need the unprepare
    // below.
    EXPECT_EQ(x.core()->enable_count, 0u);
    clk_bulk_unprepare(3, clks);
    EXPECT_EQ(x.core()->prepare_count, 0u);
    clk_bulk_put(3, clks);
    EXPECT_EQ(clks[0].clk, nullptr);
    for (FakeClk *f : {&x, &y, &z})
        clk_hw_unregister(&f->hw);
}
