// The clock tree over fake providers: prepare and enable counts up the
// parents, orphans adopted when their parent registers, rate rounding and
// propagation with notifiers, re-parenting, ranges and protection, and the
// pass that turns off unclaimed clocks.
#include <gtest/gtest.h>
#include "clk_fakes.h"
#include <ovrel/notifier.h>
#include <memory>

namespace {
// Registered clocks of one test, unregistered in reverse order at its end so
// that each test starts from an empty tree.
struct Tree {
    // Holds registration order and owns nothing. Tests add parents before children, so walking it
    // backwards removes children first.
    std::vector<FakeClk *> clocks;
    // Each clock is allocated separately because its clk_hw is registered by address, and that
    // address must not move when the vector grows.
    std::vector<std::unique_ptr<FakeClk>> owned;
    // Only builds the clock. Operations and starting state have to be set on the result before
    // add() registers it.
    FakeClk &make(const char *name, std::vector<std::string> parents = {}, unsigned long flags = 0)
    {
        owned.push_back(std::make_unique<FakeClk>(name, std::move(parents), flags));
        return *owned.back();
    }
    // Registers a clock and puts it on the list for teardown. Clocks that are meant to fail
    // registration call reg() directly, so the destructor never unregisters them.
    FakeClk &add(FakeClk &c)
    {
        EXPECT_EQ(c.reg(), 0) << c.name;
        clocks.push_back(&c);
        return c;
    }
    // The body runs before the members are destroyed, so the clocks in owned are still alive while
    // they are unregistered. Tests put their handles before this point.
    ~Tree()
    {
        for (auto it = clocks.rbegin(); it != clocks.rend(); ++it)
            clk_hw_unregister(&(*it)->hw);
    }
};

struct Recorder {
    // Embedded so that the callback can get from the block back to its Recorder. Registration
    // keeps the block's address, so a Recorder must stay in place until it is unregistered.
    notifier_block nb{};
    std::vector<std::pair<unsigned long, std::string>> events;
    int veto = 0;
    // Records the event before deciding on the veto, so a refused change still appears in the
    // list. Only the BEFORE event can be refused; AFTER and ABORTED are answered with NOTIFY_OK.
    static int call(notifier_block *nb, unsigned long ev, void *data)
    {
        Recorder *r = container_of(nb, Recorder, nb);
        auto *nd = (clk_rate_note *)data;
        r->events.push_back({ev, __clk_get_name(nd->clk)});
        return ev == CLK_NOTE_BEFORE_RATE && r->veto ? notifier_from_errno(-EBUSY) : NOTIFY_OK;
    }
    Recorder() { nb.notifier_call = call; }
};
} // namespace

