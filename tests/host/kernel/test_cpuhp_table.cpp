// Host tests of the CPU-hotplug state table: registration (fixed and
// dynamic states, errors, calls on the CPUs already past a state, rollback
// of a failed installation), the order of a range walk up and down with
// rollback, injected failures, multi-instance undo, the thread step, and
// the sysfs texts and checks.
#include "../../../kernel/cpuhp.h"
#include <ovrel/cpu.h>
#include <ovrel/errno.h>
#include <host/support.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#define FIXED(n) {.name = n, .startup = {.single = nullptr}, .teardown = {.single = nullptr}, \
    .list = {nullptr}, .cant_stop = true, .multi_instance = false}
#define PLAIN(n) {.name = n, .startup = {.single = nullptr}, .teardown = {.single = nullptr}, \
    .list = {nullptr}, .cant_stop = false, .multi_instance = false}

// The static entries that matter to the walker; the kernel's table has the
// subsystems' callbacks in them.
cpuhp_step cpuhp_hp_states[CPUHP_ONLINE + 1] = {
    [CPUHP_OFFLINE] = PLAIN("offline"),
    [CPUHP_BRINGUP_CPU] = FIXED("cpu:bringup"),
    [CPUHP_AP_OFFLINE] = FIXED("ap:offline"),
    [CPUHP_AP_ONLINE] = PLAIN("ap:online"),
    [CPUHP_TEARDOWN_CPU] = FIXED("cpu:teardown"),
    [CPUHP_ONLINE] = PLAIN("online"),
};

namespace {

struct call {
    int state;
    bool up;
    unsigned int cpu;
    bool operator==(const call &o) const { return state == o.state && up == o.up && cpu == o.cpu; }
};
std::vector<call> calls;
int fail_state = -1;      // the state whose callback fails
unsigned int fail_cpu = ~0U; // ... on this CPU (~0: any)

// One callback pair per state number, logging and failing on request.
template <int S> int up_cb(unsigned int cpu)
{
    calls.push_back({S, true, cpu});
    return S == fail_state && (fail_cpu == ~0U || fail_cpu == cpu) ? -EIO : 0;
}
template <int S> int down_cb(unsigned int cpu)
{
    calls.push_back({S, false, cpu});
    return 0;
}

class CpuhpTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        // free every entry the tests may take; keep the static names
        for (int i = 1; i < CPUHP_ONLINE; i++)
            if (i != CPUHP_BRINGUP_CPU && i != CPUHP_AP_OFFLINE && i != CPUHP_AP_ONLINE && i != CPUHP_TEARDOWN_CPU)
                cpuhp_hp_states[i] = cpuhp_step{};
        for (auto &st : cpuhp_state) {
            st = cpuhp_cpu_state{};
            st.state = CPUHP_ONLINE;
            st.fail = CPUHP_INVALID;
        }
        calls.clear();
        fail_state = -1;
        fail_cpu = ~0U;
        cpuhp_ap_call = nullptr;
        (void)host_log_take();
    }
};

TEST_F(CpuhpTable, RegistrationErrorsAndFixedStates)
{
    EXPECT_EQ(__cpuhp_setup_state_cpuslocked(CPUHP_OFFLINE, "x", false, up_cb<0>, nullptr, false), -EINVAL);
    EXPECT_EQ(__cpuhp_setup_state_cpuslocked(CPUHP_ONLINE, "x", false, up_cb<0>, nullptr, false), -EINVAL);
    EXPECT_EQ(__cpuhp_setup_state_cpuslocked((enum cpuhp_state)10, nullptr, false, up_cb<10>, nullptr, false), -EINVAL);
    EXPECT_EQ(__cpuhp_setup_state_cpuslocked((enum cpuhp_state)10, "ten", false, up_cb<10>, nullptr, false), 0);
    // a fixed state is taken once
    EXPECT_EQ(__cpuhp_setup_state_cpuslocked((enum cpuhp_state)10, "again", false, up_cb<10>, nullptr, false), -EBUSY);
    EXPECT_STREQ(cpuhp_get_step(10)->name, "ten");
    EXPECT_TRUE(calls.empty()); // no invoke: nothing ran
}

