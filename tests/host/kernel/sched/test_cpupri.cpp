// Host tests of the CPU priority map: levels, the search below a task's
// level, and the fitness filter with its fitness-free retry.
#include "../../../../kernel/sched/cpupri.h"
#include <ovrel/percpu.h>
#include <gtest/gtest.h>

namespace {
struct map {
    cpupri cp{};
    map() { EXPECT_EQ(cpupri_init(&cp), 0); }
    ~map() { cpupri_cleanup(&cp); }
};
cpumask all()
{
    cpumask m;
    cpumask_clear(&m);
    for (unsigned int c = 0; c < nr_cpu_ids; c++)
        cpumask_set_cpu(c, &m);
    return m;
}
int level_count(map &m, int level) { return atomic_read(&m.cp.level_vectors[level].count); }
} // namespace

TEST(SchedCpupri, Levels)
{
    struct {
        int prio, level;
    } cases[] = {{-1, -1}, {0, 99}, {50, 49}, {98, 1}, {99, 0}, {100, 100}};
    for (auto &c : cases)
        EXPECT_EQ(cpupri_convert_prio(c.prio), c.level) << c.prio;

    ASSERT_GE(nr_cpu_ids, 4U);
    map m;
    cpupri_set(&m.cp, 1, 99);
    EXPECT_EQ(level_count(m, 0), 1);
    EXPECT_TRUE(cpumask_test_cpu(1, &m.cp.level_vectors[0].mask));
    cpupri_set(&m.cp, 1, 99); // same level: nothing changes
    EXPECT_EQ(level_count(m, 0), 1);
    cpupri_set(&m.cp, 1, 10);
    EXPECT_EQ(level_count(m, 0), 0);
    EXPECT_FALSE(cpumask_test_cpu(1, &m.cp.level_vectors[0].mask));
    EXPECT_EQ(level_count(m, 89), 1);
    cpupri_set(&m.cp, 1, -1);
    EXPECT_EQ(level_count(m, 89), 0);
    EXPECT_EQ(m.cp.cpu_level[1], CPUPRI_INVALID);
}

TEST(SchedCpupri, Find)
{
    map m;
    cpumask allowed = all(), lowest;
    // CPU 0 runs normal tasks, CPU 1 an RT task of priority 50, CPU 2
    // a deadline task (above all), CPU 3 is not in the map
    cpupri_set(&m.cp, 0, 99);
    cpupri_set(&m.cp, 1, 50);
    cpupri_set(&m.cp, 2, 100);

    // priority 98 (level 1) looks only at level 0
    ASSERT_EQ(cpupri_find_prio(&m.cp, 98, &allowed, &lowest, nullptr, nullptr), 1);
    EXPECT_EQ(cpumask_weight(&lowest), 1U);
    EXPECT_TRUE(cpumask_test_cpu(0, &lowest));
    EXPECT_EQ(cpupri_find_prio(&m.cp, 98, &allowed, nullptr, nullptr, nullptr), 1);

    // not allowed on CPU 0: priority 40 finds CPU 1 (level 49 < 59)
    cpumask_clear_cpu(0, &allowed);
    ASSERT_EQ(cpupri_find_prio(&m.cp, 40, &allowed, &lowest, nullptr, nullptr), 1);
    EXPECT_TRUE(cpumask_test_cpu(1, &lowest));
    // ... but priority 50 does not (equal level), nor 60
    EXPECT_EQ(cpupri_find_prio(&m.cp, 50, &allowed, &lowest, nullptr, nullptr), 0);
    EXPECT_EQ(cpupri_find_prio(&m.cp, 60, &allowed, &lowest, nullptr, nullptr), 0);
    // the CPU at level 100 is never found, even by the most urgent task
    cpumask only2;
    cpumask_clear(&only2);
    cpumask_set_cpu(2, &only2);
    EXPECT_EQ(cpupri_find_prio(&m.cp, 0, &only2, &lowest, nullptr, nullptr), 0);

    // an inactive CPU is counted but not offered
    allowed = all();
    cpumask_clear_cpu(0, &__cpu_active_mask);
    ASSERT_EQ(cpupri_find_prio(&m.cp, 10, &allowed, &lowest, nullptr, nullptr), 1);
    EXPECT_FALSE(cpumask_test_cpu(0, &lowest));
    EXPECT_TRUE(cpumask_test_cpu(1, &lowest));
    cpumask_set_cpu(0, &__cpu_active_mask);
}

TEST(SchedCpupri, Fitness)
{
    map m;
    cpumask allowed = all(), lowest;
    cpupri_set(&m.cp, 0, 99);
    cpupri_set(&m.cp, 1, 99);
    cpupri_set(&m.cp, 2, 80);
    auto only = [](void *arg, int cpu) { return cpu == *(int *)arg; };
    // the filter keeps CPU 1 of level 0
    int want = 1;
    ASSERT_EQ(cpupri_find_prio(&m.cp, 10, &allowed, &lowest, only, &want), 1);
    EXPECT_EQ(cpumask_weight(&lowest), 1U);
    EXPECT_TRUE(cpumask_test_cpu(1, &lowest));
    // a filter that fits only CPU 2 moves the search up to its level
    want = 2;
    ASSERT_EQ(cpupri_find_prio(&m.cp, 10, &allowed, &lowest, only, &want), 1);
    EXPECT_TRUE(cpumask_test_cpu(2, &lowest));
    // a filter that rejects everything: the fitness-free retry gives level 0
    want = -1;
    ASSERT_EQ(cpupri_find_prio(&m.cp, 10, &allowed, &lowest, only, &want), 1);
    EXPECT_EQ(cpumask_weight(&lowest), 2U);
    EXPECT_TRUE(cpumask_test_cpu(0, &lowest));
}