TEST(ClkTree, PrepareAndEnableCountUpTheParents)
{
    Tree t;
    FakeClk &osc = t.make("t1-osc");
    osc.rate = 24000000;
    osc.gating();
    FakeClk &pll = t.make("t1-pll", {"t1-osc"});
    pll.gating();
    FakeClk &gate = t.make("t1-gate", {"t1-pll"}, CLK_SET_RATE_GATE);
    gate.gating();
    t.add(osc);
    t.add(pll);
    t.add(gate);
    clk *c = gate.get();

    // enabling before preparing is refused and changes nothing
    EXPECT_EQ(clk_enable(c), -ESHUTDOWN);
    // The refusal comes before any count is raised.
    EXPECT_EQ(gate.core()->enable_count, 0u);

    // Parents are prepared only when the child's count leaves zero, so two calls give the gate 2
    // but pll and osc 1 each. Rate protection from CLK_SET_RATE_GATE is taken on each call, which
    // is why that count reaches 2.
    ASSERT_EQ(clk_prepare(c), 0);
    ASSERT_EQ(clk_prepare(c), 0);
    EXPECT_EQ(osc.core()->prepare_count, 1u);
    EXPECT_EQ(pll.core()->prepare_count, 1u);
    EXPECT_EQ(osc.n_prepare, 1);
    // a rate-gated clock is rate-protected while prepared, with its ancestors
    EXPECT_EQ(gate.core()->protect_count, 2u);
    EXPECT_TRUE(clk_hw_rate_is_protected(&osc.hw));

    // a failing enable of the child leaves the parents as they were
    gate.fail_enable = -EIO;
    // Parents are enabled before the child, so pll and osc are already running when the gate fails
    // and have to be switched off again.
    EXPECT_EQ(clk_enable(c), -EIO);
    EXPECT_EQ(pll.core()->enable_count, 0u);
    EXPECT_EQ(osc.core()->enable_count, 0u);
    // The one disable proves that pll was really turned on and rolled back, not merely left alone.
    EXPECT_EQ(pll.n_disable, 1);
    gate.fail_enable = 0;

    ASSERT_EQ(clk_enable(c), 0);
    EXPECT_EQ(osc.core()->enable_count, 1u);
    EXPECT_TRUE(osc.hw_on);
    clk_disable(c);
    EXPECT_FALSE(osc.hw_on);

    // The first call takes the gate from 2 to 1 and reaches no hardware. The second brings it to
    // 0, releases the parents and drops the last protection.
    clk_unprepare(c);
    clk_unprepare(c);
    EXPECT_EQ(osc.core()->prepare_count, 0u);
    EXPECT_EQ(gate.core()->protect_count, 0u);
    EXPECT_FALSE(clk_hw_rate_is_protected(&osc.hw));
    EXPECT_EQ(osc.n_unprepare, 1);

    // error values and null handles are accepted
    clk_unprepare((clk *)ERR_PTR(-ENOENT));
    clk_disable((clk *)ERR_PTR(-ENOENT));
    EXPECT_EQ(clk_prepare_enable(nullptr), 0);
    clk_put(c);
}

TEST(ClkTree, CriticalClocksStayOn)
{
    Tree t;
    FakeClk &root = t.make("t2-root");
    root.gating();
    FakeClk &crit = t.make("t2-crit", {"t2-root"}, CLK_IS_CRITICAL);
    crit.gating();
    t.add(root);
    t.add(crit);
    // No consumer has asked for the clock yet. Registration itself prepares and enables a critical
    // clock, and its parents with it.
    EXPECT_EQ(crit.core()->enable_count, 1u);
    EXPECT_EQ(root.core()->enable_count, 1u);
    clk *c = crit.get();
    clk_disable(c); // refused with a warning
    // The count is 1, held by the framework. Letting this call take it to 0 would stop the
    // hardware.
    clk_unprepare(c);
    EXPECT_TRUE(crit.hw_on);
    EXPECT_EQ(crit.core()->enable_count, 1u);
    clk_put(c);

    // a critical clock that cannot be enabled is unprepared and not registered
    FakeClk bad("t2-bad", {"t2-root"}, CLK_IS_CRITICAL);
    bad.gating();
    bad.fail_enable = -EIO;
    EXPECT_EQ(bad.reg(), -EIO);
    // Prepare had succeeded before enable failed, so registration has one step to undo.
    EXPECT_EQ(bad.n_unprepare, 1);
    EXPECT_EQ(bad.hw.core, nullptr);
    EXPECT_EQ(__clk_lookup("t2-bad"), nullptr);
    // The remaining count is the one held for t2-crit. The failed clock's share went from 2 back
    // to 1.
    EXPECT_EQ(root.core()->prepare_count, 1u);
}

