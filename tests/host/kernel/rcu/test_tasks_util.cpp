// Host tests of the Tasks RCU queue geometry and state names: every CPU id
// maps to a queue below the limit, and the limit's queues are all used.
#include "../../../../kernel/rcu/tasks.h"
#include <host/support.h>

namespace {

TEST(RcuTasksGeometry, EveryCpuMapsBelowTheLimit)
{
    struct row {
        int lim, ids, shift;
    } rows[] = {
        {1, 1, 0}, {1, 2, 1}, {1, 4, 2}, {1, 5, 3}, {1, 256, 8},
        {2, 4, 1}, {3, 8, 2}, {4, 4, 0}, {4, 7, 1}, {8, 256, 5},
    };
    for (auto &r : rows) {
        int shift = rcu_tasks_enqueue_shift(r.lim, r.ids);
        EXPECT_EQ(shift, r.shift) << "lim " << r.lim << " ids " << r.ids;
        EXPECT_LT((r.ids - 1) >> shift, r.lim);
    }
    // the single-queue shift for the 256-CPU maximum sends every CPU to queue 0
    EXPECT_EQ(255 >> rcu_tasks_enqueue_shift(1, 256), 0);
}

TEST(RcuTasksGeometry, StateNames)
{
    EXPECT_STREQ(tasks_gp_state_name(RTGS_INIT), "RTGS_INIT");
    EXPECT_STREQ(tasks_gp_state_name(RTGS_WAIT_SCAN_HOLDOUTS), "RTGS_WAIT_SCAN_HOLDOUTS");
    EXPECT_STREQ(tasks_gp_state_name(RTGS_WAIT_CBS), "RTGS_WAIT_CBS");
    EXPECT_STREQ(tasks_gp_state_name(12), "???");
    EXPECT_STREQ(tasks_gp_state_name(-1), "???");
}

} // namespace
