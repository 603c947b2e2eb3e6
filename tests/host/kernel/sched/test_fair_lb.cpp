// Balancing arithmetic on fake group statistics: classification, the
// busiest-group decision and the imbalance by migration type, the idlest
// group of the wake-up slow path, fitting and the idle-scan budget.
#include <gtest/gtest.h>
#include "../../../../kernel/sched/fair_lb.h"

namespace {

sg_lb_stats group(unsigned int cpus, unsigned int tasks, unsigned int idle, unsigned long util,
                  unsigned long load = 0)
{
    sg_lb_stats s{};
    s.group_weight = cpus;
    s.sum_nr_running = s.sum_h_nr_running = tasks;
    s.idle_cpus = idle;
    s.group_capacity = 1024UL * cpus;
    s.group_util = s.group_runnable = util;
    s.group_load = load;
    s.group_type = group_classify(117, &s, false);
    if (s.group_type == class_overload)
        s.avg_load = load * 1024 / s.group_capacity;
    return s;
}

lb_arith_env env_for(lb_idle_kind idle, unsigned int flags = 0)
{
    return lb_arith_env{.idle = idle, .sd_flags = flags, .imbalance_pct = 117,
                        .numa_imbalance_allowance = 0, .type = move_load, .imbalance = 0};
}

sd_lb_stats domain(const sg_lb_stats &local, const sg_lb_stats &busiest)
{
    sd_lb_stats s{};
    s.has_busiest = true;
    s.local_stat = local;
    s.busiest_stat = busiest;
    s.total_load = local.group_load + busiest.group_load;
    s.total_capacity = local.group_capacity + busiest.group_capacity;
    return s;
}

TEST(FairLb, Classify)
{
    struct {
        unsigned int cpus, tasks;
        unsigned long util;
        group_class want;
    } cases[] = {
        {4, 0, 0, class_spare},
        {4, 3, 3000, class_spare},      // fewer tasks than CPUs
        {4, 4, 3800, class_busy},       // as many tasks as CPUs, capacity used up
        {4, 4, 2000, class_spare},      // as many, but capacity left
        {4, 6, 4000, class_overload},   // more tasks than CPUs and no capacity
        {4, 6, 2000, class_spare},      // more tasks, but short ones
    };
    for (auto &c : cases) {
        sg_lb_stats s = group(c.cpus, c.tasks, 0, c.util);
        EXPECT_EQ(s.group_type, c.want) << c.tasks << " " << c.util;
    }
    sg_lb_stats s = group(4, 1, 3, 100);
    EXPECT_EQ(group_classify(117, &s, true), class_stuck);
    s.group_misfit_task_load = 5;
    EXPECT_EQ(group_classify(117, &s, false), class_misfit);
    s.group_asym_packing = true;
    EXPECT_EQ(group_classify(117, &s, false), class_packing);
}

TEST(FairLb, IdleCpuImbalanceBetweenSpareGroups)
{
    // Two groups of 4 CPUs; local 4 idle, busiest 1 idle (not overloaded).
    sg_lb_stats local = group(4, 0, 4, 0);
    sg_lb_stats busiest = group(4, 3, 1, 1500);
    ASSERT_EQ(busiest.group_type, class_spare);
    sd_lb_stats sds = domain(local, busiest);
    lb_arith_env env = env_for(LB_IDLE);
    EXPECT_TRUE(busiest_group_decision(&env, &sds));
    EXPECT_EQ(env.type, move_tasks);
    EXPECT_EQ(env.imbalance, 1); // (4 - 1) / 2
    // Local 2 idle, busiest 1 idle: balanced.
    local = group(4, 2, 2, 500);
    sds = domain(local, busiest);
    env = env_for(LB_IDLE);
    EXPECT_FALSE(busiest_group_decision(&env, &sds));
    EXPECT_EQ(env.imbalance, 0);
    // A busy CPU never balances against a group that is not overloaded.
    local = group(4, 0, 4, 0);
    sds = domain(local, busiest);
    env = env_for(LB_BUSY);
    EXPECT_FALSE(busiest_group_decision(&env, &sds));
}

TEST(FairLb, FewerLocalIdleCpusInACacheDomainGivesNothing)
{
    // Busiest overloaded, local spare with fewer idle CPUs, cache-sharing domain.
    sg_lb_stats local = group(4, 3, 1, 1000);
    sg_lb_stats busiest = group(4, 6, 2, 4000, 6000);
    ASSERT_EQ(busiest.group_type, class_overload);
    sd_lb_stats sds = domain(local, busiest);
    lb_arith_env env = env_for(LB_IDLE, SD_SHARE_PKG_RESOURCES);
    EXPECT_FALSE(busiest_group_decision(&env, &sds));
    EXPECT_EQ(env.imbalance, 0);
    // Without cache sharing the spare capacity is filled with utilization.
    sds = domain(local, busiest);
    env = env_for(LB_IDLE);
    EXPECT_TRUE(busiest_group_decision(&env, &sds));
    EXPECT_EQ(env.type, move_util);
    EXPECT_EQ(env.imbalance, 4096 - 1000);
}

TEST(FairLb, SiblingPreferenceAndNumaAllowance)
{
    sg_lb_stats local = group(2, 0, 2, 0);
    sg_lb_stats busiest = group(2, 2, 0, 2000);
    sd_lb_stats sds = domain(local, busiest);
    sds.prefer_sibling = true;
    lb_arith_env env = env_for(LB_BUSY, SD_SHARE_PKG_RESOURCES);
    EXPECT_TRUE(busiest_group_decision(&env, &sds)); // 2 > 0 + 1
    EXPECT_EQ(env.type, move_tasks);
    EXPECT_EQ(env.imbalance, 1);
    // On a NUMA domain an imbalance of 2 is tolerated within the allowance.
    sds = domain(local, busiest);
    sds.prefer_sibling = true;
    env = env_for(LB_IDLE, SD_NUMA | SD_SHARE_PKG_RESOURCES);
    env.numa_imbalance_allowance = 2;
    EXPECT_FALSE(busiest_group_decision(&env, &sds));
}

TEST(FairLb, LoadImbalanceBetweenOverloadedGroups)
{
    sg_lb_stats local = group(2, 3, 0, 2048, 2048);
    sg_lb_stats busiest = group(2, 6, 0, 2048, 6144);
    ASSERT_EQ(local.group_type, class_overload);
    ASSERT_EQ(busiest.group_type, class_overload);
    sd_lb_stats sds = domain(local, busiest);
    lb_arith_env env = env_for(LB_BUSY);
    EXPECT_TRUE(busiest_group_decision(&env, &sds));
    EXPECT_EQ(env.type, move_load);
    // Averages: local 1024, busiest 3072, domain 2048; both sides 1024 × 2048.
    EXPECT_EQ(env.imbalance, 2048);
    // Within the imbalance margin: balanced.
    local = group(2, 3, 0, 2048, 5600);
    sds = domain(local, busiest);
    env = env_for(LB_BUSY);
    EXPECT_FALSE(busiest_group_decision(&env, &sds));
}

TEST(FairLb, MisfitPackingStuck)
{
    sg_lb_stats local = group(1, 0, 1, 0);
    sg_lb_stats busiest = group(1, 1, 0, 900);
    busiest.group_type = class_misfit;
    busiest.group_misfit_task_load = 700;
    sd_lb_stats sds = domain(local, busiest);
    lb_arith_env env = env_for(LB_IDLE, SD_ASYM_CPUCAPACITY);
    EXPECT_TRUE(busiest_group_decision(&env, &sds));
    EXPECT_EQ(env.type, move_misfit);
    EXPECT_EQ(env.imbalance, 1);
    env = env_for(LB_IDLE);
    EXPECT_TRUE(busiest_group_decision(&env, &sds));
    EXPECT_EQ(env.type, move_load);
    EXPECT_EQ(env.imbalance, 700);
    sds.busiest_stat.group_type = class_packing;
    sds.busiest_stat.sum_h_nr_running = 3;
    EXPECT_TRUE(busiest_group_decision(&env, &sds));
    EXPECT_EQ(env.type, move_tasks);
    EXPECT_EQ(env.imbalance, 3);
    sds.busiest_stat.group_type = class_stuck;
    EXPECT_TRUE(busiest_group_decision(&env, &sds));
    EXPECT_EQ(env.imbalance, 1);
}

TEST(FairLb, PickBusiestWithinAClass)
{
    sd_lb_stats sds{};
    sg_lb_stats a = group(4, 2, 2, 500);
    EXPECT_TRUE(pick_busiest_by_class(&sds, &a));
    sds.has_busiest = true;
    sds.busiest_stat = a;
    sg_lb_stats b = group(4, 3, 2, 500); // same idle CPUs, more tasks
    EXPECT_TRUE(pick_busiest_by_class(&sds, &b));
    sg_lb_stats c = group(4, 1, 3, 100); // more idle CPUs
    EXPECT_FALSE(pick_busiest_by_class(&sds, &c));
    sg_lb_stats d = group(4, 6, 0, 4000, 5000); // higher class
    EXPECT_TRUE(pick_busiest_by_class(&sds, &d));
}

TEST(FairLb, IdlestGroup)
{
    sg_lb_stats idlest;
    idlest_group_init(&idlest);
    sg_lb_stats a = group(4, 6, 0, 4000, 5000);
    EXPECT_TRUE(idlest_group_better(&idlest, &a)); // against the virtual overloaded one
    sg_lb_stats b = group(4, 1, 3, 300);
    EXPECT_TRUE(idlest_group_better(&a, &b));
    sg_lb_stats c = group(4, 1, 3, 200);
    EXPECT_TRUE(idlest_group_better(&b, &c)); // same idle CPUs, lower util
    // Local spare with as many idle CPUs stays local; fewer loses.
    sg_lb_stats local = group(4, 1, 3, 100);
    EXPECT_FALSE(idlest_group_wins(&local, &c, 0, 117, 0));
    local = group(4, 2, 2, 100);
    EXPECT_TRUE(idlest_group_wins(&local, &c, 0, 117, 0));
    // A NUMA domain keeps the task local within the allowance.
    EXPECT_FALSE(idlest_group_wins(&local, &c, SD_NUMA, 117, 4));
    // Busy groups need the margin.
    sg_lb_stats lb = group(4, 6, 0, 4000, 5000), ib = group(4, 6, 0, 4000, 4800);
    EXPECT_FALSE(idlest_group_wins(&lb, &ib, 0, 117, 0));
    ib = group(4, 6, 0, 4000, 2000);
    EXPECT_TRUE(idlest_group_wins(&lb, &ib, 0, 117, 0));
}

TEST(FairLb, FitsAndScanBudget)
{
    EXPECT_TRUE(fits_capacity(819, 1024));
    EXPECT_FALSE(fits_capacity(820, 1024));
    EXPECT_TRUE(capacity_greater(1079, 1024));
    EXPECT_FALSE(capacity_greater(1078, 1024));
    EXPECT_TRUE(capacity_reduced(800, 1024, 117));
    EXPECT_FALSE(capacity_reduced(1000, 1024, 117));
    EXPECT_EQ(idle_scan_budget_for(0, 8, 117), 8U);
    EXPECT_EQ(idle_scan_budget_for(8 * 1024, 8, 117), 0U);
    unsigned int mid = idle_scan_budget_for(8 * 400, 8, 117);
    EXPECT_GT(mid, 0U);
    EXPECT_LT(mid, 8U);
}

} // namespace
