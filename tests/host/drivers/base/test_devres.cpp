// Managed device resources: release order, groups, lookups, managed memory,
// pages, per-CPU areas, actions, and the helpers built on them.
#include <ovrel/device.h>
#include <ovrel/bitmap.h>
#include <ovrel/err.h>
#include <ovrel/genalloc.h>
#include <ovrel/mm.h>
#include <ovrel/of.h>
#include <ovrel/percpu.h>
#include <ovrel/platform_device.h>
#include <ovrel/slab.h>
#include <host/devres.h>
#include <host/pages.h>
#include <host/support.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::string released; // release order, one letter per record

struct tagged {
    char tag;
};

void tag_release(device *dev, void *res) { released += ((tagged *)res)->tag; }
void other_release(device *dev, void *res) { released += '*'; }

int tag_match(device *dev, void *res, void *data) { return ((tagged *)res)->tag == *(char *)data; }

void *add_tagged(device *dev, char tag, dr_release_t release = tag_release)
{
    tagged *t = (tagged *)devres_alloc(release, sizeof(tagged), GFP_KERNEL);
    EXPECT_NE(t, nullptr);
    t->tag = tag;
    devres_add(dev, t);
    return t;
}

struct Devres : ::testing::Test {
    device dev{};
    void SetUp() override
    {
        device_initialize(&dev);
        dev.init_name = "devrestest";
        released.clear();
    }
    void TearDown() override { devres_release_all(&dev); }
};

} // namespace

TEST_F(Devres, RecordsAreZeroedAndReleasedNewestFirst)
{
    for (char c : std::string("ABC"))
        add_tagged(&dev, c);
    char *payload = (char *)devres_alloc(tag_release, 300, GFP_KERNEL);
    ASSERT_NE(payload, nullptr);
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(payload[i], 0);
    payload[0] = 'D';
    devres_add(&dev, payload);

    EXPECT_EQ(devres_release_all(&dev), 4);
    EXPECT_EQ(released, "DCBA");
    EXPECT_EQ(devres_release_all(&dev), 0);

    // An unattached record is freed without its release function.
    devres_free(devres_alloc(tag_release, 8, GFP_KERNEL));
    devres_free(nullptr);
    EXPECT_EQ(devres_alloc(tag_release, SIZE_MAX - 64, GFP_KERNEL), nullptr);
    EXPECT_EQ(released, "DCBA");
}

TEST_F(Devres, ReleaseAllOnAnUninitialisedDevice)
{
    device raw{};
    int warns = host_warnings();
    EXPECT_EQ(devres_release_all(&raw), -ENODEV);
    EXPECT_EQ(host_warnings(), warns + 1);
}

TEST_F(Devres, FindGetRemoveDestroyRelease)
{
    add_tagged(&dev, 'a');
    void *b1 = add_tagged(&dev, 'b');
    void *b2 = add_tagged(&dev, 'b');
    add_tagged(&dev, 'x', other_release);
    char b = 'b', z = 'z';

    // The newest match, of the right kind only.
    EXPECT_EQ(devres_find(&dev, tag_release, tag_match, &b), b2);
    EXPECT_EQ(devres_find(&dev, tag_release, tag_match, &z), nullptr);
    EXPECT_EQ(devres_find(&dev, tag_release, nullptr, nullptr), b2);

    // get: an existing record wins and the new one is freed.
    tagged *fresh = (tagged *)devres_alloc(tag_release, sizeof(tagged), GFP_KERNEL);
    fresh->tag = 'b';
    EXPECT_EQ(devres_get(&dev, fresh, tag_match, &b), b2);
    fresh = (tagged *)devres_alloc(tag_release, sizeof(tagged), GFP_KERNEL);
    fresh->tag = 'c';
    char c = 'c';
    EXPECT_EQ(devres_get(&dev, fresh, tag_match, &c), fresh);

    // for_each walks matches newest first.
    std::vector<void *> seen;
    devres_for_each_res(&dev, tag_release, tag_match, &b,
                        [](device *, void *res, void *data) { ((std::vector<void *> *)data)->push_back(res); },
                        &seen);
    EXPECT_EQ(seen, (std::vector<void *>{b2, b1}));

    // remove hands the record over without releasing it.
    void *removed = devres_remove(&dev, tag_release, tag_match, &b);
    EXPECT_EQ(removed, b2);
    EXPECT_EQ(released, "");
    devres_free(removed);
    // destroy frees without release; release calls it.
    EXPECT_EQ(devres_destroy(&dev, tag_release, tag_match, &c), 0);
    EXPECT_EQ(released, "");
    EXPECT_EQ(devres_release(&dev, tag_release, tag_match, &b), 0);
    EXPECT_EQ(released, "b");
    EXPECT_EQ(devres_release(&dev, tag_release, tag_match, &b), -ENOENT);
    EXPECT_EQ(devres_destroy(&dev, tag_release, tag_match, &z), -ENOENT);

    released.clear();
    EXPECT_EQ(devres_release_all(&dev), 2);
    EXPECT_EQ(released, "*a");
}