TEST(ClkTree, RegistrationChecks)
{
    Tree t;
    FakeClk &a = t.make("t3-a");
    t.add(a);
    FakeClk dup("t3-a");
    EXPECT_EQ(dup.reg(), -EEXIST);
    // The rejected duplicate leaves the first owner of the name in place.
    EXPECT_EQ(__clk_lookup("t3-a"), a.hw.clk);

    FakeClk &mux = t.make("t3-mux", {"t3-a", "t3-b", "t3-c"});
    EXPECT_EQ(mux.reg(), -EINVAL); // several parents need get_parent
    FakeClk &one = t.make("t3-one", {"t3-a"});
    t.add(one); // one parent needs no get_parent
    // Registration refuses set_rate without the matching rounding operation, which settable()
    // would have supplied.
    FakeClk setrate("t3-sr");
    setrate.ops.set_rate = [](clk_hw *, unsigned long, unsigned long) { return 0; };
    EXPECT_EQ(setrate.reg(), -EINVAL);

    // unregistering twice only complains; a stale handle keeps working safely
    FakeClk gone("t3-gone");
    // Kept out of the Tree because it is unregistered in the middle of the test.
    gone.gating();
    ASSERT_EQ(gone.reg(), 0);
    clk *stale = gone.get();
    clk *own = gone.hw.clk;
    clk_hw_unregister(&gone.hw);
    // Prepare reaches the operations left behind after unregistering and gets -ENXIO. Enable stops
    // earlier, because the clock was never prepared.
    EXPECT_EQ(clk_prepare(stale), -ENXIO);
    EXPECT_EQ(clk_enable(stale), -ESHUTDOWN);
    clk_unprepare(stale);
    (void)own;
    // The handle outlives the registration and still has to be put once.
    clk_put(stale);
}

TEST(ClkTree, OrphansAreAdoptedWhenTheirParentRegisters)
{
    Tree t;
    FakeClk &child = t.make("t4-child", {"t4-pll"});
    child.mult = 1;
    child.div = 4;
    child.gating();
    FakeClk &leaf = t.make("t4-leaf", {"t4-child"});
    t.add(child);
    t.add(leaf);
    EXPECT_TRUE(child.core()->orphan);
    // The leaf's direct parent is registered, but the chain above it has no root, so it is an
    // orphan too.
    EXPECT_TRUE(leaf.core()->orphan);
    // With no root there is no rate to divide, so it reads as 0.
    EXPECT_EQ(clk_hw_get_rate(&leaf.hw), 0u);

    // a consumer prepared and enabled the orphan before its parent existed
    clk *c = child.get();
    // There is no parent to pass the counts to, so they stay on the child until one appears.
    ASSERT_EQ(clk_prepare_enable(c), 0);

    FakeClk &pll = t.make("t4-pll");
    pll.rate = 400000000;
    pll.gating();
    // The parent is registered last but must be unregistered last as well. Putting it at the front
    // of the list makes the backward walk reach it after its children, which is why add() is not
    // used.
    t.clocks.insert(t.clocks.begin(), &pll);
    ASSERT_EQ(pll.reg(), 0);
    EXPECT_FALSE(child.core()->orphan);
    EXPECT_FALSE(leaf.core()->orphan);
    // 400 MHz divided by 4. The leaf has no factor of its own and passes the same rate on.
    EXPECT_EQ(clk_get_rate(c), 100000000u);
    // The remembered request moves from 0 to the real rate, since it is the value a later
    // recalculation starts from.
    EXPECT_EQ(child.core()->req_rate, 100000000u);
    EXPECT_EQ(clk_hw_get_rate(&leaf.hw), 100000000u);
    // the parent now holds the child's counts
    EXPECT_EQ(pll.core()->prepare_count, 1u);
    EXPECT_EQ(pll.core()->enable_count, 1u);
    // The counts alone are not enough: the child is already in use, so the new parent must also be
    // switched on.
    EXPECT_TRUE(pll.hw_on);
    clk_disable_unprepare(c);
    EXPECT_EQ(pll.core()->prepare_count, 0u);
    clk_put(c);

    // unregistering the parent turns the children into orphans again
    clk_hw_unregister(&pll.hw);
    // Taken off the list so that the destructor does not unregister it a second time.
    t.clocks.erase(t.clocks.begin());
    EXPECT_TRUE(child.core()->orphan);
    EXPECT_EQ(clk_hw_get_parent(&child.hw), nullptr);
}

