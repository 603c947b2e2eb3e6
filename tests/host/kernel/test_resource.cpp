// The resource trees: claims and their conflicts, insertion with adoption,
// adjusting and moving nodes, busy regions (nested, muxed, device-managed),
// free-space searches, the memory-tree queries and walks, System RAM
// shrinking and merging, boot reservations, and the /proc listing.
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/ioport.h>
#include <ovrel/kernel.h>
#include <ovrel/slab.h>
#include <host/devres.h>
#include <host/seq_file.h>
#include <host/support.h>
#include <gtest/gtest.h>
#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

// A tree's shape as text: "name[start-end]{children}" in order.
std::string shape(const resource *r)
{
    std::string s;
    for (const resource *c = r->child; c; c = c->sibling) {
        EXPECT_EQ(c->parent, r);
        char buf[96];
        host_snprintf(buf, sizeof(buf), "%s[%llx-%llx]", c->name ? c->name : "?",
                      (unsigned long long)c->start, (unsigned long long)c->end);
        s += buf;
        if (c->child)
            s += "{" + shape(c) + "}";
        s += " ";
    }
    return s;
}

// Test-owned nodes (stable addresses) and clean-up of the global roots:
// nodes the code allocated are freed, ours are just dropped.
class ResourceTest : public ::testing::Test {
protected:
    std::deque<resource> nodes;
    resource root{0, 0xffff, "root", IORESOURCE_MEM};

    resource *node(resource_size_t start, resource_size_t end, const char *name,
                   unsigned long flags = IORESOURCE_MEM, unsigned long desc = 0)
    {
        nodes.push_back(resource{start, end, name, flags, desc});
        return &nodes.back();
    }
    bool ours(const resource *r)
    {
        for (const resource &n : nodes)
            if (&n == r)
                return true;
        return false;
    }
    void drop(resource *r)
    {
        resource *c = r->child;
        r->child = nullptr;
        while (c) {
            resource *next = c->sibling;
            drop(c);
            if (!ours(c))
                kfree(c);
            c = next;
        }
    }
    void SetUp() override { host_log_take(); }
    void TearDown() override
    {
        drop(&iomem_resource);
        drop(&ioport_resource);
    }
};

TEST_F(ResourceTest, ClaimsUnderARoot)
{
    EXPECT_EQ(request_resource_conflict(&root, node(0x1800, 0x27ff, "a")), nullptr);
    resource *a = root.child;
    // overlap: the node in the way
    EXPECT_EQ(request_resource_conflict(&root, node(0x1000, 0x1fff, "b")), a);
    // end below start, or outside the root: the root
    EXPECT_EQ(request_resource_conflict(&root, node(0x3000, 0x2fff, "c")), &root);
    EXPECT_EQ(request_resource_conflict(&root, node(0xff00, 0x10000, "d")), &root);
    EXPECT_EQ(request_resource(&root, node(0x2800, 0x2800, "e")), 0);
    EXPECT_EQ(request_resource(&root, node(0x0, 0xff, "f")), 0);
    EXPECT_EQ(request_resource(&root, node(0x100, 0x17ff, "g")), 0);
    EXPECT_EQ(request_resource(&root, node(0x2000, 0x2000, "h")), -EBUSY);
    EXPECT_EQ(shape(&root), "f[0-ff] g[100-17ff] a[1800-27ff] e[2800-2800] ");
    // a claim never descends
    EXPECT_EQ(request_resource_conflict(a, node(0x1800, 0x18ff, "in-a")), nullptr);
    EXPECT_EQ(request_resource(&root, node(0x1800, 0x18ff, "again")), -EBUSY);
}