TEST_F(Devres, Groups)
{
    // G1 { A, G2 { B }, C }: releasing G2 releases only B.
    auto build = [&](void **g1, void **g2) {
        *g1 = devres_open_group(&dev, nullptr, GFP_KERNEL);
        add_tagged(&dev, 'A');
        *g2 = devres_open_group(&dev, nullptr, GFP_KERNEL);
        add_tagged(&dev, 'B');
        devres_close_group(&dev, *g2);
        add_tagged(&dev, 'C');
        devres_close_group(&dev, *g1);
    };
    void *g1, *g2;
    build(&g1, &g2);
    ASSERT_NE(g1, nullptr);
    ASSERT_NE(g2, nullptr);
    EXPECT_NE(g1, g2);
    EXPECT_EQ(devres_release_group(&dev, g2), 1);
    EXPECT_EQ(released, "B");
    EXPECT_EQ(devres_release_all(&dev), 2);
    EXPECT_EQ(released, "BCA");

    // Releasing G1 instead takes everything, nested group included.
    released.clear();
    build(&g1, &g2);
    EXPECT_EQ(devres_release_group(&dev, g1), 3);
    EXPECT_EQ(released, "CBA");
    EXPECT_TRUE(list_empty(&dev.devres_list));

    // An open group releases everything after its marker; a caller's id
    // names the group.
    released.clear();
    add_tagged(&dev, 'X');
    static int my_id;
    EXPECT_EQ(devres_open_group(&dev, &my_id, GFP_KERNEL), &my_id);
    add_tagged(&dev, 'Y');
    add_tagged(&dev, 'Z');
    EXPECT_EQ(devres_release_group(&dev, &my_id), 2);
    EXPECT_EQ(released, "ZY");

    // Removing a group leaves its resources on the device.
    released.clear();
    void *g = devres_open_group(&dev, nullptr, GFP_KERNEL);
    add_tagged(&dev, 'R');
    devres_close_group(&dev, nullptr); // the newest open group
    devres_remove_group(&dev, g);
    int warns = host_warnings();
    EXPECT_EQ(devres_release_group(&dev, g), 0);
    EXPECT_EQ(host_warnings(), warns + 1);
    devres_close_group(&dev, g);
    devres_remove_group(&dev, g);
    EXPECT_EQ(host_warnings(), warns + 3);
    EXPECT_EQ(devres_release_all(&dev), 2);
    EXPECT_EQ(released, "RX");

    // On an empty list an unknown group is not worth a warning.
    EXPECT_EQ(devres_release_group(&dev, g), 0);
    EXPECT_EQ(host_warnings(), warns + 3);

    host_fail_allocations_after(0);
    EXPECT_EQ(devres_open_group(&dev, nullptr, GFP_KERNEL), nullptr);
    host_stop_failing_allocations();
}

