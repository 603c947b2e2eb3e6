// Host tests of asynchronous calls: cookie order, waiting by cookie and by
// domain, the fall-back to a synchronous call, and current_is_async.
#include <ovrel/async.h>
#include <ovrel/device.h>
#include <host/support.h>
#include <atomic>
#include <thread>
#include <vector>

void host_flush_workqueue();

namespace {

// The host worker thread runs as CPU 0; the test runs as another CPU so
// that the two never share the per-CPU queue nodes of a contended spinlock.
class AsyncTest : public ::testing::Test {
  protected:
    void SetUp() override { host_set_cpu(1); }
    void TearDown() override { host_set_cpu(0); }
};

// A call that records its cookie and, when asked, holds its worker until
// released.
struct gate {
    std::atomic<bool> open{true};
    std::atomic<int> runs{0};
    std::atomic<bool> saw_async{false};
    async_cookie_t cookie = 0;
    static void fn(void *data, async_cookie_t cookie)
    {
        auto *g = static_cast<gate *>(data);
        g->cookie = cookie;
        g->saw_async = current_is_async();
        while (!g->open.load())
            std::this_thread::yield();
        g->runs++;
    }
};

TEST_F(AsyncTest, NothingPendingReturnsAtOnce)
{
    host_flush_workqueue();
    async_synchronize_full();
    async_synchronize_cookie(ASYNC_COOKIE_MAX);
    EXPECT_FALSE(current_is_async());
}

TEST_F(AsyncTest, CookiesAscendAndWaitStopsAtTheCookie)
{
    gate a, b, c;
    c.open = false;
    async_cookie_t ca = async_schedule_node(gate::fn, &a, -1);
    async_cookie_t cb = async_schedule_node(gate::fn, &b, -1);
    async_cookie_t cc = async_schedule_node(gate::fn, &c, -1);
    EXPECT_EQ(cb, ca + 1);
    EXPECT_EQ(cc, ca + 2);
    // everything before the third call: the third still holds its worker
    async_synchronize_cookie(cc);
    EXPECT_EQ(a.runs.load(), 1);
    EXPECT_EQ(b.runs.load(), 1);
    EXPECT_EQ(c.runs.load(), 0);
    EXPECT_EQ(a.cookie, ca);
    EXPECT_TRUE(a.saw_async.load());
    c.open = true;
    async_synchronize_full();
    EXPECT_EQ(c.runs.load(), 1);
    EXPECT_EQ(c.cookie, cc);
}

TEST_F(AsyncTest, ExclusiveDomainIsNotWaitedForGlobally)
{
    static ASYNC_DOMAIN_EXCLUSIVE(own);
    gate held;
    held.open = false;
    (void)async_schedule_node_domain(gate::fn, &held, -1, &own);
    async_synchronize_full(); // does not wait for the held call
    EXPECT_EQ(held.runs.load(), 0);
    held.open = true;
    async_synchronize_full_domain(&own);
    EXPECT_EQ(held.runs.load(), 1);
    host_flush_workqueue();
}

TEST_F(AsyncTest, BeyondTheOutstandingLimitCallsRunInTheCaller)
{
    gate held;
    held.open = false;
    (void)async_schedule_node(gate::fn, &held, -1);
    std::vector<gate> many(32768);
    for (auto &g : many)
        (void)async_schedule_node(gate::fn, &g, -1);
    // 32769 outstanding: the next call runs here and still takes a fresh cookie
    gate now;
    async_cookie_t c = async_schedule_node(gate::fn, &now, -1);
    EXPECT_EQ(now.runs.load(), 1);
    EXPECT_FALSE(now.saw_async.load());
    EXPECT_EQ(now.cookie, c);
    device dev{};
    dev.numa_node = -1;
    static std::atomic<int> dev_runs{0};
    auto dev_fn = [](void *data, async_cookie_t) { dev_runs++; };
    EXPECT_FALSE(async_schedule_dev_nocall(dev_fn, &dev));
    held.open = true;
    // let the worker drain the 32769 calls without this thread spinning on
    // the async lock all the while; the wait below then finds them done
    host_flush_workqueue();
    async_synchronize_full();
    EXPECT_EQ(many.back().runs.load(), 1);
    EXPECT_EQ(c, many.back().cookie + 1);
    EXPECT_EQ(dev_runs.load(), 0);
    // with room again the device call is queued and run
    EXPECT_TRUE(async_schedule_dev_nocall(dev_fn, &dev));
    async_synchronize_full();
    EXPECT_EQ(dev_runs.load(), 1);
}

} // namespace
