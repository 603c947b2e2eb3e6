// The timer list report: item order and restarts, the exact lines of a
// queue with known timers, and a tick device's lines.
#include "time_env.h"
#include <host/libalgo.h>
#include <host/seq_file.h>
#include <host/support.h>
#include <ovrel/clockchips.h>
#include <ovrel/cpumask.h>
#include <ovrel/percpu.h>
#include <ovrel/sprintf.h>
#include <ovrel/timer_list.h>
#include <string>
#include "../../../../kernel/time/tick-internal.h"

// Renders single items of the timer list report into strings and compares them with the expected
// text. An item is chosen by a CPU number and a pass: the first pass gives the header for CPU -1
// and then each CPU's timer queues, the second gives the broadcast device for CPU -1 and then each
// CPU's tick device. The tick layer's query functions are defined here and answer from static
// fakes, which a test fills before rendering and must clear afterwards, because they outlive it.
DECLARE_PER_CPU(hrtimer_cpu_context, hrtimer_contexts);

// The tick layer is not part of the host build: the report asks these.
static tick_device fake_tick_dev[NR_CPUS];
tick_device *tick_get_device(int cpu) { return &fake_tick_dev[cpu]; }
static tick_device fake_broadcast_dev;
static cpumask fake_broadcast_mask, fake_broadcast_oneshot_mask;
static clock_event_device *fake_wakeup_dev[NR_CPUS];
tick_device *tick_get_broadcast_device(void) { return &fake_broadcast_dev; }
const cpumask *tick_get_broadcast_mask(void) { return &fake_broadcast_mask; }
const cpumask *tick_get_broadcast_oneshot_mask(void) { return &fake_broadcast_oneshot_mask; }
clock_event_device *tick_get_wakeup_device(int cpu) { return fake_wakeup_dev[cpu]; }
// Fields not set here stay zero; the queue test relies on that for its ".idle_expires" line, and
// on 2 and 1000 + cpu for the other two.
void tick_sched_get_report(int cpu, tick_sched_report *out)
{
    *out = {};
    out->nohz_mode = 2;
    out->last_tick = 1000u + (u64)cpu;
}

