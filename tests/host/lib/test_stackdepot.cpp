// Stack depot: set-up paths, deduplication against a std::map model,
// handles that round-trip with extra bits, interrupt-stack filtering,
// slab filling and the limit on slabs. The depot is global: every test makes
// sure it is set up, so each also runs on its own.
#include <ovrel/errno.h>
#include <ovrel/gfp.h>
#include <ovrel/stackdepot.h>
#include <host/pages.h>
#include <host/stacktrace.h>
#include <host/support.h>
#include <map>
#include <random>
#include <vector>

namespace {

using Stack = std::vector<unsigned long>;

depot_stack_handle_t save(Stack s, unsigned int extra = 0, bool can_alloc = true)
{
    return __stack_depot_save(s.data(), (unsigned int)s.size(), extra, GFP_KERNEL, can_alloc);
}

Stack fetch(depot_stack_handle_t h)
{
    unsigned long *entries;
    unsigned int n = stack_depot_fetch(h, &entries);
    return n ? Stack(entries, entries + n) : Stack();
}

// Each test may run in a process of its own: make sure the table exists
// (a no-op after the set-up test in a full run).
void ready()
{
    char off[] = "0";
    is_stack_depot_disabled(off);
    ASSERT_EQ(stack_depot_init(), 0);
    host_log_take();
}

unsigned int slab_of(depot_stack_handle_t h) { return h & 0xffff; }
unsigned int offset_of(depot_stack_handle_t h) { return ((h >> 16) & 0x3ff) * 16; }

TEST(StackDepot, SetUpDisableAndFailure)
{
    host_log_take();
    int warnings = host_warnings();
    Stack s = {0x1000, 0x2000, 0x3000};

    // Early set-up not requested: no table, saving stores nothing.
    EXPECT_EQ(stack_depot_early_init(), 0);
    EXPECT_EQ(save(s, 3), 3U << 27);
    EXPECT_EQ(stack_depot_early_init(), 0); // second call warns
    stack_depot_want_early_init();          // too late: warns
    EXPECT_EQ(host_warnings(), warnings + 2);

    char on[] = "1", off[] = "0";
    is_stack_depot_disabled(on);
    EXPECT_NE(host_log_take().find("Stack Depot is disabled\n"), std::string::npos);
    EXPECT_EQ(stack_depot_init(), 0);
    EXPECT_EQ(save(s, 1), 1U << 27);

    is_stack_depot_disabled(off);
    host_fail_allocations_after(0);
    EXPECT_EQ(stack_depot_init(), -ENOMEM);
    host_stop_failing_allocations();
    EXPECT_NE(host_log_take().find("Stack Depot hash table allocation failed, disabling\n"), std::string::npos);
    EXPECT_EQ(save(s), 0U);

    is_stack_depot_disabled(off);
    EXPECT_EQ(stack_depot_init(), 0);
    // 1 GB of buffer pages: one bucket per 16 KB.
    EXPECT_NE(host_log_take().find("Stack Depot allocating hash table of 65536 entries with kvcalloc\n"),
              std::string::npos);
    EXPECT_EQ(stack_depot_init(), 0);
    EXPECT_EQ(host_log_take(), "");
}

TEST(StackDepot, DeduplicatesAgainstModel)
{
    ready();
    std::mt19937_64 rng(11);
    std::map<Stack, depot_stack_handle_t> model;
    std::map<depot_stack_handle_t, Stack> by_handle;
    for (int i = 0; i < 5000; i++) {
        Stack s(1 + rng() % 40);
        for (auto &e : s)
            e = 0xffff800010000000UL + (rng() % 64) * 4; // few values: many repeats
        if (rng() % 3 == 0 && !model.empty())
            s = std::next(model.begin(), rng() % model.size())->first;
        unsigned int extra = rng() % 32;
        depot_stack_handle_t h = save(s, extra);
        ASSERT_EQ(stack_depot_get_extra_bits(h), extra);
        depot_stack_handle_t plain = h & ((1U << 27) - 1);
        ASSERT_TRUE(plain & (1U << 26)) << "stored handles are never 0";
        auto [it, fresh] = model.emplace(s, plain);
        ASSERT_EQ(it->second, plain);
        if (fresh)
            ASSERT_TRUE(by_handle.emplace(plain, s).second) << "two stacks share a handle";
        ASSERT_EQ(fetch(h), s);
        ASSERT_EQ(offset_of(h) % 16, 0U);
    }
    for (auto &[h, s] : by_handle)
        ASSERT_EQ(fetch(h), s);

    Stack s = {1, 2, 3};
    depot_stack_handle_t h = save(s);
    EXPECT_EQ(save(s, 5), h | 5U << 27);
    EXPECT_EQ(stack_depot_get_extra_bits(save(s, 5)), 5U);
    EXPECT_EQ(save(Stack(), 5), 5U << 27);

    int warnings = host_warnings();
    unsigned long *entries = (unsigned long *)1;
    EXPECT_EQ(stack_depot_fetch(0, &entries), 0U);
    EXPECT_EQ(entries, nullptr);
    EXPECT_EQ(stack_depot_fetch(7U << 27, &entries), 0U);
    EXPECT_EQ(host_warnings(), warnings);
}

TEST(StackDepot, BadHandleWarns)
{
    ready();
    depot_stack_handle_t h = save({9, 8, 7});
    depot_stack_handle_t beyond = (slab_of(h) + 3) | 1U << 26;
    host_log_take();
    int warnings = host_warnings();
    EXPECT_EQ(fetch(beyond), Stack());
    EXPECT_EQ(host_warnings(), warnings + 1);
    char expect[80];
    host_snprintf(expect, sizeof(expect), "slab index %u out of bounds (%u) for stack id %08x", slab_of(h) + 3,
                  slab_of(h), beyond);
    EXPECT_NE(host_log_take().find(expect), std::string::npos);
}

TEST(StackDepot, PrintsStoredStack)
{
    ready();
    depot_stack_handle_t h = save({0xabc0, 0xdef0});
    char buf[128];
    int n = stack_depot_snprint(h, buf, sizeof(buf), 2);
    EXPECT_EQ(std::string(buf, n), "   0xabc0\n   0xdef0\n");
    EXPECT_EQ(stack_depot_snprint(0, buf, sizeof(buf), 0), 0);
    host_log_take();
    stack_depot_print(h);
    EXPECT_NE(host_log_take().find("0xdef0"), std::string::npos);
}

TEST(StackDepot, InterruptStacksStopAtEntry)
{
    ready();
    host_set_irq_entry_range(0x7000, 0x8000);
    depot_stack_handle_t a = save({0x100, 0x200, 0x7010, 0x5555, 0x6666});
    depot_stack_handle_t b = save({0x100, 0x200, 0x7010, 0x9999});
    host_set_irq_entry_range(0, 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(fetch(a), (Stack{0x100, 0x200, 0x7010}));
}

TEST(StackDepot, RecordsFillSlabsInOrder)
{
    ready();
    // Three entries take 48 bytes: 341 records to a 16 KB slab.
    std::map<unsigned int, std::vector<unsigned int>> offsets;
    for (unsigned long i = 0; i < 1100; i++) {
        depot_stack_handle_t h = save({0x31000000 + i, 2, 3});
        offsets[slab_of(h)].push_back(offset_of(h));
    }
    int full = 0;
    for (auto &[slab, offs] : offsets) {
        if (offs.front() != 0 || slab == offsets.rbegin()->first)
            continue;
        full++;
        ASSERT_EQ(offs.size(), 341U);
        for (size_t i = 0; i < offs.size(); i++)
            ASSERT_EQ(offs[i], i * 48);
    }
    EXPECT_GE(full, 2);
}

TEST(StackDepot, NoPageNoRecord)
{
    ready();
    // Without a prepared slab and without pages, a stack needing a new
    // slab is not stored; stacks stored before are still found.
    Stack big(2045, 0x4000); // 16384 bytes: a slab to itself
    big[0] = 1;
    depot_stack_handle_t first = save(big);
    ASSERT_NE(first, 0U);
    big[0] = 2;
    EXPECT_EQ(save(big, 0, false) & ((1U << 27) - 1), 0U); // no slab prepared
    host_pages_fail_after(0);
    EXPECT_EQ(save(big, 4), 4U << 27);
    host_pages_reset();
    big[0] = 1;
    EXPECT_EQ(save(big), first);
    big[0] = 2;
    EXPECT_NE(save(big), 0U);
}

TEST(StackDepot, LimitOfSlabs)
{
    ready();
    Stack big(2045, 0x5000);
    unsigned long i = 0;
    depot_stack_handle_t h, last = 0;
    host_log_take();
    int warnings = host_warnings();
    while ((h = save((big[0] = ++i, big))) != 0)
        last = h;
    EXPECT_EQ(slab_of(last), 8191U);
    EXPECT_EQ(host_warnings(), warnings + 1);
    EXPECT_NE(host_log_take().find("Stack depot reached limit capacity"), std::string::npos);
    big[0] = i + 1;
    EXPECT_EQ(save(big), 0U);
    EXPECT_EQ(host_warnings(), warnings + 1); // once only
    big[0] = i - 1;
    EXPECT_EQ(save(big), last);
    EXPECT_EQ(fetch(last), big);
}

} // namespace