TEST_F(CpuhpTable, InvokeRunsOnCpusPastTheState)
{
    cpuhp_state[2].state = CPUHP_OFFLINE;
    cpuhp_state[5].state = 40;
    ASSERT_EQ(__cpuhp_setup_state_cpuslocked((enum cpuhp_state)50, "fifty", true, up_cb<50>, down_cb<50>, false), 0);
    std::vector<unsigned int> cpus;
    for (auto &c : calls)
        cpus.push_back(c.cpu);
    EXPECT_EQ(cpus, (std::vector<unsigned int>{0, 1, 3, 4, 6, 7}));
    // removal with invoke tears down on the same CPUs
    calls.clear();
    __cpuhp_remove_state_cpuslocked((enum cpuhp_state)50, true);
    EXPECT_EQ(calls.size(), 6U);
    EXPECT_FALSE(calls[0].up);
    EXPECT_EQ(cpuhp_get_step(50)->name, nullptr);
}

TEST_F(CpuhpTable, FailedInstallationRollsBackEarlierCpus)
{
    fail_state = 60;
    fail_cpu = 3;
    EXPECT_EQ(__cpuhp_setup_state_cpuslocked((enum cpuhp_state)60, "sixty", true, up_cb<60>, down_cb<60>, false), -EIO);
    std::vector<call> want = {{60, true, 0}, {60, true, 1}, {60, true, 2}, {60, true, 3},
                              {60, false, 0}, {60, false, 1}, {60, false, 2}};
    EXPECT_EQ(calls, want);
    // the entry is free again
    EXPECT_EQ(cpuhp_get_step(60)->name, nullptr);
    EXPECT_EQ(__cpuhp_setup_state_cpuslocked((enum cpuhp_state)60, "sixty", false, up_cb<60>, nullptr, false), 0);
}

TEST_F(CpuhpTable, DynamicSlotsAndExhaustion)
{
    int first = __cpuhp_setup_state_cpuslocked(CPUHP_AP_ONLINE_DYN, "a", false, up_cb<0>, nullptr, false);
    int second = __cpuhp_setup_state_cpuslocked(CPUHP_AP_ONLINE_DYN, "b", false, up_cb<0>, nullptr, false);
    EXPECT_EQ(first, CPUHP_AP_ONLINE_DYN);
    EXPECT_EQ(second, CPUHP_AP_ONLINE_DYN + 1);
    EXPECT_EQ(__cpuhp_setup_state_cpuslocked(CPUHP_BP_PREPARE_DYN, "p", false, up_cb<0>, nullptr, false),
              CPUHP_BP_PREPARE_DYN);
    // a freed slot is reused first
    __cpuhp_remove_state_cpuslocked((enum cpuhp_state)first, false);
    EXPECT_EQ(__cpuhp_setup_state_cpuslocked(CPUHP_AP_ONLINE_DYN, "c", false, up_cb<0>, nullptr, false), first);
    for (int i = CPUHP_AP_ONLINE_DYN + 2; i <= CPUHP_AP_ONLINE_DYN_END; i++)
        ASSERT_EQ(__cpuhp_setup_state_cpuslocked(CPUHP_AP_ONLINE_DYN, "fill", false, up_cb<0>, nullptr, false), i);
    int warnings = host_warnings();
    EXPECT_EQ(__cpuhp_setup_state_cpuslocked(CPUHP_AP_ONLINE_DYN, "full", false, up_cb<0>, nullptr, false), -ENOSPC);
    EXPECT_EQ(host_warnings(), warnings + 1);
    EXPECT_NE(host_log_take().find("No more dynamic states available for CPU hotplug"), std::string::npos);
}