TEST_F(ResourceTest, InsertAdoptsCoveredNodes)
{
    ASSERT_EQ(request_resource(&root, node(0x100, 0x1ff, "x")), 0);
    ASSERT_EQ(request_resource(&root, node(0x200, 0x2ff, "y")), 0);
    ASSERT_EQ(request_resource(&root, node(0x8000, 0x8fff, "z")), 0);
    // covering x and y: they become its children
    EXPECT_EQ(insert_resource(&root, node(0x0, 0x3fff, "bus")), 0);
    EXPECT_EQ(shape(&root), "bus[0-3fff]{x[100-1ff] y[200-2ff] } z[8000-8fff] ");
    // a node inside x goes to the deepest container
    EXPECT_EQ(insert_resource(&root, node(0x180, 0x18f, "dev")), 0);
    EXPECT_EQ(shape(&root), "bus[0-3fff]{x[100-1ff]{dev[180-18f] } y[200-2ff] } z[8000-8fff] ");
    // partial overlap with z
    resource *partial = node(0x7000, 0x8800, "partial");
    EXPECT_EQ(insert_resource_conflict(&root, partial), root.child->sibling);
    EXPECT_EQ(insert_resource(&root, node(0x4000, 0x8800, "p2")), -EBUSY);
    // exactly the same range as an existing node: it goes above it
    EXPECT_EQ(insert_resource(&root, node(0x8000, 0x8fff, "same")), 0);
    EXPECT_EQ(shape(&root), "bus[0-3fff]{x[100-1ff]{dev[180-18f] } y[200-2ff] } same[8000-8fff]{z[8000-8fff] } ");

    // expanding to fit swallows what it overlaps, logging each step
    resource *grow = node(0x7800, 0x80ff, "grow");
    insert_resource_expand_to_fit(&root, grow);
    EXPECT_EQ(grow->start, 0x7800u);
    EXPECT_EQ(grow->end, 0x8fffu);
    EXPECT_NE(host_log_take().find("resource: Expanded resource grow due to conflict with same"),
              std::string::npos);
    EXPECT_EQ(grow->parent, &root);
}

TEST_F(ResourceTest, ReleaseAndRemove)
{
    resource *bus = node(0x0, 0xfff, "bus");
    ASSERT_EQ(request_resource(&root, bus), 0);
    ASSERT_EQ(request_resource(bus, node(0x0, 0xff, "a")), 0);
    ASSERT_EQ(request_resource(bus, node(0x100, 0x1ff, "b")), 0);
    ASSERT_EQ(request_resource(&root, node(0x2000, 0x2fff, "c")), 0);
    // remove: the children take the node's place
    EXPECT_EQ(remove_resource(bus), 0);
    EXPECT_EQ(shape(&root), "a[0-ff] b[100-1ff] c[2000-2fff] ");
    EXPECT_EQ(remove_resource(bus), -EINVAL);
    // release: with the subtree
    resource *c = root.child->sibling->sibling;
    ASSERT_EQ(request_resource(c, node(0x2000, 0x20ff, "c0")), 0);
    EXPECT_EQ(release_resource(c), 0);
    EXPECT_EQ(shape(&root), "a[0-ff] b[100-1ff] ");
    EXPECT_EQ(release_resource(c), -EINVAL);
    EXPECT_NE(c->child, nullptr);

    // releasing all children keeps sizes but moves them to 0
    resource *top = node(0x4000, 0x7fff, "top");
    ASSERT_EQ(request_resource(&root, top), 0);
    resource *k = node(0x5000, 0x50ff, "k");
    ASSERT_EQ(request_resource(top, k), 0);
    resource *kk = node(0x5010, 0x501f, "kk");
    ASSERT_EQ(request_resource(k, kk), 0);
    release_child_resources(top);
    EXPECT_EQ(top->child, nullptr);
    EXPECT_EQ(k->start, 0u);
    EXPECT_EQ(k->end, 0xffu);
    EXPECT_EQ(kk->end, 0xfu);
    EXPECT_EQ(k->parent, nullptr);
    EXPECT_EQ(kk->parent, nullptr);
}

