// Host tests of notifier chains: priority order, stop results, robust walks.
#include <ovrel/notifier.h>
#include <ovrel/errno.h>
#include <host/support.h>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Runs atomic, blocking, raw and sleepable notifier chains and checks which callbacks ran, in what
// order and with what result. A probe wraps a block with an id, a preset result and a pointer to
// the test's log. The chain passes back the block's address, which is also the probe's as long as
// the block stays the first member. The log is cleared between walks so that each comparison sees
// one walk.
struct probe {
    notifier_block nb{};
    int id;
    int result;
    std::vector<std::pair<int, unsigned long>> *log;
    static int call(notifier_block *nb, unsigned long action, void *data)
    {
        auto *p = reinterpret_cast<probe *>(nb);
        p->log->push_back({p->id, action});
        return p->result;
    }
    probe(int id_, int prio, std::vector<std::pair<int, unsigned long>> *l, int res = NOTIFY_OK)
        : id(id_), result(res), log(l)
    {
        nb.notifier_call = call;
        nb.priority = prio;
    }
};

using calls = std::vector<std::pair<int, unsigned long>>;

TEST(Notifier, PriorityOrderAndStop)
{
    calls log;
    ATOMIC_NOTIFIER_HEAD(chain);
    EXPECT_TRUE(atomic_notifier_call_chain_is_empty(&chain));
    EXPECT_EQ(atomic_notifier_call_chain(&chain, 1, nullptr), NOTIFY_DONE);
    // a and c share priority 10 and keep their registration order, b with 0 comes last: 1, 3, 2.
    probe a(1, 10, &log), b(2, 0, &log), c(3, 10, &log);
    for (probe *p : {&a, &b, &c})
        ASSERT_EQ(atomic_notifier_chain_register(&chain, &p->nb), 0);
    EXPECT_EQ(atomic_notifier_call_chain(&chain, 7, nullptr), NOTIFY_OK);
    EXPECT_EQ(log, (calls{{1, 7}, {3, 7}, {2, 7}}));

    // a stop result ends the walk and is returned
    log.clear();
    // The result is read at call time, so a registered probe can change its answer without being
    // registered again.
    c.result = NOTIFY_STOP;
    EXPECT_EQ(atomic_notifier_call_chain(&chain, 8, nullptr), NOTIFY_STOP);
    EXPECT_EQ(log, (calls{{1, 8}, {3, 8}}));

    // a unique-priority registration may not share a priority
    probe d(4, 10, &log);
    EXPECT_EQ(atomic_notifier_chain_register_unique_prio(&chain, &d.nb), -EBUSY);
    // registering twice warns
    int w = host_warnings();
    EXPECT_EQ(atomic_notifier_chain_register(&chain, &a.nb), -EEXIST);
    EXPECT_EQ(host_warnings(), w + 1);

    EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &c.nb), 0);
    EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &c.nb), -ENOENT);
    log.clear();
    atomic_notifier_call_chain(&chain, 9, nullptr);
    // d is absent too: its refused registration left nothing in the chain.
    EXPECT_EQ(log, (calls{{1, 9}, {2, 9}}));
    host_log_take();
}

TEST(Notifier, RobustWalkUndoesAcceptedCallbacks)
{
    calls log;
    BLOCKING_NOTIFIER_HEAD(chain);
    probe a(1, 30, &log), b(2, 20, &log), c(3, 10, &log, NOTIFY_BAD), d(4, 0, &log);
    for (probe *p : {&a, &b, &c, &d})
        ASSERT_EQ(blocking_notifier_chain_register(&chain, &p->nb), 0);
    EXPECT_EQ(blocking_notifier_call_chain_robust(&chain, 1, 2, nullptr), NOTIFY_BAD);
    // c refuses action 1, so a and b, which had accepted it, get action 2; c itself gets no undo
    // and d is not reached.
    EXPECT_EQ(log, (calls{{1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}}));

    RAW_NOTIFIER_HEAD(raw);
    log.clear();
    // c is still linked in the blocking chain, so this cuts off d there; that chain must not be
    // walked from here on.
    c.nb.next = nullptr;
    ASSERT_EQ(raw_notifier_chain_register(&raw, &c.nb), 0);
    EXPECT_EQ(raw_notifier_call_chain_robust(&raw, 5, 6, nullptr), NOTIFY_BAD);
    EXPECT_EQ(log, (calls{{3, 5}})); // nothing to undo
}

TEST(Notifier, ErrnoEncoding)
{
    EXPECT_EQ(notifier_to_errno(notifier_from_errno(-EBUSY)), -EBUSY);
    EXPECT_EQ(notifier_to_errno(notifier_from_errno(0)), 0);
    // An encoded error carries the stop bit, so a callback returning it also ends the walk.
    EXPECT_TRUE(notifier_from_errno(-EINVAL) & NOTIFY_STOP_MASK);
}

} // namespace

namespace {

TEST(Notifier, SleepableChainOrderAndErrors)
{
    calls log;
    srcu_notifier_head chain;
    srcu_init_notifier_head(&chain);
    EXPECT_EQ(srcu_notifier_call_chain(&chain, 1, nullptr), NOTIFY_DONE);
    probe a(1, 10, &log), b(2, 0, &log), c(3, 10, &log, NOTIFY_STOP);
    for (probe *p : {&a, &b, &c})
        ASSERT_EQ(srcu_notifier_chain_register(&chain, &p->nb), 0);
    EXPECT_EQ(srcu_notifier_call_chain(&chain, 4, nullptr), NOTIFY_STOP);
    EXPECT_EQ(log, (calls{{1, 4}, {3, 4}}));
    int w = host_warnings();
    EXPECT_EQ(srcu_notifier_chain_register(&chain, &b.nb), -EEXIST);
    EXPECT_EQ(host_warnings(), w + 1);
    EXPECT_EQ(srcu_notifier_chain_unregister(&chain, &c.nb), 0);
    EXPECT_EQ(srcu_notifier_chain_unregister(&chain, &c.nb), -ENOENT);
    log.clear();
    // With c gone the walk reaches b, whose NOTIFY_OK is returned.
    EXPECT_EQ(srcu_notifier_call_chain(&chain, 5, nullptr), NOTIFY_OK);
    EXPECT_EQ(log, (calls{{1, 5}, {2, 5}}));
    host_log_take();
}

// Unregistration returns only after a walker that is inside the block's
// callback has left it, so the block may be freed at once.
std::atomic<bool> slow_entered, slow_done;
// Stays in the callback for 50 ms between the two flags, which gives unregistration time to start
// while the walker is inside.
int slow_call(notifier_block *nb, unsigned long action, void *data)
{
    slow_entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    slow_done = true;
    return NOTIFY_OK;
}

TEST(Notifier, SleepableChainUnregisterWaitsForWalkers)
{
    srcu_notifier_head chain;
    srcu_init_notifier_head(&chain);
    notifier_block nb{};
    nb.notifier_call = slow_call;
    ASSERT_EQ(srcu_notifier_chain_register(&chain, &nb), 0);
    slow_entered = slow_done = false;
    std::thread walker([&] { srcu_notifier_call_chain(&chain, 1, nullptr); });
    // Unregistering before the callback is entered would not test the wait.
    while (!slow_entered)
        std::this_thread::yield();
    EXPECT_EQ(srcu_notifier_chain_unregister(&chain, &nb), 0);
    // Checked before the join, since after it the flag would be set even without any waiting.
    EXPECT_TRUE(slow_done);
    walker.join();
}

} // namespace