TEST_F(CpuhpTable, RangeWalksInOrderAndRollsBack)
{
    ASSERT_EQ(__cpuhp_setup_state_cpuslocked((enum cpuhp_state)10, "10", false, up_cb<10>, down_cb<10>, false), 0);
    ASSERT_EQ(__cpuhp_setup_state_cpuslocked((enum cpuhp_state)20, "20", false, up_cb<20>, nullptr, false), 0);
    ASSERT_EQ(__cpuhp_setup_state_cpuslocked((enum cpuhp_state)30, "30", false, up_cb<30>, down_cb<30>, false), 0);
    cpuhp_cpu_state *st = &cpuhp_state[1];
    st->state = CPUHP_OFFLINE;
    EXPECT_EQ(cpuhp_set_state(1, st, 40), CPUHP_OFFLINE);
    EXPECT_TRUE(st->bringup);
    ASSERT_EQ(cpuhp_invoke_callback_range(true, 1, st, 40), 0);
    EXPECT_EQ(st->state, 40);
    EXPECT_EQ(calls, (std::vector<call>{{10, true, 1}, {20, true, 1}, {30, true, 1}}));
    // down: reverse order, states without teardown passed over
    calls.clear();
    (void)cpuhp_set_state(1, st, CPUHP_OFFLINE);
    EXPECT_TRUE(cpu_dying(1));
    ASSERT_EQ(cpuhp_invoke_callback_range(false, 1, st, CPUHP_OFFLINE), 0);
    EXPECT_EQ(calls, (std::vector<call>{{30, false, 1}, {10, false, 1}}));
    EXPECT_EQ(st->state, CPUHP_OFFLINE);
    // a failure on the way up undoes what ran and ends where it started
    calls.clear();
    fail_state = 30;
    (void)cpuhp_set_state(1, st, 40);
    EXPECT_FALSE(cpu_dying(1));
    EXPECT_EQ(cpuhp_up_callbacks(1, st, 40), -EIO);
    EXPECT_EQ(calls, (std::vector<call>{{10, true, 1}, {20, true, 1}, {30, true, 1}, {10, false, 1}}));
    EXPECT_EQ(st->state, CPUHP_OFFLINE);
    EXPECT_TRUE(st->rollback);
}

TEST_F(CpuhpTable, InjectedFailureSkipsTheCallbackOnce)
{
    ASSERT_EQ(__cpuhp_setup_state_cpuslocked((enum cpuhp_state)10, "10", false, up_cb<10>, down_cb<10>, false), 0);
    ASSERT_EQ(__cpuhp_setup_state_cpuslocked((enum cpuhp_state)20, "20", false, up_cb<20>, down_cb<20>, false), 0);
    cpuhp_cpu_state *st = &cpuhp_state[4];
    st->state = CPUHP_OFFLINE;
    st->fail = 20;
    (void)cpuhp_set_state(4, st, 40);
    EXPECT_EQ(cpuhp_up_callbacks(4, st, 40), -EAGAIN);
    EXPECT_EQ(calls, (std::vector<call>{{10, true, 4}, {10, false, 4}}));
    EXPECT_EQ(st->fail, CPUHP_INVALID);
    // the next movement passes
    calls.clear();
    (void)cpuhp_set_state(4, st, 40);
    EXPECT_EQ(cpuhp_up_callbacks(4, st, 40), 0);
    EXPECT_EQ(calls.size(), 2U);
}

struct instance {
    hlist_node node{};
    int id;
};
std::vector<std::pair<int, bool>> inst_calls;
int inst_fail = -1;
int inst_up(unsigned int cpu, hlist_node *n)
{
    int id = container_of(n, instance, node)->id;
    inst_calls.push_back({id, true});
    return id == inst_fail ? -ENOMEM : 0;
}
int inst_down(unsigned int cpu, hlist_node *n)
{
    inst_calls.push_back({container_of(n, instance, node)->id, false});
    return 0;
}

TEST_F(CpuhpTable, MultiInstanceFailureUndoesEarlierInstances)
{
    cpuhp_step *sp = cpuhp_get_step(70);
    sp->name = "multi";
    sp->multi_instance = true;
    sp->startup.multi = inst_up;
    sp->teardown.multi = inst_down;
    instance a{.id = 1}, b{.id = 2}, c{.id = 3};
    // added at the head: the list walks c, b, a
    for (instance *i : {&a, &b, &c})
        ASSERT_EQ(__cpuhp_state_add_instance_cpuslocked((enum cpuhp_state)70, &i->node, false), 0);
    inst_calls.clear();
    inst_fail = 2;
    EXPECT_EQ(cpuhp_invoke_callback(0, 70, true, nullptr, nullptr), -ENOMEM);
    EXPECT_EQ(inst_calls, (std::vector<std::pair<int, bool>>{{3, true}, {2, true}, {3, false}}));
    // with a last pointer the failing instance is recorded instead
    inst_calls.clear();
    hlist_node *last = nullptr;
    EXPECT_EQ(cpuhp_invoke_callback(0, 70, true, nullptr, &last), -ENOMEM);
    EXPECT_EQ(last, &b.node);
    // ... and the undo stops there
    inst_calls.clear();
    EXPECT_EQ(cpuhp_invoke_callback(0, 70, false, nullptr, &last), 0);
    EXPECT_EQ(inst_calls, (std::vector<std::pair<int, bool>>{{3, false}}));
    EXPECT_EQ(last, nullptr);
    // a single-state registration on a multi-instance state is refused
    EXPECT_EQ(__cpuhp_state_add_instance_cpuslocked((enum cpuhp_state)10, &a.node, false), -EINVAL);
    EXPECT_EQ(__cpuhp_state_remove_instance((enum cpuhp_state)70, &b.node, true), 0);
    inst_calls.clear();
    EXPECT_EQ(cpuhp_invoke_callback(0, 70, true, nullptr, nullptr), 0);
    EXPECT_EQ(inst_calls, (std::vector<std::pair<int, bool>>{{3, true}, {1, true}}));
}