TEST_F(ResourceTest, AdjustRespectsParentSiblingsAndChildren)
{
    resource *a = node(0x1000, 0x1fff, "a"), *b = node(0x3000, 0x3fff, "b"), *c = node(0x5000, 0x5fff, "c");
    for (resource *r : {a, b, c})
        ASSERT_EQ(request_resource(&root, r), 0);
    ASSERT_EQ(request_resource(b, node(0x3400, 0x34ff, "child")), 0);
    struct {
        resource_size_t start, size;
        int want;
    } cases[] = {
        {0x2000, 0x3000, 0},       // grow into both gaps
        {0x1fff, 0x1000, -EBUSY},  // over the previous sibling's end
        {0x2000, 0x3001, -EBUSY},  // onto the next sibling's start
        {0x3500, 0x100, -EBUSY},   // no longer covers the child
        {0x3400, 0x100, 0},        // exactly the child
        {0xf000, 0x2000, -EBUSY},  // beyond the root
    };
    for (const auto &t : cases) {
        EXPECT_EQ(adjust_resource(b, t.start, t.size), t.want) << std::hex << t.start;
        if (!t.want) {
            EXPECT_EQ(b->start, t.start);
            EXPECT_EQ(b->end, t.start + t.size - 1);
        }
    }
    EXPECT_EQ(b->start, 0x3400u);
    // a node without parent only has to cover its children
    resource *lone = node(0, 0xff, "lone");
    EXPECT_EQ(adjust_resource(lone, 0x10, 0x10), 0);
    EXPECT_EQ(lookup_resource(&root, 0x5000), c);
    EXPECT_EQ(lookup_resource(&root, 0x5001), nullptr);
}

resource_size_t align_up_0x300(void *data, const resource *avail, resource_size_t size, resource_size_t align)
{
    ++*(int *)data;
    return (avail->start + 0x2ff) / 0x300 * 0x300;
}

TEST_F(ResourceTest, AllocateFindsAlignedFreeSpace)
{
    ASSERT_EQ(request_resource(&root, node(0x0, 0xfff, "low")), 0);
    ASSERT_EQ(request_resource(&root, node(0x2000, 0x2fff, "mid")), 0);
    resource *r = node(0, 0, "new");
    EXPECT_EQ(allocate_resource(&root, r, 0x800, 0, 0xffff, 0x1000, nullptr, nullptr), 0);
    EXPECT_EQ(r->start, 0x1000u);
    EXPECT_EQ(r->end, 0x17ffu);
    // min skips the first gap, alignment rounds up
    resource *r2 = node(0, 0, "new2");
    EXPECT_EQ(allocate_resource(&root, r2, 0x100, 0x1801, 0xffff, 0x100, nullptr, nullptr), 0);
    EXPECT_EQ(r2->start, 0x1900u);
    // the callback picks the start
    int calls = 0;
    resource *r3 = node(0, 0, "new3");
    EXPECT_EQ(allocate_resource(&root, r3, 0x100, 0x3000, 0xffff, 1, align_up_0x300, &calls), 0);
    EXPECT_EQ(r3->start, 0x3000u);
    EXPECT_GE(calls, 1);
    // nothing large enough
    EXPECT_EQ(allocate_resource(&root, node(0, 0, "big"), 0x10000, 0, 0xffff, 1, nullptr, nullptr), -EBUSY);
    // a linked node grows in place when the room is there
    EXPECT_EQ(allocate_resource(&root, r3, 0x200, 0x3000, 0xffff, 1, nullptr, nullptr), 0);
    EXPECT_EQ(r3->start, 0x3000u);
    EXPECT_EQ(r3->end, 0x31ffu);
    // and moves when it is not (r sits between low and new2)
    EXPECT_EQ(allocate_resource(&root, r, 0x1000, 0, 0xffff, 0x1000, nullptr, nullptr), 0);
    EXPECT_EQ(r->start, 0x4000u);
    EXPECT_EQ(r->parent, &root);
    EXPECT_EQ(shape(&root), "low[0-fff] new2[1900-19ff] mid[2000-2fff] new3[3000-31ff] new[4000-4fff] ");
    // a node with children cannot move
    ASSERT_EQ(request_resource(r, node(0x4000, 0x40ff, "kid")), 0);
    ASSERT_EQ(request_resource(&root, node(0x5000, 0x5fff, "blocker")), 0);
    EXPECT_EQ(allocate_resource(&root, r, 0x8000, 0, 0xffff, 0x1000, nullptr, nullptr), -EBUSY);

    struct resource sized = {0x2000, 0x2fff, "s", IORESOURCE_MEM | IORESOURCE_SIZEALIGN};
    struct resource started = {0x2000, 0x2fff, "s", IORESOURCE_MEM | IORESOURCE_STARTALIGN};
    EXPECT_EQ(resource_alignment(&sized), 0x1000u);
    EXPECT_EQ(resource_alignment(&started), 0x2000u);
    EXPECT_EQ(resource_alignment(r), 0u);
}