TEST_F(Devres, GroupPartlyInsideAnotherStays)
{
    // G1 { A, G2 { B ) C } with G2 closed after G1: releasing G1 cannot take
    // G2, which only partly lies inside it; B and C are released.
    void *g1 = devres_open_group(&dev, nullptr, GFP_KERNEL);
    add_tagged(&dev, 'A');
    void *g2 = devres_open_group(&dev, nullptr, GFP_KERNEL);
    add_tagged(&dev, 'B');
    devres_close_group(&dev, g1);
    add_tagged(&dev, 'C');
    devres_close_group(&dev, g2);
    EXPECT_EQ(devres_release_group(&dev, g1), 2);
    EXPECT_EQ(released, "BA");
    // G2 is still there, with C in it.
    EXPECT_EQ(devres_release_group(&dev, g2), 1);
    EXPECT_EQ(released, "BAC");
    EXPECT_TRUE(list_empty(&dev.devres_list));
}

TEST_F(Devres, ManagedMemory)
{
    char *p = (char *)devm_kzalloc(&dev, 40, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(p[i], 0);

    EXPECT_EQ(devm_kmalloc(&dev, 0, GFP_KERNEL), ZERO_SIZE_PTR);
    int warns = host_warnings();
    devm_kfree(&dev, ZERO_SIZE_PTR);
    devm_kfree(&dev, nullptr);
    EXPECT_EQ(host_warnings(), warns);

    // Freeing memory the device does not manage warns.
    char other[8];
    devm_kfree(&dev, other);
    EXPECT_EQ(host_warnings(), warns + 1);

    char *s = devm_kstrdup(&dev, "hello", GFP_KERNEL);
    EXPECT_STREQ(s, "hello");
    EXPECT_EQ(devm_kstrdup(&dev, nullptr, GFP_KERNEL), nullptr);
    EXPECT_STREQ(devm_kstrdup_const(&dev, "const", GFP_KERNEL), "const");
    char *f = devm_kasprintf(&dev, GFP_KERNEL, "%s-%d", "irq", 42);
    EXPECT_STREQ(f, "irq-42");
    int data[3] = {1, 2, 3};
    int *d = (int *)devm_kmemdup(&dev, data, sizeof(data), GFP_KERNEL);
    EXPECT_EQ(d[2], 3);

    devm_kfree(&dev, s);
    devm_kfree(&dev, p);
    EXPECT_EQ(host_warnings(), warns + 1);
    EXPECT_EQ(devres_release_all(&dev), 3); // const copy, f, d

    host_fail_allocations_after(0);
    EXPECT_EQ(devm_kmalloc(&dev, 16, GFP_KERNEL), nullptr);
    EXPECT_EQ(devm_kasprintf(&dev, GFP_KERNEL, "x"), nullptr);
    host_stop_failing_allocations();
    EXPECT_TRUE(list_empty(&dev.devres_list));
}

TEST_F(Devres, ManagedRealloc)
{
    char *p = (char *)devm_kmalloc(&dev, 16, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    memcpy(p, "0123456789abcdef", 16);
    add_tagged(&dev, 'T'); // after p, to check p keeps its place

    // Smaller: the same memory.
    EXPECT_EQ(devm_krealloc(&dev, p, 8, GFP_KERNEL), p);
    // Larger: new memory with the old contents, in the old record's place.
    char *q = (char *)devm_krealloc(&dev, p, 4096, GFP_KERNEL);
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_EQ(memcmp(q, "0123456789abcdef", 16), 0);
    int warns = host_warnings();
    devm_kfree(&dev, p); // no longer managed
    EXPECT_EQ(host_warnings(), warns + 1);

    // Null or zero-size pointers allocate; size 0 frees.
    char *r = (char *)devm_krealloc(&dev, nullptr, 10, GFP_KERNEL);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(devm_krealloc(&dev, r, 0, GFP_KERNEL), ZERO_SIZE_PTR);

    // Memory of another device is refused.
    device other{};
    device_initialize(&other);
    char *foreign = (char *)devm_kmalloc(&other, 8, GFP_KERNEL);
    EXPECT_EQ(devm_krealloc(&dev, foreign, 4096, GFP_KERNEL), nullptr);
    EXPECT_EQ(host_warnings(), warns + 2);
    EXPECT_EQ(devres_release_all(&other), 1);

    // The replacement keeps the list order: q is released after T.
    released.clear();
    EXPECT_EQ(devres_release_all(&dev), 2);
    EXPECT_EQ(released, "T");
}

TEST_F(Devres, PagesPercpuAndActions)
{
    long pages = host_pages_allocated();
    unsigned long addr = devm_get_free_pages(&dev, GFP_KERNEL, 1);
    ASSERT_NE(addr, 0u);
    unsigned long addr2 = devm_get_free_pages(&dev, GFP_KERNEL, 0);
    ASSERT_NE(addr2, 0u);
    devm_free_pages(&dev, addr2);
    int warns = host_warnings();
    devm_free_pages(&dev, addr2);
    EXPECT_EQ(host_warnings(), warns + 1);

    int *pcpu = (int *)__devm_alloc_percpu(&dev, sizeof(int), alignof(int));
    ASSERT_NE(pcpu, nullptr);
    devm_free_percpu(&dev, pcpu);
    pcpu = (int *)__devm_alloc_percpu(&dev, sizeof(int), alignof(int));
    ASSERT_NE(pcpu, nullptr);

    static std::string acts;
    acts.clear();
    auto act = [](void *data) { acts += *(char *)data; };
    static char one = '1', two = '2', three = '3';
    EXPECT_EQ(devm_add_action(&dev, act, &one), 0);
    EXPECT_EQ(devm_add_action(&dev, act, &two), 0);
    EXPECT_EQ(devm_add_action(&dev, act, &three), 0);
    // Action and data must both match.
    devm_remove_action(&dev, act, &two);
    EXPECT_EQ(acts, "");
    devm_release_action(&dev, act, &three);
    EXPECT_EQ(acts, "3");
    devm_release_action(&dev, act, &three);
    EXPECT_EQ(host_warnings(), warns + 2);

    // A failed record runs the action at once.
    host_fail_allocations_after(0);
    EXPECT_EQ(devm_add_action_or_reset(&dev, act, &two), -ENOMEM);
    host_stop_failing_allocations();
    EXPECT_EQ(acts, "32");

    EXPECT_EQ(devres_release_all(&dev), 3);
    EXPECT_EQ(acts, "321");
    EXPECT_EQ(host_pages_allocated(), pages);
}

TEST_F(Devres, ManagedBitmapsAndGenPools)
{
    unsigned long *map = devm_bitmap_zalloc(&dev, 200, GFP_KERNEL);
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(bitmap_empty(map, 200));
    bitmap_set(map, 3, 100);
    ASSERT_NE(devm_bitmap_alloc(&dev, 64, GFP_KERNEL), nullptr);

    gen_pool *unnamed = devm_gen_pool_create(&dev, 5, NUMA_NO_NODE, nullptr);
    ASSERT_FALSE(IS_ERR_OR_NULL(unnamed));
    char name[] = "sram";
    gen_pool *sram = devm_gen_pool_create(&dev, 5, NUMA_NO_NODE, name);
    ASSERT_FALSE(IS_ERR_OR_NULL(sram));
    name[0] = 'x'; // the pool keeps its own copy of the name
    EXPECT_EQ(gen_pool_get(&dev, "sram"), sram);
    EXPECT_EQ(gen_pool_get(&dev, nullptr), unnamed);
    EXPECT_EQ(gen_pool_get(&dev, "other"), nullptr);
    EXPECT_EQ(devm_gen_pool_create(&dev, 5, NUMA_NO_NODE, "sram"), ERR_PTR(-EINVAL));
    EXPECT_EQ(devm_gen_pool_create(&dev, 5, NUMA_NO_NODE, nullptr), ERR_PTR(-EINVAL));
    host_fail_allocations_after(0);
    EXPECT_EQ(devm_gen_pool_create(&dev, 5, NUMA_NO_NODE, "new"), ERR_PTR(-ENOMEM));
    host_stop_failing_allocations();

    static char chunk[4096];
    ASSERT_EQ(gen_pool_add(sram, (unsigned long)chunk, sizeof(chunk), NUMA_NO_NODE), 0);
    unsigned long a = gen_pool_alloc(sram, 64);
    ASSERT_NE(a, 0u);
    gen_pool_free(sram, a, 64);

    // Everything goes with the device (leak checks catch what does not).
    EXPECT_EQ(devres_release_all(&dev), 4);
    EXPECT_EQ(gen_pool_get(&dev, "sram"), nullptr);
}

// --- pools found through the device tree -------------------------------------------
// A small tree: a consumer node whose "sram" property points at either a
// node with its own device or a part of a parent's memory.

namespace {
device_node n_consumer{"consumer", 0, "consumer"};
device_node n_sram{"sram", 1, "sram@1000"};
device_node n_part{"part", 2, "part@0"};
device_node n_unlabelled{"scratch", 3, "scratch@800"};
platform_device p_sram{"sram", -1, false, {}};
int device_refs;
} // namespace

int __of_parse_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name,
                                 int cell_count, int index, phandle_args *out)
{
    if (np != &n_consumer || strcmp(list_name, "sram") != 0)
        return -ENOENT;
    device_node *targets[] = {&n_sram, &n_part, &n_unlabelled};
    if (index < 0 || index >= 3)
        return -ENOENT;
    out->np = targets[index];
    out->args_count = 0;
    return 0;
}
device_node *of_get_parent(const device_node *node) { return &n_sram; }
int of_property_read_string(const device_node *np, const char *propname, const char **out)
{
    if (np == &n_part && !strcmp(propname, "label")) {
        *out = "labelled";
        return 0;
    }
    return -EINVAL;
}
platform_device *of_find_device_by_node(device_node *np)
{
    if (np != &n_sram)
        return nullptr;
    device_refs++;
    return &p_sram;
}
device *get_device(device *dev) { return dev; }
void put_device(device *dev) { device_refs--; }

TEST(DevresOf, GenPoolLookupThroughPhandles)
{
    device *dev = &p_sram.dev;
    device_initialize(dev);
    gen_pool *whole = devm_gen_pool_create(dev, 5, NUMA_NO_NODE, nullptr);
    gen_pool *labelled = devm_gen_pool_create(dev, 5, NUMA_NO_NODE, "labelled");
    gen_pool *named = devm_gen_pool_create(dev, 5, NUMA_NO_NODE, "scratch");

    // The target's own device; else the parent's, by label or node name.
    EXPECT_EQ(of_gen_pool_get(&n_consumer, "sram", 0), whole);
    EXPECT_EQ(of_gen_pool_get(&n_consumer, "sram", 1), labelled);
    EXPECT_EQ(of_gen_pool_get(&n_consumer, "sram", 2), named);
    EXPECT_EQ(of_gen_pool_get(&n_consumer, "sram", 3), nullptr);
    EXPECT_EQ(of_gen_pool_get(&n_consumer, "dram", 0), nullptr);
    EXPECT_EQ(of_gen_pool_get(nullptr, "sram", 0), nullptr);
    EXPECT_EQ(device_refs, 0); // every device reference was dropped
    EXPECT_EQ(devres_release_all(dev), 3);
}

TEST(DevresHostDevice, ReleasesItsRecordsWhenDestroyed)
{
    device *dev = host_device_create("hostdev");
    ASSERT_NE(devm_kmalloc(dev, 64, GFP_KERNEL), nullptr);
    void *grp = devres_open_group(dev, nullptr, GFP_KERNEL);
    ASSERT_NE(grp, nullptr);
    EXPECT_EQ(host_device_records(dev), 2); // the record and the group's open marker
    EXPECT_STREQ(dev_name(dev), "hostdev");
    host_device_destroy(dev); // the leak checker sees anything left behind
}