namespace {

// The iterator is passed by value, so a test can name an item in braces, as in {cpu, second_pass,
// now}.
std::string show(timer_list_iter it)
{
    host_seq_file f;
    timer_list_show(f.file(), &it);
    return f.out;
}

// Expected lines go through scnprintf because %ps and %*pb are kernel extensions that the host's
// printf does not have. Text beyond 255 characters would be cut off.
template <typename... A> std::string fmt(const char *f, A... a)
{
    char buf[256];
    scnprintf(buf, sizeof(buf), f, a...);
    return buf;
}

// This callback and the four device callbacks below serve as addresses for the report to print.
enum hrtimer_restart never(hrtimer *) { return HRTIMER_NORESTART; }
int ev_next(u64, clock_event_device *) { return 0; }
int ev_shutdown(clock_event_device *) { return 0; }
int ev_oneshot(clock_event_device *) { return 0; }
void ev_handler(clock_event_device *) {}

// With 2 CPUs the walk has 2 * 2 + 2 = 6 items: CPUs -1, 0, 1 in the first pass, then -1, 0, 1
// again in the second.
TEST(TimerList, ItemOrderAndRestart)
{
    host_ktime_now = 5000;
    int n = (int)num_online_cpus();
    timer_list_iter it{};
    long long pos = 0;
    ASSERT_EQ(timer_list_start(&it, &pos), &it);
    EXPECT_EQ(it.now, 5000u);
    std::vector<std::pair<int, bool>> seen;
    // The iterator is advanced in place, so reading `it` gives the same item as p.
    for (timer_list_iter *p = &it; p; p = timer_list_next(p, &pos))
        seen.push_back({it.cpu, it.second_pass});
    timer_list_stop(&it);
    ASSERT_EQ((int)seen.size(), 2 * n + 2);
    for (int i = 0; i <= n; i++) {
        EXPECT_EQ(seen[i], std::make_pair(i - 1, false));
        EXPECT_EQ(seen[n + 1 + i], std::make_pair(i - 1, true));
    }
    // The position also moves on the step that returns null, so it ends one past the last item.
    EXPECT_EQ(pos, 2 * n + 2);

    // A later chunk restarts at its item and keeps the first read's time.
    host_ktime_now = 9000;
    // Starts at 1 because position 0 is where the walk above read the clock.
    for (long long k = 1; k < 2 * n + 2; k++) {
        long long p = k;
        ASSERT_EQ(timer_list_start(&it, &p), &it) << k;
        EXPECT_EQ(std::make_pair(it.cpu, it.second_pass), seen[k]);
        EXPECT_EQ(it.now, 5000u);
    }
    // A start one past the last item ends the sequence instead of wrapping to the header.
    long long end = 2 * n + 2;
    EXPECT_EQ(timer_list_start(&it, &end), nullptr);
}

TEST(TimerList, HeaderLines)
{
    EXPECT_EQ(show({-1, false, 123456789}),
              "Timer List Version: v0.9\nHRTIMER_MAX_CLOCK_BASES: 8\nnow at 123456789 nsecs\n\n");
}

TEST(TimerList, QueueTimersInExpiryOrder)
{
    timers_test_boot();
    int cpu = raw_smp_processor_id();
    hrtimer a, b;
    // Pinned mode keeps both timers on the current CPU, whose context is checked below and whose
    // item is rendered.
    hrtimer_init(&a, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED);
    hrtimer_init(&b, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED);
    a.function = b.function = never;
    // 2^50 ns is about 13 days, far enough ahead that both timers are still queued when they are
    // cancelled at the end.
    const ktime_t far = (ktime_t)1 << 50;
    // b is started first but expires 2000 ns after a, so listing a as #0 shows expiry order and
    // not start order. Its range of 0 makes both ends of its printed interval equal, while a's
    // range of 500 gives far to far + 500.
    hrtimer_start_range_ns(&b, far + 2000, 0, HRTIMER_MODE_ABS_PINNED);
    hrtimer_start_range_ns(&a, far, 500, HRTIMER_MODE_ABS_PINNED);
    hrtimer_cpu_context *ctx = per_cpu_ptr(&hrtimer_contexts, cpu);
    hrtimer_clock_queue *q = a.base;
    ASSERT_EQ(q->owner, ctx);
    // There are 8 clock bases, 0 to 7. The expected text ends with the heading of the following
    // base, so the queue must not be the last one.
    ASSERT_LT(q->index, 7u);

    const u64 now = 1000;
    std::string text = show({cpu, false, now});
    // The heading of the next clock comes right after timer #1, so the match also proves that the
    // queue lists no third timer.
    std::string want = fmt(" clock %u:\n", q->index) + fmt("  .base:       %p\n", (void *)q) +
                       fmt("  .index:      %u\n", q->index) +
                       fmt("  .resolution: %u nsecs\n", hrtimer_resolution) +
                       fmt("  .get_time:   %ps\n", (void *)q->get_time) +
                       fmt("  .offset:     %Lu nsecs\n", (unsigned long long)q->offset) + "active timers:\n" +
                       fmt(" #0: <%p>, %ps, S:01\n", (void *)&a, (void *)never) +
                       fmt(" # expires at %Lu-%Lu nsecs [in %Ld to %Ld nsecs]\n", (unsigned long long)far,
                           (unsigned long long)(far + 500), (long long)(far - now - q->offset),
                           (long long)(far + 500 - now - q->offset)) +
                       fmt(" #1: <%p>, %ps, S:01\n", (void *)&b, (void *)never) +
                       fmt(" # expires at %Lu-%Lu nsecs [in %Ld to %Ld nsecs]\n", (unsigned long long)(far + 2000),
                           (unsigned long long)(far + 2000), (long long)(far + 2000 - now - q->offset),
                           (long long)(far + 2000 - now - q->offset)) +
                       fmt(" clock %u:\n", q->index + 1);
    EXPECT_NE(text.find(want), std::string::npos) << text;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(fmt("cpu: %d\n clock 0:\n", cpu), 0), 0u) << text;
    for (const std::string &line : {fmt("  .%-15s: %Lu nsecs\n", "expires_next", (unsigned long long)ctx->expires_next),
                                   fmt("  .%-15s: %Lu\n", "nr_events", (unsigned long long)ctx->nr_events),
                                   std::string("  .nohz_mode      : 2\n"),
                                   fmt("  .last_tick      : %d nsecs\n", 1000 + cpu),
                                   std::string("  .idle_expires   : 0 nsecs\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The start works out as the text's size minus the expected length, so this compares the very
    // end of the item.
    EXPECT_EQ(text.substr(text.size() - 1 - fmt("jiffies: %Lu\n\n", (unsigned long long)jiffies).size() + 1),
              fmt("jiffies: %Lu\n\n", (unsigned long long)jiffies));
    // A result of 1 means the timer was still queued. Both must leave the queue before this
    // function returns, since they live on its stack.
    EXPECT_EQ(hrtimer_try_to_cancel(&a), 1);
    EXPECT_EQ(hrtimer_try_to_cancel(&b), 1);
}

TEST(TimerList, TickDeviceLines)
{
    clock_event_device dev{};
    dev.name = "fake-ev";
    dev.max_delta_ns = 9000;
    dev.min_delta_ns = 1000;
    dev.mult = 7;
    dev.shift = 3;
    dev.state = STATE_ONESHOT;
    // A negative time shows that the value is printed as signed.
    dev.next_event = -5;
    dev.retries = 2;
    dev.set_next_event = ev_next;
    dev.shutdown = ev_shutdown;
    dev.oneshot = ev_oneshot;
    dev.event_handler = ev_handler;
    fake_tick_dev[1] = {&dev, MODE_ONESHOT};
    std::string want = "Tick Device: mode:     1\nPer CPU device: 1\nClock Event Device: fake-ev\n"
                       " max_delta_ns:   9000\n min_delta_ns:   1000\n mult:           7\n shift:          3\n"
                       " mode:           3\n next_event:     -5 nsecs\n" +
                       fmt(" set_next_event: %ps\n", (void *)ev_next) + fmt(" shutdown:       %ps\n", (void *)ev_shutdown) +
                       fmt(" oneshot:        %ps\n", (void *)ev_oneshot) +
                       fmt(" event_handler:  %ps\n", (void *)ev_handler) +
                       "\n retries:        2\nWakeup Device: <NULL>\n\n";
    EXPECT_EQ(show({1, true, 0}), want);
    fake_tick_dev[1] = {};
    // Without a device the item ends at the <NULL> line, with no wake-up device line.
    EXPECT_EQ(show({1, true, 0}), "Tick Device: mode:     0\nPer CPU device: 1\nClock Event Device: <NULL>\n");

    // CPU -1 in the second pass is the broadcast item; its masks are printed even when there is no
    // broadcast device.
    std::string head = show({-1, true, 0});
    EXPECT_EQ(head.rfind("Tick Device: mode:     0\nBroadcast device\nClock Event Device: <NULL>\n"
                         "tick_broadcast_mask: ",
                         0),
              0u)
        << head;
    EXPECT_NE(head.find("\ntick_broadcast_oneshot_mask: "), std::string::npos);

    // A broadcast device, CPUs relying on it, and a CPU's wake-up device.
    clock_event_device bc{};
    bc.name = "fake-bc";
    fake_broadcast_dev = {&bc, MODE_PERIODIC};
    // The two masks are made different, CPU 1 against CPUs 0 and 1, so printing one in place of
    // the other would fail.
    cpumask_set_cpu(1, &fake_broadcast_mask);
    cpumask_set_cpu(0, &fake_broadcast_oneshot_mask);
    cpumask_set_cpu(1, &fake_broadcast_oneshot_mask);
    head = show({-1, true, 0});
    EXPECT_EQ(head.rfind("Tick Device: mode:     0\nBroadcast device\nClock Event Device: fake-bc\n", 0), 0u) << head;
    // %*pb takes the number of bits as its width argument, here nr_cpu_ids.
    EXPECT_NE(head.find(fmt("tick_broadcast_mask: %*pb\n", (int)nr_cpu_ids, cpumask_bits(&fake_broadcast_mask))),
              std::string::npos)
        << head;
    EXPECT_NE(head.find(fmt("tick_broadcast_oneshot_mask: %*pb\n", (int)nr_cpu_ids,
                            cpumask_bits(&fake_broadcast_oneshot_mask))),
              std::string::npos)
        << head;
    clock_event_device wake{};
    wake.name = "fake-wake";
    fake_wakeup_dev[1] = &wake;
    fake_tick_dev[1] = {&dev, MODE_ONESHOT};
    EXPECT_NE(show({1, true, 0}).find("Wakeup Device: fake-wake\n"), std::string::npos);
    // The fakes point at devices on this function's stack, so they are cleared before it returns.
    fake_tick_dev[1] = {};
    fake_wakeup_dev[1] = nullptr;
    fake_broadcast_dev = {};
    cpumask_clear(&fake_broadcast_mask);
    cpumask_clear(&fake_broadcast_oneshot_mask);
}

} // namespace