TEST_F(ResourceTest, BusyRegionsNestInWindows)
{
    resource *window = node(0x1000, 0x1fff, "bridge", IORESOURCE_IO);
    ASSERT_EQ(request_resource(&ioport_resource, window), 0);
    resource *r = request_region(0x1100, 0x10, "uart");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->parent, window);
    EXPECT_EQ(r->flags, (unsigned long)(IORESOURCE_IO | IORESOURCE_BUSY));
    // a busy node is not descended into
    EXPECT_EQ(request_region(0x1108, 0x2, "other"), nullptr);
    // outside the port space altogether
    EXPECT_EQ(request_region(0xfffff0, 0x20, "past"), nullptr);

    // a release that does not match the busy node exactly frees nothing
    __release_region(&ioport_resource, 0x1100, 0xf);
    EXPECT_NE(host_log_take().find("resource: Trying to free nonexistent resource <0x0000000000001100-0x000000000000110e>"),
              std::string::npos);
    EXPECT_EQ(window->child, r);
    release_region(0x1100, 0x10);
    EXPECT_EQ(window->child, nullptr);
    EXPECT_EQ(host_log_take(), "");

    // System RAM requests inherit the extended type
    resource *ram = node(0x40000000, 0x7fffffff, "System RAM", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
    resource *hole = node(0x80000000, 0x8fffffff, "pci", IORESOURCE_MEM);
    ASSERT_EQ(request_resource(&iomem_resource, ram), 0);
    ASSERT_EQ(request_resource(&iomem_resource, hole), 0);
    resource *m = request_mem_region(0x80001000, 0x1000, "dev");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->parent, hole);
    EXPECT_EQ(request_mem_region(0x40001000, 0x1000, "in-ram"), nullptr);
    release_mem_region(0x80001000, 0x1000);
}

TEST_F(ResourceTest, DevicePrivateConflictIsNamed)
{
    resource *dp = node(0x100000000, 0x1ffffffff, "dp", IORESOURCE_MEM | IORESOURCE_BUSY,
                        IORES_DESC_DEVICE_PRIVATE_MEMORY);
    ASSERT_EQ(request_resource(&iomem_resource, dp), 0);
    EXPECT_EQ(request_mem_region(0x100000000, 0x1000, "x"), nullptr);
    EXPECT_NE(host_log_take().find("resource: Unaddressable device dp [mem 0x100000000-0x1ffffffff] conflicts with [mem 0x100000000-0x100000fff]"),
              std::string::npos);
}

TEST_F(ResourceTest, MuxedRequestsTakeTurns)
{
    resource *first = request_muxed_region(0x2e, 2, "sio");
    ASSERT_NE(first, nullptr);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        resource *second = request_muxed_region(0x2e, 2, "sio2");
        got = second != nullptr;
        release_region(0x2e, 2);
    });
    for (int i = 0; i < 50 && !got; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(got);
    release_region(0x2e, 2);
    waiter.join();
    EXPECT_TRUE(got);
    // a plain request against a muxed holder fails at once
    first = request_muxed_region(0x2e, 2, "sio");
    EXPECT_EQ(request_region(0x2e, 1, "plain"), nullptr);
    release_region(0x2e, 2);
}

TEST_F(ResourceTest, DeviceManagedClaimsGoWithTheDevice)
{
    device *dev = host_device_create("ttyS0");
    resource *r = devm_request_region(dev, 0x3f8, 8, "serial");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(host_device_records(dev), 1);
    EXPECT_EQ(devm_request_region(dev, 0x3fc, 1, "again"), nullptr);
    EXPECT_EQ(host_device_records(dev), 1);

    resource *own = node(0x500, 0x5ff, "own", IORESOURCE_IO);
    EXPECT_EQ(devm_request_resource(dev, &ioport_resource, own), 0);
    resource *clash = node(0x580, 0x680, "clash", IORESOURCE_IO);
    EXPECT_EQ(devm_request_resource(dev, &ioport_resource, clash), -EBUSY);
    EXPECT_NE(host_log_take().find("ttyS0: resource collision: [io  0x0580-0x0680] conflicts with own [io  0x0500-0x05ff]"),
              std::string::npos);
    EXPECT_EQ(host_device_records(dev), 2);

    // releasing by hand finds the record; a second time warns
    devm_release_resource(dev, own);
    EXPECT_EQ(own->parent, nullptr);
    int warnings = host_warnings();
    devm_release_resource(dev, own);
    EXPECT_EQ(host_warnings(), warnings + 1);

    host_device_destroy(dev);
    EXPECT_EQ(ioport_resource.child, nullptr);
}

