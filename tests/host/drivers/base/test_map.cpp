// Device-number maps: the narrowest range is asked first, a probe that
// finds nothing leaves only narrower ranges to try, lists shared modulo 255
// keep their numbers apart, and unmapping removes every entry of a
// registration.
#include <ovrel/kobj_map.h>
#include <ovrel/kobject.h>
#include <ovrel/mutex.h>
#include <ovrel/stat.h>
#include <gtest/gtest.h>
#include <vector>

namespace {

DEFINE_MUTEX(map_lock);

// Every probe answers its own kobject (or nothing) and records that it was
// asked.
struct owner {
    kobject obj;
    bool answer;
    int asked;
};
std::vector<owner *> order;
owner fallback{{}, false, 0};

kobject *probe(dev_t dev, int *index, void *data)
{
    owner *o = (owner *)data;
    o->asked++;
    order.push_back(o);
    return o->answer ? &o->obj : nullptr;
}

kobject *base_probe(dev_t dev, int *index, void *data)
{
    order.push_back(&fallback);
    return nullptr;
}

// One map for all cases (maps are never freed).
struct kobj_map *map;

class Map : public ::testing::Test {
protected:
    void SetUp() override
    {
        order.clear();
        if (!map)
            map = kobj_map_init(base_probe, &map_lock);
        ASSERT_NE(map, nullptr);
    }
};

TEST_F(Map, NarrowestFirstAndOnlyNarrowerAfterAMiss)
{
    owner wide{{}, false, 0}, narrow{{}, false, 0};
    ASSERT_EQ(kobj_map(map, MKDEV(4, 0), 256, nullptr, probe, nullptr, &wide), 0);
    ASSERT_EQ(kobj_map(map, MKDEV(4, 64), 1, nullptr, probe, nullptr, &narrow), 0);
    int index = -1;
    // the single number's owner is asked; its miss leaves nothing narrower
    EXPECT_EQ(kobj_lookup(map, MKDEV(4, 64), &index), nullptr);
    EXPECT_EQ(order, (std::vector<owner *>{&narrow}));
    EXPECT_EQ(index, 0);
    // outside the narrow range: only the wide owner
    order.clear();
    EXPECT_EQ(kobj_lookup(map, MKDEV(4, 63), &index), nullptr);
    EXPECT_EQ(order, (std::vector<owner *>{&wide}));
    // a number nobody registered: the fallback
    order.clear();
    EXPECT_EQ(kobj_lookup(map, MKDEV(5, 1), &index), nullptr);
    EXPECT_EQ(order, (std::vector<owner *>{&fallback}));

    wide.answer = true;
    order.clear();
    EXPECT_EQ(kobj_lookup(map, MKDEV(4, 65), &index), &wide.obj);
    EXPECT_EQ(index, 65);
    EXPECT_EQ(order, (std::vector<owner *>{&wide})); // 4:65 is outside the narrow range

    kobj_unmap(map, MKDEV(4, 64), 1);
    order.clear();
    EXPECT_EQ(kobj_lookup(map, MKDEV(4, 64), &index), &wide.obj);
    EXPECT_EQ(order, (std::vector<owner *>{&wide}));
    kobj_unmap(map, MKDEV(4, 0), 256);
}

TEST_F(Map, SharedListsAndRangesOverSeveralMajors)
{
    owner a{{}, true, 0}, b{{}, true, 0}, span{{}, true, 0};
    ASSERT_EQ(kobj_map(map, MKDEV(4, 0), 1, nullptr, probe, nullptr, &a), 0);
    ASSERT_EQ(kobj_map(map, MKDEV(259, 0), 1, nullptr, probe, nullptr, &b), 0); // 259 mod 255 == 4
    int index;
    EXPECT_EQ(kobj_lookup(map, MKDEV(4, 0), &index), &a.obj);
    EXPECT_EQ(kobj_lookup(map, MKDEV(259, 0), &index), &b.obj);

    // three majors: found from each of them, gone from all after unmapping
    ASSERT_EQ(kobj_map(map, MKDEV(10, 0), 3UL << MINORBITS, nullptr, probe, nullptr, &span), 0);
    for (unsigned int major : {10u, 11u, 12u})
        EXPECT_EQ(kobj_lookup(map, MKDEV(major, 7), &index), &span.obj);
    EXPECT_EQ(index, (int)((2U << MINORBITS) + 7));
    kobj_unmap(map, MKDEV(10, 0), 3UL << MINORBITS);
    for (unsigned int major : {10u, 11u, 12u})
        EXPECT_EQ(kobj_lookup(map, MKDEV(major, 7), &index), nullptr);
    kobj_unmap(map, MKDEV(4, 0), 1);
    kobj_unmap(map, MKDEV(259, 0), 1);
}

// A lock callback that refuses skips its entry without asking it; wider
// ranges are not tried after it.
TEST_F(Map, RefusingLockSkipsTheEntry)
{
    owner narrow{{}, true, 0}, wide{{}, true, 0};
    ASSERT_EQ(kobj_map(map, MKDEV(20, 0), 256, nullptr, probe, nullptr, &wide), 0);
    ASSERT_EQ(kobj_map(map, MKDEV(20, 1), 1, nullptr, probe, [](dev_t, void *) { return -1; }, &narrow), 0);
    int index;
    EXPECT_EQ(kobj_lookup(map, MKDEV(20, 1), &index), nullptr);
    EXPECT_EQ(narrow.asked, 0);
    EXPECT_EQ(wide.asked, 0);
    EXPECT_EQ(kobj_lookup(map, MKDEV(20, 2), &index), &wide.obj);
    kobj_unmap(map, MKDEV(20, 1), 1);
    kobj_unmap(map, MKDEV(20, 0), 256);
}

} // namespace