TEST(ClkTree, RateChangeGoesToTheParentAndIsNotified)
{
    // Declared before the Tree so that it outlives the clocks, which hold a pointer to it.
    std::vector<std::string> journal;
    Tree t;
    FakeClk &pll = t.make("t5-pll");
    pll.rate = 100000000;
    pll.settable();
    pll.journal = &journal;
    // CLK_SET_RATE_PARENT lets a request go up to the pll. The divider itself is fixed at 1/2, so
    // the parent has to change for the rate to move.
    FakeClk &div = t.make("t5-div", {"t5-pll"}, CLK_SET_RATE_PARENT);
    div.mult = 1;
    div.div = 2;
    div.settable();
    div.journal = &journal;
    t.add(pll);
    t.add(div);
    clk *c = div.get();
    clk *p = pll.get();
    Recorder rc, rp;
    ASSERT_EQ(clk_notifier_register(c, &rc.nb), 0);
    ASSERT_EQ(clk_notifier_register(p, &rp.nb), 0);
    EXPECT_EQ(div.core()->notifier_count, 1u);

    // the current rate: nothing happens, not even req_rate
    EXPECT_EQ(clk_set_rate(c, 50000000), 0);
    EXPECT_TRUE(rc.events.empty());
    EXPECT_EQ(pll.n_set_rate, 0);

    // Works out the answer without touching the hardware: 60 MHz is possible if the parent runs at
    // 120 MHz.
    EXPECT_EQ(clk_round_rate(c, 60000000), 60000000);
    ASSERT_EQ(clk_set_rate(c, 60000000), 0);
    EXPECT_EQ(clk_get_rate(p), 120000000u);
    EXPECT_EQ(clk_get_rate(c), 60000000u);
    EXPECT_EQ(div.core()->req_rate, 60000000u);
    // the top clock changes first
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0], "t5-pll:set_rate");
    using E = std::vector<std::pair<unsigned long, std::string>>;
    // Each recorder hears only the clock it was registered on, once before the change and once
    // after it.
    EXPECT_EQ(rp.events, (E{{CLK_NOTE_BEFORE_RATE, "t5-pll"}, {CLK_NOTE_AFTER_RATE, "t5-pll"}}));
    EXPECT_EQ(rc.events, (E{{CLK_NOTE_BEFORE_RATE, "t5-div"}, {CLK_NOTE_AFTER_RATE, "t5-div"}}));

    // a veto: no provider call, and everyone notified hears of the abort
    rc.events.clear();
    rp.events.clear();
    rc.veto = 1;
    // The counter keeps running over the whole test, so it is compared with its value at this
    // point.
    int calls = pll.n_set_rate;
    // 40 MHz would need the pll at 80 MHz. The pll is notified first and accepts, then the divider
    // refuses, so both have to be told that the change is off, including the one that refused.
    EXPECT_EQ(clk_set_rate(c, 40000000), -EBUSY);
    EXPECT_EQ(pll.n_set_rate, calls);
    EXPECT_EQ(clk_get_rate(c), 60000000u);
    EXPECT_EQ(rp.events, (E{{CLK_NOTE_BEFORE_RATE, "t5-pll"}, {CLK_NOTE_RATE_ABORTED, "t5-pll"}}));
    EXPECT_EQ(rc.events, (E{{CLK_NOTE_BEFORE_RATE, "t5-div"}, {CLK_NOTE_RATE_ABORTED, "t5-div"}}));

    EXPECT_EQ(clk_notifier_unregister(c, &rc.nb), 0);
    // The block is no longer on the list, and the failed call must not lower the notifier count
    // again.
    EXPECT_EQ(clk_notifier_unregister(c, &rc.nb), -ENOENT);
    EXPECT_EQ(clk_notifier_unregister(p, &rp.nb), 0);
    EXPECT_EQ(div.core()->notifier_count, 0u);
    clk_put(c);
    clk_put(p);
}