TEST_F(ResourceTest, FreeMemoryRegions)
{
    resource base = {0x100000000, 0x1ffffffff, "base", IORESOURCE_MEM};
    ASSERT_EQ(insert_resource(&iomem_resource, &base), 0);
    ASSERT_EQ(request_resource(&base, node(0x1f8000000, 0x1f8000fff, "taken")), 0);

    // descending, 128 MB steps, skipping the taken top slot
    resource *r = request_free_mem_region(&base, 0x1000, "dev-private");
    ASSERT_FALSE(IS_ERR(r));
    EXPECT_EQ(r->start, 0x1f0000000u);
    EXPECT_EQ(r->end, 0x1f7ffffffu);
    EXPECT_EQ(r->desc, (unsigned long)IORES_DESC_DEVICE_PRIVATE_MEMORY);
    EXPECT_TRUE(r->flags & IORESOURCE_BUSY);
    EXPECT_EQ(r->parent, &base);

    // ascending insertion as a plain memory node
    resource *a = alloc_free_mem_region(&base, 0x2000, 0x1000, "cxl");
    ASSERT_FALSE(IS_ERR(a));
    EXPECT_EQ(a->start, 0x100000000u);
    EXPECT_EQ(a->end, 0x100001fffu);
    EXPECT_FALSE(a->flags & IORESOURCE_BUSY);
    EXPECT_EQ(region_intersects(0x100000000, 0x1000, IORESOURCE_MEM, IORES_DESC_NONE), REGION_INTERSECTS);

    // no room at all
    resource small = {0x200000000, 0x200000fff, "small", IORESOURCE_MEM};
    ASSERT_EQ(insert_resource(&iomem_resource, &small), 0);
    EXPECT_EQ(PTR_ERR(request_free_mem_region(&small, 0x1000, "x")), -ERANGE);

    device *dev = host_device_create("dax");
    resource *d = devm_request_free_mem_region(dev, &base, 0x1000);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(d->start, 0x1e8000000u);
    EXPECT_STREQ(d->name, "dax");
    host_device_destroy(dev);
    release_mem_region(r->start, resource_size(r));
    EXPECT_EQ(release_resource(a), 0);
    kfree(a);
    release_resource(&small);
    release_resource(&base);
}

// The memory tree of a small machine: two RAM banks (the second with a
// reserved hole described below it), a device window with a claimed
// register block, and an exclusive RAM range.
class MemTree : public ResourceTest {
protected:
    resource *ram0, *ram1, *win, *regs, *excl;
    void SetUp() override
    {
        ResourceTest::SetUp();
        const unsigned long ram = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
        ram0 = node(0x40000000, 0x4fffffff, "System RAM", ram);
        ram1 = node(0x50000800, 0x5fffffff, "System RAM", ram);
        win = node(0x10000000, 0x1fffffff, "pcie", IORESOURCE_MEM);
        regs = node(0x10001000, 0x10001fff, "regs", IORESOURCE_MEM | IORESOURCE_BUSY);
        excl = node(0x60000000, 0x6000ffff, "firmware", ram | IORESOURCE_EXCLUSIVE);
        for (resource *r : {win, ram0, ram1, excl})
            ASSERT_EQ(request_resource(&iomem_resource, r), 0);
        ASSERT_EQ(request_resource(win, regs), 0);
    }
};

struct walked {
    std::vector<std::pair<u64, u64>> ranges;
    int stop_after = -1;
};

int record(resource *r, void *arg)
{
    walked *w = (walked *)arg;
    EXPECT_EQ(r->child, nullptr);
    EXPECT_EQ(r->name, nullptr);
    w->ranges.push_back({r->start, r->end});
    return (int)w->ranges.size() == w->stop_after ? 7 : 0;
}