TEST_F(CpuhpTable, ThreadStepsOneStateAtATime)
{
    ASSERT_EQ(__cpuhp_setup_state_cpuslocked((enum cpuhp_state)160, "160", false, up_cb<160>, down_cb<160>, false), 0);
    ASSERT_EQ(__cpuhp_setup_state_cpuslocked((enum cpuhp_state)170, "170", false, up_cb<170>, down_cb<170>, false), 0);
    cpuhp_cpu_state *st = &cpuhp_state[2];
    st->state = CPUHP_AP_ONLINE_IDLE;
    (void)cpuhp_set_state(2, st, CPUHP_ONLINE);
    st->should_run = true;
    int steps = 0;
    while (st->should_run && steps < 10) {
        cpuhp_thread_fun(2);
        steps++;
    }
    EXPECT_EQ(steps, 3); // two states and the call that finds none left
    EXPECT_EQ(st->state, CPUHP_ONLINE);
    EXPECT_EQ(st->done_up, 1);
    EXPECT_EQ(calls, (std::vector<call>{{160, true, 2}, {170, true, 2}}));
    // a failing thread state stops the walk with its result
    calls.clear();
    fail_state = 160;
    st->state = CPUHP_AP_ONLINE_IDLE;
    (void)cpuhp_set_state(2, st, CPUHP_ONLINE);
    st->should_run = true;
    cpuhp_thread_fun(2);
    EXPECT_FALSE(st->should_run);
    EXPECT_EQ(st->result, -EIO);
}

TEST_F(CpuhpTable, SysfsTextsAndChecks)
{
    ASSERT_EQ(__cpuhp_setup_state_cpuslocked((enum cpuhp_state)197, "workqueue:online", false, up_cb<197>,
                                             down_cb<197>, false), 0);
    char buf[4096];
    long n = cpuhp_states_show(buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n), "  0: offline\n 91: cpu:bringup\n 93: ap:offline\n152: ap:online\n"
                                   "153: cpu:teardown\n197: workqueue:online\n236: online\n");
    cpuhp_state[1].target = 236;
    EXPECT_EQ(std::string(buf, cpuhp_target_show(1, buf, sizeof(buf))), "236\n");
    // only the two ends are targets
    EXPECT_EQ(cpuhp_target_check(150), -EINVAL);
    EXPECT_EQ(cpuhp_target_check(CPUHP_OFFLINE), 0);
    EXPECT_EQ(cpuhp_target_check(CPUHP_ONLINE), 0);
    struct {
        const char *text;
        long result;
        int fail;
    } cases[] = {
        {"100", -EINVAL, -1},  // an atomic state
        {"237", -EINVAL, -1},  // outside the table
        {"50", -EINVAL, -1},   // a control-CPU state while the CPU is up
        {"180", -EINVAL, -1},  // no callbacks there
        {"x", -EINVAL, -1},    // not a number
        {"197", 3, 197},
        {"-1", 2, -1},
    };
    for (auto &c : cases) {
        EXPECT_EQ(cpuhp_fail_store(1, c.text, strlen(c.text)), c.result) << c.text;
        EXPECT_EQ(cpuhp_state[1].fail, c.fail) << c.text;
    }
    EXPECT_EQ(std::string(buf, cpuhp_fail_show(1, buf, sizeof(buf))), "-1\n");
}

} // namespace