TEST(ClkTree, MuxPicksTheBestParent)
{
    struct Case {
        // The rates of the two parents for a request of 100 MHz. Without the nearest flag the
        // highest rate not above the request wins, so 96 beats 104. With it distance decides, and
        // there both are 4 MHz away.
        unsigned long a, b;
        unsigned long mux_flags;
        // 0 means that no parent qualifies and the call must fail.
        unsigned long want;
    } cases[] = {
        {96000000, 104000000, 0, 96000000},
        {96000000, 104000000, MUXF_NEAREST_RATE, 96000000}, // a tie keeps the earlier parent
        {90000000, 99000000, 0, 99000000},
        {90000000, 99000000, MUXF_NEAREST_RATE, 99000000},
        {101000000, 130000000, 0, 0}, // nothing at or below the request
    };
    for (const Case &k : cases) {
        // A new Tree for each case, because the names are reused. Its destructor unregisters them
        // at the end of each pass, also when the pass ends in continue.
        Tree t;
        FakeClk &a = t.make("t6-a"), &b = t.make("t6-b");
        a.rate = k.a;
        b.rate = k.b;
        FakeClk &mux = t.make("t6-mux", {"t6-a", "t6-b"});
        mux.muxed();
        t.add(a);
        t.add(b);
        t.add(mux);
        clk_rate_request req;
        clk_hw_init_rate_request(&mux.hw, &req, 100000000);
        // Called directly, so the flags come from the case and not from the clock.
        int ret = clk_mux_determine_rate_flags(&mux.hw, &req, k.mux_flags);
        if (!k.want) {
            EXPECT_EQ(ret, -EINVAL);
            continue;
        }
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(req.rate, k.want) << k.a << " " << k.b << " " << k.mux_flags;
    }
}

TEST(ClkTree, ReparentingMovesTheCounts)
{
    Tree t;
    FakeClk &a = t.make("t7-a"), &b = t.make("t7-b"), &other = t.make("t7-other");
    // Different rates let the rate of the mux tell which parent it is on.
    a.rate = 10;
    b.rate = 20;
    a.gating();
    b.gating();
    FakeClk &mux = t.make("t7-mux", {"t7-a", "t7-b"});
    mux.muxed().gating();
    t.add(a);
    t.add(b);
    // Registered but not in the parent list of the mux, for the refusal below.
    t.add(other);
    t.add(mux);
    clk *m = mux.get();
    clk *pb = b.get();
    clk *po = other.get();
    ASSERT_EQ(clk_prepare_enable(m), 0);
    EXPECT_EQ(a.core()->enable_count, 1u);

    Recorder r;
    ASSERT_EQ(clk_notifier_register(m, &r.nb), 0);
    r.veto = 1;
    int ret = clk_set_parent(m, pb);
    // The test looks for the stop bit of the notifier result and does not compare with one exact
    // error.
    EXPECT_TRUE(ret & NOTIFY_STOP_MASK);
    EXPECT_EQ(clk_hw_get_parent(&mux.hw), &a.hw);
    r.veto = 0;

    // The mux is in use, so its prepare and enable move from the old parent to the new one: a goes
    // from 1 to 0, b from 0 to 1, and the mux keeps its own 1.
    ASSERT_EQ(clk_set_parent(m, pb), 0);
    EXPECT_EQ(mux.sel, 1);
    EXPECT_EQ(clk_get_rate(m), 20u);
    EXPECT_EQ(a.core()->prepare_count, 0u);
    EXPECT_EQ(a.core()->enable_count, 0u);
    EXPECT_EQ(b.core()->prepare_count, 1u);
    EXPECT_EQ(b.core()->enable_count, 1u);
    EXPECT_EQ(mux.core()->enable_count, 1u);
    EXPECT_FALSE(a.hw_on);
    // Asks whether the clock could be a parent, not whether it is the current one.
    EXPECT_TRUE(clk_has_parent(m, pb));
    EXPECT_FALSE(clk_has_parent(m, po));

    // not a possible parent: refused, nothing changes
    EXPECT_EQ(clk_set_parent(m, po), -EINVAL);
    EXPECT_EQ(clk_hw_get_parent(&mux.hw), &b.hw);
    EXPECT_EQ(clk_hw_get_parent_index(&mux.hw), 1);

    EXPECT_EQ(clk_notifier_unregister(m, &r.nb), 0);
    clk_disable_unprepare(m);
    clk_put(m);
    clk_put(pb);
    clk_put(po);
}