int record_pfns(unsigned long pfn, unsigned long n, void *arg)
{
    ((walked *)arg)->ranges.push_back({pfn, n});
    return 0;
}

TEST_F(MemTree, WalksClipToTheRange)
{
    walked w;
    EXPECT_EQ(walk_system_ram_res(0x48000000, 0x58000000, &w, record), 0);
    ASSERT_EQ(w.ranges.size(), 2u);
    EXPECT_EQ(w.ranges[0], std::make_pair((u64)0x48000000, (u64)0x4fffffff));
    EXPECT_EQ(w.ranges[1], std::make_pair((u64)0x50000800, (u64)0x58000000));
    // a non-zero answer ends the walk and is returned
    walked stop;
    stop.stop_after = 1;
    EXPECT_EQ(walk_system_ram_res(0, ~0ULL, &stop, record), 7);
    EXPECT_EQ(stop.ranges.size(), 1u);
    // nothing there
    walked none;
    EXPECT_EQ(walk_system_ram_res(0x70000000, 0x7fffffff, &none, record), -EINVAL);
    // busy memory of any kind, depth first
    walked mem;
    EXPECT_EQ(walk_mem_res(0, 0x4fffffff, &mem, record), 0);
    ASSERT_EQ(mem.ranges.size(), 2u);
    EXPECT_EQ(mem.ranges[0].first, 0x10001000u);
    // by descriptor and flags
    walked ex;
    EXPECT_EQ(walk_iomem_res_desc(IORES_DESC_NONE, IORESOURCE_EXCLUSIVE, 0, ~0ULL, &ex, record), 0);
    EXPECT_EQ(ex.ranges.size(), 1u);

    // page frames: whole pages only; ram1 starts mid-page
    walked pfns;
    EXPECT_EQ(walk_system_ram_range(0x4ffff, 3, &pfns, record_pfns), 0);
    ASSERT_EQ(pfns.ranges.size(), 2u);
    EXPECT_EQ(pfns.ranges[0], std::make_pair((u64)0x4ffff, (u64)1));
    EXPECT_EQ(pfns.ranges[1], std::make_pair((u64)0x50001, (u64)1));
    EXPECT_TRUE(page_is_ram(0x40000));
    EXPECT_FALSE(page_is_ram(0x50000)); // only partly RAM
    EXPECT_FALSE(page_is_ram(0x10001));
}

// A matching node that ends at the last address: the walk must end with it
// rather than wrap to address 0 and find it again. The callbacks give up
// after a few calls so that a wrapping walk fails instead of spinning.
int count_calls(resource *, void *arg) { return ++*(int *)arg == 3 ? 9 : 0; }
int count_pfn_calls(unsigned long, unsigned long, void *arg) { return ++*(int *)arg == 3 ? 9 : 0; }

TEST_F(ResourceTest, WalksEndAtTheTopOfTheAddressSpace)
{
    const unsigned long ram = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
    ASSERT_EQ(request_resource(&iomem_resource, node(~0ULL - 0xfff, ~0ULL, "top", ram)), 0);
    int calls = 0;
    EXPECT_EQ(walk_mem_res(~0ULL - 0x1fff, ~0ULL, &calls, count_calls), 0);
    EXPECT_EQ(calls, 1);
    calls = 0;
    EXPECT_EQ(walk_system_ram_range(~0UL >> PAGE_SHIFT, 1, &calls, count_pfn_calls), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(page_is_ram(~0UL >> PAGE_SHIFT));
    // a part of the last page is no whole page
    resource *top = iomem_resource.child;
    top->start = ~0ULL - 0x7ff;
    EXPECT_FALSE(page_is_ram(~0UL >> PAGE_SHIFT));
    EXPECT_FALSE(page_is_ram(0));
}

TEST_F(MemTree, RegionIntersects)
{
    const unsigned long ram = IORESOURCE_SYSTEM_RAM;
    EXPECT_EQ(region_intersects(0x40000000, 0x1000, ram, IORES_DESC_NONE), REGION_INTERSECTS);
    EXPECT_EQ(region_intersects(0x30000000, 0x1000, ram, IORES_DESC_NONE), REGION_DISJOINT);
    EXPECT_EQ(region_intersects(0x1ffff000, 0x20002000, ram, IORES_DESC_NONE), REGION_MIXED);
    // a window fully covered by matching children counts as a match
    EXPECT_EQ(region_intersects(0x10001000, 0x1000, IORESOURCE_BUSY, IORES_DESC_NONE), REGION_INTERSECTS);
    // partly covered: mixed
    EXPECT_EQ(region_intersects(0x10000000, 0x2000, IORESOURCE_BUSY, IORES_DESC_NONE), REGION_MIXED);
    EXPECT_EQ(region_intersects(0x10001000, 0x1000, IORESOURCE_MEM, 5), REGION_DISJOINT);
}

TEST_F(MemTree, ExclusivityAndSanity)
{
    EXPECT_TRUE(iomem_is_exclusive(0x60001234));    // exclusive RAM
    EXPECT_TRUE(iomem_is_exclusive(0x10001800));    // busy: strict mode
    EXPECT_FALSE(iomem_is_exclusive(0x10000000));   // window only
    EXPECT_FALSE(iomem_is_exclusive(0x30000000));   // nothing
    EXPECT_TRUE(iomem_is_exclusive(0x40000000));    // busy RAM

    EXPECT_EQ(iomem_map_sanity_check(0x10000000, 0x1000), 0);
    EXPECT_EQ(host_log_take(), "");
    EXPECT_EQ(iomem_map_sanity_check(0x1fffe000, 0x4000), -1);
    EXPECT_NE(host_log_take().find("resource: resource sanity check: requesting [mem 0x000000001fffe000-0x0000000020001fff], which spans more than pcie [mem 0x10000000-0x1fffffff]"),
              std::string::npos);
}

TEST_F(MemTree, ShrinkAndMergeSystemRam)
{
    // the middle: two nodes with the same name and flags
    release_mem_region_adjustable(0x44000000, 0x1000000);
    EXPECT_EQ(ram0->end, 0x43ffffffu);
    resource *upper = ram0->sibling;
    ASSERT_NE(upper, ram1);
    EXPECT_EQ(upper->start, 0x45000000u);
    EXPECT_EQ(upper->end, 0x4fffffffu);
    EXPECT_EQ(upper->flags, ram0->flags);
    EXPECT_EQ(upper->name, ram0->name);
    // trimming either end
    release_mem_region_adjustable(0x45000000, 0x1000000);
    EXPECT_EQ(upper->start, 0x46000000u);
    release_mem_region_adjustable(0x4f000000, 0x1000000);
    EXPECT_EQ(upper->end, 0x4effffffu);
    // the exact node goes
    release_mem_region_adjustable(0x46000000, 0x9000000);
    EXPECT_EQ(ram0->sibling, ram1);

    // merging: adjacent, same name and flags, no children
    resource *hot1 = node(0x70000000, 0x77ffffff, "System RAM", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
    resource *hot2 = (resource *)kzalloc(sizeof(resource), GFP_KERNEL);
    *hot2 = {0x78000000, 0x7fffffff, hot1->name, hot1->flags};
    ASSERT_EQ(request_resource(&iomem_resource, hot1), 0);
    ASSERT_EQ(request_resource(&iomem_resource, hot2), 0);
    merge_system_ram_resource(hot1);
    EXPECT_EQ(hot1->flags & IORESOURCE_SYSRAM_MERGEABLE, (unsigned long)IORESOURCE_SYSRAM_MERGEABLE);
    EXPECT_EQ(hot1->end, 0x77ffffffu); // hot2 is not marked mergeable yet
    merge_system_ram_resource(hot2); // absorbed by hot1 and freed
    EXPECT_EQ(hot1->end, 0x7fffffffu);
    EXPECT_EQ(hot1->sibling, nullptr);
}

TEST_F(ResourceTest, BootReservationSplitsAroundClaims)
{
    resource r = {0, 0xffff, "r", IORESOURCE_IO};
    ASSERT_EQ(request_resource(&r, node(0x200, 0x2ff, "a", IORESOURCE_IO)), 0);
    ASSERT_EQ(request_resource(&r, node(0x500, 0x5ff, "b", IORESOURCE_IO)), 0);
    reserve_region_with_split(&r, 0x100, 0x3ff, "boot");
    EXPECT_EQ(shape(&r), "boot[100-1ff] a[200-2ff] boot[300-3ff] b[500-5ff] ");
    // clipped to the root, with a report
    reserve_region_with_split(&r, 0xff00, 0x1ffff, "top");
    std::string log = host_log_take();
    EXPECT_NE(log.find("resource: requested range [0xff00-0x1ffff] not in root [io  0x0000-0xffff"), std::string::npos) << log;
    EXPECT_NE(log.find("resource: fixing request to [0xff00-0xffff]"), std::string::npos);
    EXPECT_EQ(r.child->sibling->sibling->sibling->sibling->end, 0xffffu);
    // entirely covered: nothing added
    reserve_region_with_split(&r, 0x210, 0x220, "inside");
    EXPECT_EQ(shape(&r), "boot[100-1ff] a[200-2ff] boot[300-3ff] b[500-5ff] top[ff00-ffff] ");
    drop(&r);
}

std::string listing(resource *root, bool privileged)
{
    resource_listing l = {root, privileged};
    host_seq_file f;
    loff_t pos = 0;
    void *v = resource_listing_start(&l, &pos);
    while (v) {
        resource_listing_show(&l, f.file(), v);
        v = resource_listing_next(&l, v, &pos);
    }
    resource_listing_stop(&l, v);
    return f.out;
}

TEST_F(ResourceTest, ProcListing)
{
    ASSERT_EQ(request_resource(&ioport_resource, node(0x3f8, 0x3ff, "serial", IORESOURCE_IO)), 0);
    ASSERT_EQ(request_resource(&ioport_resource, node(0x1000, 0x1fff, nullptr, IORESOURCE_IO)), 0);
    // the port root reaches past 64 KB: eight digits; a smaller root four
    EXPECT_EQ(listing(&ioport_resource, true), "000003f8-000003ff : serial\n00001000-00001fff : <BAD>\n");
    resource ports = {0, 0xffff, "ports", IORESOURCE_IO};
    ASSERT_EQ(request_resource(&ports, node(0x60, 0x6f, "kbd", IORESOURCE_IO)), 0);
    EXPECT_EQ(listing(&ports, true), "0060-006f : kbd\n");
    EXPECT_EQ(listing(&ports, false), "0000-0000 : kbd\n");

    // a chain seven deep: indentation stops at depth 5
    resource *p = &iomem_resource;
    for (int i = 0; i < 7; i++) {
        resource *c = node(0x40000000 + i, 0x4fffffff - i, "lvl");
        ASSERT_EQ(request_resource(p, c), 0);
        p = c;
    }
    std::string priv = listing(&iomem_resource, true);
    EXPECT_EQ(priv.substr(0, 26), "40000000-4fffffff : lvl\n  ");
    EXPECT_NE(priv.find("\n          40000006-4ffffff9 : lvl\n"), std::string::npos);
    EXPECT_NE(priv.find("\n          40000005-4ffffffa : lvl\n"), std::string::npos);
    std::string unpriv = listing(&iomem_resource, false);
    EXPECT_EQ(unpriv.substr(0, 24), "00000000-00000000 : lvl\n");
    EXPECT_EQ(unpriv.find("4"), std::string::npos);

    // a pass that starts part-way resumes at that index
    resource_listing l = {&iomem_resource, true};
    loff_t pos = 2;
    resource *third = (resource *)resource_listing_start(&l, &pos);
    resource_listing_stop(&l, third);
    EXPECT_EQ(third->start, 0x40000002u);
}

TEST_F(ResourceTest, ResourceLists)
{
    LIST_HEAD(list);
    resource *given = node(1, 2, "given");
    resource_entry *a = resource_list_create_entry(given, 0);
    resource_entry *b = resource_list_create_entry(nullptr, 64);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->res, given);
    EXPECT_EQ(b->res, &b->__res);
    list_add_tail(&a->node, &list);
    list_add_tail(&b->node, &list);
    resource_list_free(&list);
    EXPECT_TRUE(list_empty(&list));
}

} // namespace