TEST(ClkTree, RangesAndProtection)
{
    Tree t;
    FakeClk &osc = t.make("t8-osc");
    osc.rate = 100;
    osc.settable();
    t.add(osc);
    // Both handles drive the same clock, but each keeps its own range. The clock must satisfy all
    // of them at once.
    clk *a = osc.get("a");
    clk *b = osc.get("b");

    ASSERT_EQ(clk_set_rate(a, 300), 0);
    // a range that forces the rate down, then its release brings it back
    ASSERT_EQ(clk_set_rate_range(b, 0, 200), 0);
    // 300 is clamped to the limit of b, while the request for 300 is remembered.
    EXPECT_EQ(clk_get_rate(a), 200u);
    EXPECT_EQ(clk_set_rate_range(a, 250, 400), -EINVAL); // conflicts with b
    // 250 to 400 and 0 to 200 have no rate in common, so the old limits of this handle are put
    // back.
    EXPECT_EQ(a->min_rate, 0u);
    EXPECT_EQ(clk_set_rate_range(a, 5, 4), -EINVAL);
    EXPECT_EQ(a->max_rate, ULONG_MAX);
    clk_put(b);
    // Putting b removes its limit, and the remembered 300 is applied again.
    EXPECT_EQ(clk_get_rate(a), 300u);

    // the only protection holder may still change the rate; others may not
    b = osc.get("b");
    ASSERT_EQ(clk_rate_exclusive_get(a), 0);
    // The caller's own protection is set aside for the call. With b as caller the protection
    // belongs to someone else, so the change is refused.
    EXPECT_EQ(clk_set_rate(a, 150), 0);
    EXPECT_EQ(clk_set_rate(b, 170), -EBUSY);
    // A handle that may not change the rate is told the current one, 150, whatever it asks for.
    EXPECT_EQ(clk_round_rate(b, 170), 150);
    EXPECT_EQ(clk_round_rate(a, 170), 170);
    clk_rate_exclusive_put(a);
    clk_rate_exclusive_put(a); // unbalanced: a warning, nothing else
    EXPECT_EQ(osc.core()->protect_count, 0u);
    EXPECT_EQ(clk_set_rate(b, 170), 0);
    clk_put(a);
    clk_put(b);
}

TEST(ClkTree, PhaseDutyAndAccuracy)
{
    Tree t;
    FakeClk &osc = t.make("t9-osc");
    osc.ops.set_phase = [](clk_hw *, int) { return 0; };
    osc.ops.recalc_accuracy = [](clk_hw *, unsigned long) -> unsigned long { return 50; };
    FakeClk &child = t.make("t9-child", {"t9-osc"});
    t.add(osc);
    t.add(child);
    clk *c = osc.get();
    clk *k = child.get();
    // Degrees are brought into 0 to 359: -90 becomes 270, and 450 becomes 90.
    EXPECT_EQ(clk_set_phase(c, -90), 0);
    EXPECT_EQ(osc.core()->phase, 270);
    EXPECT_EQ(clk_set_phase(c, 450), 0);
    EXPECT_EQ(clk_get_phase(c), 0); // no get_phase: 0
    EXPECT_EQ(osc.core()->phase, 90);
    // The child has no set_phase, and the request is not passed to the parent.
    EXPECT_EQ(clk_set_phase(k, 10), -EINVAL);
    // A duty cycle cannot exceed 1, and a zero denominator is refused before it is used.
    EXPECT_EQ(clk_set_duty_cycle(c, 3, 2), -EINVAL);
    EXPECT_EQ(clk_set_duty_cycle(c, 1, 0), -EINVAL);
    // With no duty operation the clock counts as 1/2, so a scale of 100000 gives 50000.
    EXPECT_EQ(clk_get_scaled_duty_cycle(k, 100000), 50000);
    EXPECT_EQ(clk_get_accuracy(k), 50); // inherited from the parent
    clk_put(c);
    clk_put(k);
}

TEST(ClkTree, HandlesAndMatching)
{
    Tree t;
    FakeClk &osc = t.make("t10-osc");
    t.add(osc);
    clk *a = osc.get("a");
    clk *b = osc.get("b");
    EXPECT_TRUE(clk_is_match(nullptr, nullptr));
    // The handles differ but lead to the same clock, and that is what is compared.
    EXPECT_TRUE(clk_is_match(a, b));
    EXPECT_FALSE(clk_is_match(a, (clk *)ERR_PTR(-EINVAL)));
    EXPECT_FALSE(clk_is_match(a, nullptr));
    FakeClk &noop = t.make("t10-noop");
    noop.ops.enable = [](clk_hw *) { return 0; };
    t.add(noop);
    clk *n = noop.get();
    // Enabling is a separate step only when both operations exist. With one missing, the clock
    // runs from prepare on.
    EXPECT_TRUE(clk_is_enabled_when_prepared(n)); // enable without disable
    EXPECT_FALSE(clk_is_enabled_when_prepared(nullptr));
    clk_put(a);
    clk_put(b);
    clk_put(n);
}

TEST(ClkTree, UnusedClocksAreTurnedOff)
{
    Tree t;
    FakeClk &root = t.make("t11-root");
    root.gating().hw_state();
    // Set before registering, as if the clock had been left running at start-up with no consumer.
    root.hw_on = root.hw_prepared = true;
    FakeClk &used = t.make("t11-used", {"t11-root"});
    used.gating().hw_state();
    FakeClk &idle = t.make("t11-idle", {"t11-root"});
    idle.gating().hw_state();
    idle.hw_on = idle.hw_prepared = true;
    FakeClk &keep = t.make("t11-keep", {"t11-root"}, CLK_IGNORE_UNUSED);
    keep.gating().hw_state();
    keep.hw_on = true;
    FakeClk &blind = t.make("t11-blind", {"t11-root"}); // cannot tell its state
    blind.gating();
    blind.hw_on = true;
    t.add(root);
    t.add(used);
    t.add(idle);
    t.add(keep);
    t.add(blind);
    clk *u = used.get();
    // Claims the clock and, through it, the root.
    ASSERT_EQ(clk_prepare_enable(u), 0);
    // Taken after the setup, so that only disables made by the pass are counted.
    int root_disables = root.n_disable;

    EXPECT_EQ(clk_disable_unused_pass(), 0);
    // Running in hardware with a count of 0 is what marks a clock as unused. It is disabled and
    // then unprepared.
    EXPECT_FALSE(idle.hw_on);
    EXPECT_FALSE(idle.hw_prepared);
    EXPECT_TRUE(keep.hw_on);
    EXPECT_TRUE(blind.hw_on);
    EXPECT_TRUE(used.hw_on);
    EXPECT_TRUE(root.hw_on);
    // The root is running too, but the claim on t11-used holds it, so the pass must not touch it.
    EXPECT_EQ(root.n_disable, root_disables);
    clk_disable_unprepare(u);
    clk_put(u);
}
