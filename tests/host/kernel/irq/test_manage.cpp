// Requesting, sharing, enabling and freeing over the fake controller, and
// the flow handlers' chip sequences.
#include <gtest/gtest.h>
#include <host/support.h>
#include <ovrel/irqflags.h>
#include <ovrel/preempt.h>
#include "irq_fake.h"

// Checks the request, enable, disable and free calls against a fake controller whose fake_log
// records chip operations, so a test can compare the exact sequence a flow handler issues. Tests
// typically map a line with line(), request it and deliver interrupts with fire(); handled and
// thread_runs count what reached the handlers. Handler threads do not run by themselves here:
// run_thread() performs one wake-up by hand. Actions are freed before their line is disposed, and
// lines are disposed before TearDown() removes the domain.
static int handled;
static irqreturn_t h_handled(int irq, void *dev) { handled++; return IRQ_HANDLED; }
static irqreturn_t h_none(int irq, void *dev) { return IRQ_NONE; }
static irqreturn_t h_thread(int irq, void *dev) { return IRQ_HANDLED; }

// Runs the line's flow handler as the root handler would.
static void fire(unsigned int irq)
{
    unsigned long flags;
    local_irq_save(flags);
    // Marks hard-interrupt context while the flow handler runs. Without it a line with
    // IDS_ENFORCE_IRQCTX would refuse the call with -1. Both steps are undone in reverse order.
    __preempt_count_add(HARDIRQ_OFFSET);
    EXPECT_EQ(generic_handle_irq(irq), 0);
    __preempt_count_sub(HARDIRQ_OFFSET);
    local_irq_restore(flags);
}

// Gives each test its own fasteoi domain, an empty log and a zero count. A test may replace dom,
// but it must point to a live domain when TearDown() runs.
class IrqManage : public ::testing::Test {
protected:
    irq_domain *dom = nullptr;
    void SetUp() override
    {
        early_irq_init();
        dom = fake_domain_create(handle_fasteoi_irq);
        ASSERT_NE(dom, nullptr);
        // The log outlives a test, so old entries and a forced set_type result would otherwise
        // carry over into the next one.
        fake_log.clear();
        fake_log.set_type_result = 0;
        handled = 0;
        host_log_take();
    }
    void TearDown() override { irq_domain_remove(dom); }
    // Returns a value, so it can't use ASSERT_NE, which needs a void function; a failed mapping is
    // reported and 0 goes back to the caller. The caller disposes the mapping.
    unsigned int line(unsigned long hw)
    {
        unsigned int irq = irq_create_mapping(dom, hw);
        EXPECT_NE(irq, 0u);
        return irq;
    }
};

TEST_F(IrqManage, RequestChecks)
{
    unsigned int irq = line(3);
    int cookie;
    // Every row is refused and installs nothing, so the rows can share a line and a cookie without
    // any free_irq() in between.
    struct { unsigned int irq; irq_handler_t h, t; unsigned long flags; void *dev; int want; } cases[] = {
        {IRQ_NOTCONNECTED, h_handled, nullptr, 0, &cookie, -107},
        {irq, h_handled, nullptr, REQ_SHARED, nullptr, -22},                       // shared without cookie
        {irq, h_handled, nullptr, REQ_SHARED | REQ_NO_AUTOEN, &cookie, -22},
        {irq, h_handled, nullptr, REQ_COND_SUSPEND, &cookie, -22},                 // cond suspend, not shared
        {irq, h_handled, nullptr, REQ_SHARED | REQ_NO_SUSPEND | REQ_COND_SUSPEND, &cookie, -22},
        {irq, nullptr, nullptr, 0, &cookie, -22},                                   // no handler at all
        {4000, h_handled, nullptr, 0, &cookie, -22},                                // no descriptor
        {irq, nullptr, h_thread, 0, &cookie, -22},                                  // threaded without ONESHOT
    };
    for (auto &c : cases)
        EXPECT_EQ(request_threaded_irq(c.irq, c.h, c.t, c.flags, "t", c.dev), c.want) << c.irq << " " << c.flags;
    // Comes from the last row. With neither a primary handler nor REQ_ONESHOT, nothing would keep
    // a level-triggered line masked until its thread has run.
    EXPECT_NE(host_log_take().find("genirq: Threaded irq requested with handler=NULL and !ONESHOT for t"),
              std::string::npos);
    // a line nobody set up (placeholder chip) is refused with -38
    int raw = irq_alloc_descs(-1, 1, 1, 0);
    // Lifts the bar on requests, so that the missing chip is what refuses the line.
    irq_clear_status_flags(raw, IRQ_NOREQUEST);
    EXPECT_EQ(request_irq(raw, h_handled, 0, "raw", &cookie), -38);
    irq_free_desc(raw);
    irq_dispose_mapping(irq);
}

TEST_F(IrqManage, SharingRulesAndFlagMismatch)
{
    unsigned int irq = line(4);
    int a, b, c, d;
    ASSERT_EQ(request_irq(irq, h_handled, REQ_SHARED | IRQ_TYPE_LEVEL_HIGH, "first", &a), 0);
    EXPECT_TRUE(irq_get_irq_data(irq)->common->state & IDS_LEVEL);
    EXPECT_EQ(fake_log.count("set_type"), 1);
    // Names no trigger, which is accepted on a line that already has one.
    EXPECT_EQ(request_irq(irq, h_handled, REQ_SHARED, "second", &b), 0);
    // The answer depends on the flags passed in: a shared request could join the present actions,
    // an exclusive one could not.
    EXPECT_EQ(can_request_irq(irq, REQ_SHARED), 1);
    EXPECT_EQ(can_request_irq(irq, 0), 0);
    host_log_take();
    // differs only in ONESHOT: busy, with the mismatch message
    EXPECT_EQ(request_threaded_irq(irq, h_handled, h_thread, REQ_SHARED | REQ_ONESHOT, "third", &c), -16);
    std::string log = host_log_take();
    // The first request's REQ_SHARED and level-high type make 0x84. The third gave no trigger, yet
    // shows 0x84 as well, because it took over the line's type; the remaining 0x2000 is
    // REQ_ONESHOT.
    EXPECT_NE(log.find("genirq: Flags mismatch irq " + std::to_string(irq) + ". 00002084 (third) vs. 00000084 (first)"),
              std::string::npos)
        << log;
    // the same with PROBE_SHARED: busy and silent
    EXPECT_EQ(request_irq(irq, h_handled, REQ_SHARED | REQ_PROBE_SHARED | IRQ_TYPE_EDGE_RISING, "p", &d), -16);
    EXPECT_EQ(host_log_take().find("Flags mismatch"), std::string::npos);
    // not shared by the first: busy
    unsigned int irq2 = line(5);
    // A cookie has to be unique only within its line, so &a can serve here as well.
    ASSERT_EQ(request_irq(irq2, h_handled, 0, "solo", &a), 0);
    EXPECT_EQ(request_irq(irq2, h_handled, REQ_SHARED, "x", &b), -16);

    fire(irq);
    // One interrupt runs both actions on the shared line.
    EXPECT_EQ(handled, 2);
    // The returned name shows which action the cookie selected.
    EXPECT_STREQ((const char *)free_irq(irq, &b), "second");
    // an unknown cookie: warning, nothing changes
    int warns = host_warnings();
    EXPECT_EQ(free_irq(irq, &c), nullptr);
    EXPECT_EQ(host_warnings(), warns + 1);
    EXPECT_NE(host_log_take().find("Trying to free already-free IRQ " + std::to_string(irq)), std::string::npos);
    EXPECT_TRUE(irq_has_action(irq));
    EXPECT_STREQ((const char *)free_irq(irq, &a), "first");
    EXPECT_FALSE(irq_has_action(irq));
    // Removing the last action also shuts the line down.
    EXPECT_FALSE(irqd_is_started(irq_get_irq_data(irq)));
    free_irq(irq2, &a);
    irq_dispose_mapping(irq);
    irq_dispose_mapping(irq2);
}

TEST_F(IrqManage, OneshotBitsRunOut)
{
    unsigned int irq = line(6);
    static int cookies[65];
    // Each oneshot action needs a bit of its own in thread_mask, an unsigned long of 64 bits. The
    // first action gets bit 0, 64 requests use up the mask, and the 65th is turned away with -16.
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(request_threaded_irq(irq, nullptr, h_thread, REQ_SHARED | REQ_ONESHOT, "o", &cookies[i]), 0) << i;
    EXPECT_EQ(irq_to_desc(irq)->action->thread_mask, 1UL);
    EXPECT_EQ(request_threaded_irq(irq, nullptr, h_thread, REQ_SHARED | REQ_ONESHOT, "o", &cookies[64]), -16);
    for (int i = 0; i < 64; i++)
        free_irq(irq, &cookies[i]);
    irq_dispose_mapping(irq);
}

TEST_F(IrqManage, DisableEnableNestingAndUnbalancedEnable)
{
    unsigned int irq = line(7);
    int a;
    ASSERT_EQ(request_irq(irq, h_handled, 0, "n", &a), 0);
    irq_desc *desc = irq_to_desc(irq);
    EXPECT_EQ(desc->depth, 0u);
    // Two disables take depth from 0 to 2 and the first enable brings it to 1, so the line stays
    // off. Only the enable that reaches 0 switches it on.
    disable_irq(irq);
    disable_irq(irq);
    enable_irq(irq);
    EXPECT_EQ(desc->depth, 1u);
    EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
    enable_irq(irq);
    EXPECT_EQ(desc->depth, 0u);
    EXPECT_FALSE(irqd_irq_disabled(&desc->irq_data));
    int warns = host_warnings();
    host_log_take();
    // Depth is already 0, so this call must warn and leave the unsigned counter alone; counting
    // down would wrap it.
    enable_irq(irq);
    EXPECT_EQ(host_warnings(), warns + 1);
    EXPECT_NE(host_log_take().find("Unbalanced enable for IRQ " + std::to_string(irq)), std::string::npos);
    EXPECT_EQ(desc->depth, 0u);
    free_irq(irq, &a);
    irq_dispose_mapping(irq);
}

TEST_F(IrqManage, LazyDisableAndEdgeReplay)
{
    // hwirq 40 uses the chip without irq_disable, with the edge flow
    irq_domain_remove(dom);
    // TearDown() removes whatever dom points to, so the replacement needs no clean-up here.
    dom = fake_domain_create(handle_edge_irq);
    unsigned int irq = line(40);
    int a;
    ASSERT_EQ(request_irq(irq, h_handled, IRQ_TYPE_EDGE_RISING, "e", &a), 0);
    fake_log.clear();
    disable_irq_nosync(irq);
    // lazy: nothing reached the chip
    EXPECT_EQ(fake_log.count("mask"), 0);
    fire(irq);
    // the edge found the line disabled: masked, acked, pending, not handled
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(fake_log.count("mask"), 1);
    EXPECT_EQ(fake_log.count("ack"), 1);
    EXPECT_TRUE(irq_to_desc(irq)->internal_state & IRQS_PENDING);
    // Cleared so that the counts below belong to enable_irq() alone.
    fake_log.clear();
    enable_irq(irq);
    // enabling unmasks and replays the edge through the chip
    EXPECT_EQ(fake_log.count("unmask"), 1);
    EXPECT_EQ(fake_log.count("retrigger"), 1);
    // The retrigger by itself runs no handler. The flag marks the replay as under way until the
    // fire() below delivers the edge, which brings handled to 1 and clears both flags.
    EXPECT_TRUE(irq_to_desc(irq)->internal_state & IRQS_REPLAY);
    fire(irq);
    EXPECT_EQ(handled, 1);
    EXPECT_FALSE(irq_to_desc(irq)->internal_state & (IRQS_REPLAY | IRQS_PENDING));
    free_irq(irq, &a);
    irq_dispose_mapping(irq);

    // with IRQ_UNLAZY the line is masked at once
    irq = line(41);
    irq_set_status_flags(irq, IRQ_UNLAZY);
    ASSERT_EQ(request_irq(irq, h_handled, IRQ_TYPE_EDGE_RISING, "u", &a), 0);
    fake_log.clear();
    disable_irq_nosync(irq);
    // The same call left hwirq 40 unmasked until an edge came in; here the mask is logged without
    // any interrupt.
    EXPECT_EQ(fake_log.count("mask"), 1);
    free_irq(irq, &a);
    irq_dispose_mapping(irq);
}

TEST_F(IrqManage, FasteoiSequences)
{
    unsigned int irq = line(8);
    int a;
    ASSERT_EQ(request_irq(irq, h_handled, IRQ_TYPE_LEVEL_HIGH, "f", &a), 0);
    fake_log.clear();
    fire(irq);
    // A line without REQ_ONESHOT isn't masked around its handler; the eoi is the only chip call.
    EXPECT_EQ(fake_log.ops, std::vector<std::string>({"eoi"}));
    EXPECT_EQ(kstat_irqs_usr(irq), 1u);
    // disabled (the chip has irq_disable): no handler, still the end of interrupt
    disable_irq_nosync(irq);
    fake_log.clear();
    fire(irq);
    // Still 1 from the first interrupt; the second is only remembered as pending.
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(fake_log.ops, std::vector<std::string>({"eoi"}));
    EXPECT_TRUE(irq_to_desc(irq)->internal_state & IRQS_PENDING);
    enable_irq(irq);
    free_irq(irq, &a);

    // oneshot: a primary handler that handled it unmasks at once
    ASSERT_EQ(request_threaded_irq(irq, h_handled, h_thread, REQ_ONESHOT, "o", &a), 0);
    fake_log.clear();
    fire(irq);
    // The mask is due to REQ_ONESHOT. h_handled returns IRQ_HANDLED and doesn't wake the thread,
    // so no thread bit is outstanding and the line can be unmasked right after the eoi.
    EXPECT_EQ(fake_log.ops, std::vector<std::string>({"mask", "eoi", "unmask"}));
    free_irq(irq, &a);
    // one that woke its thread stays masked
    ASSERT_EQ(request_threaded_irq(irq, nullptr, h_thread, REQ_ONESHOT, "o", &a), 0);
    fake_log.clear();
    fire(irq);
    EXPECT_EQ(fake_log.ops, std::vector<std::string>({"mask", "eoi"}));
    // Bit 0 belongs to the only action, whose thread has not run yet. The line has to stay masked
    // while this bit is set.
    EXPECT_EQ(irq_to_desc(irq)->threads_oneshot, 1UL);
    free_irq(irq, &a);
    irq_dispose_mapping(irq);
}

TEST_F(IrqManage, TriggerFailureAndEnforcedContext)
{
    unsigned int irq = line(9);
    int a;
    // Makes the fake's set_type fail; the request has to return that same error and leave no
    // action behind.
    fake_log.set_type_result = -22;
    EXPECT_EQ(request_irq(irq, h_handled, IRQ_TYPE_EDGE_FALLING, "t", &a), -22);
    EXPECT_NE(host_log_take().find("genirq: Setting trigger mode 2 for irq " + std::to_string(irq) + " failed"),
              std::string::npos);
    EXPECT_FALSE(irq_has_action(irq));
    fake_log.set_type_result = 0;
    ASSERT_EQ(request_irq(irq, h_handled, 0, "t", &a), 0);
    // a line that must run in hard-interrupt context refuses task context
    irqd_set(irq_get_irq_data(irq), IDS_ENFORCE_IRQCTX);
    // Called directly, not through fire(), so no hard-interrupt count is set and the handler must
    // not run.
    EXPECT_EQ(generic_handle_irq(irq), -1);
    EXPECT_EQ(handled, 0);
    free_irq(irq, &a);
    irq_dispose_mapping(irq);
}

TEST_F(IrqManage, PerCpuDevidLines)
{
    int irq = irq_alloc_descs(-1, 1, 1, 0);
    ASSERT_GT(irq, 0);
    // From here on the line accepts only request_percpu_irq(), and that in turn insists on a
    // per-CPU cookie. The first two requests below each break one of these rules.
    irq_set_percpu_devid(irq);
    irq_set_chip_and_handler(irq, &fake_chip, handle_percpu_devid_irq);
    irq_clear_status_flags(irq, IRQ_NOREQUEST);
    static int *pcpu;
    pcpu = (int *)__alloc_percpu(sizeof(int), alignof(int));
    EXPECT_EQ(request_irq(irq, h_handled, 0, "x", pcpu), -22);
    EXPECT_EQ(request_percpu_irq(irq, h_handled, "pcpu", nullptr), -22);
    ASSERT_EQ(request_percpu_irq(irq, h_handled, "pcpu", pcpu), 0);
    EXPECT_EQ(request_percpu_irq(irq, h_handled, "again", pcpu), -16);
    // The request doesn't switch a per-CPU line on; each CPU enables it for itself. Type 0 leaves
    // the trigger unchanged.
    enable_percpu_irq(irq, 0);
    EXPECT_TRUE(irq_percpu_is_enabled(irq));
    fake_log.clear();
    fire(irq);
    EXPECT_EQ(handled, 1);
    // The ack comes before the handler and the eoi after it.
    EXPECT_EQ(fake_log.ops, std::vector<std::string>({"ack", "eoi"}));
    EXPECT_EQ(kstat_irqs_usr(irq), 1u);
    // still enabled on this CPU: not freed
    free_percpu_irq(irq, pcpu);
    EXPECT_NE(host_log_take().find("percpu IRQ " + std::to_string(irq) + " still enabled on CPU0!"),
              std::string::npos);
    EXPECT_TRUE(irq_has_action(irq));
    // Has to come before the free, which the attempt above was denied for lack of it.
    disable_percpu_irq(irq);
    free_percpu_irq(irq, pcpu);
    EXPECT_FALSE(irq_has_action(irq));
    // without an action a firing line is disabled here and reported once
    enable_percpu_irq(irq, 0);
    fire(irq);
    fire(irq);
    std::string log = host_log_take();
    size_t first = log.find("Spurious and unmasked percpu IRQ" + std::to_string(irq) + " on CPU0");
    EXPECT_NE(first, std::string::npos);
    // Searching from just behind the first match shows that the second fire() added no further
    // report.
    EXPECT_EQ(log.find("Spurious", first + 1), std::string::npos);
    EXPECT_FALSE(irq_percpu_is_enabled(irq));
    free_percpu(pcpu);
    irq_free_desc(irq);
}

TEST_F(IrqManage, WakeDepth)
{
    unsigned int irq = line(10);
    // the fake chip has no set-wake operation and no skip flag: -6
    EXPECT_EQ(irq_set_irq_wake(irq, 1), -6);
    // The failed call must not leave its count behind, or the line would pass for a wake-up
    // source.
    EXPECT_EQ(irq_to_desc(irq)->wake_depth, 0u);
    int warns = host_warnings();
    // Wake depth is 0, so this is an unbalanced switch-off: it warns, yet returns 0.
    EXPECT_EQ(irq_set_irq_wake(irq, 0), 0);
    EXPECT_EQ(host_warnings(), warns + 1);
    irq_dispose_mapping(irq);
}

// Declared here for run_thread(), which calls the core's per-wake-up step directly.
void irq_thread_step(irq_desc *desc, irqaction *action);
int irq_setup_forced_threading(irqaction *action);
extern bool force_irqthreads;

static int thread_runs;
static irqreturn_t h_thread_count(int irq, void *dev) { thread_runs++; return IRQ_HANDLED; }

// What a handler thread does per wake-up: take the run request, then step.
static bool run_thread(irqaction *a)
{
    // Tests and clears the request in one atomic step, so a wake-up arriving in between isn't
    // lost. With no request pending the thread is not stepped and the result is false.
    if (!(__atomic_fetch_and(&a->thread_flags, ~(1UL << IRQTF_RUNTHREAD), __ATOMIC_SEQ_CST) & (1UL << IRQTF_RUNTHREAD)))
        return false;
    irq_thread_step(irq_to_desc(a->irq), a);
    return true;
}

TEST_F(IrqManage, OneshotThreadsUnmaskWhenAllDone)
{
    unsigned int irq = line(12);
    int a, b;
    thread_runs = 0;
    ASSERT_EQ(request_threaded_irq(irq, nullptr, h_thread_count, REQ_SHARED | REQ_ONESHOT | IRQ_TYPE_LEVEL_HIGH, "a", &a), 0);
    ASSERT_EQ(request_threaded_irq(irq, nullptr, h_thread_count, REQ_SHARED | REQ_ONESHOT, "b", &b), 0);
    irq_desc *desc = irq_to_desc(irq);
    irqaction *first = desc->action, *second = first->next;
    EXPECT_EQ(first->thread_mask, 1UL);
    EXPECT_EQ(second->thread_mask, 2UL);
    fake_log.clear();
    fire(irq);
    // 1 | 2 = 3: both threads owe a run. The line may be unmasked only once this mask is back at
    // 0.
    EXPECT_EQ(desc->threads_oneshot, 3UL);
    EXPECT_EQ(atomic_read(&desc->threads_active), 2);
    EXPECT_TRUE(run_thread(first));
    EXPECT_TRUE(irqd_irq_masked(&desc->irq_data)) << "the second thread has not run";
    // the first thread is woken again before the second finishes
    __atomic_fetch_or(&first->thread_flags, 1UL << IRQTF_RUNTHREAD, __ATOMIC_SEQ_CST);
    // With the run request above, this imitates a wake-up: run flag, mask bit and active count
    // must be raised together, as the step takes back the bit and the count. The mask goes 3, 2
    // after the first run, 3 again here, 1 after the second thread, and 0 after the last run,
    // which unmasks.
    desc->threads_oneshot |= 1;
    atomic_inc(&desc->threads_active);
    EXPECT_TRUE(run_thread(second));
    EXPECT_TRUE(irqd_irq_masked(&desc->irq_data));
    EXPECT_TRUE(run_thread(first));
    EXPECT_FALSE(irqd_irq_masked(&desc->irq_data));
    EXPECT_EQ(fake_log.count("unmask"), 1);
    // The first thread ran twice and the second once.
    EXPECT_EQ(thread_runs, 3);
    EXPECT_EQ(atomic_read(&desc->threads_handled), 3);
    EXPECT_EQ(atomic_read(&desc->threads_active), 0);
    // Returns at once because no thread is active; a leftover count would keep it waiting.
    synchronize_irq(irq);
    free_irq(irq, &a);
    free_irq(irq, &b);
    irq_dispose_mapping(irq);
}

TEST_F(IrqManage, ForcedThreading)
{
    force_irqthreads = true;
    unsigned int irq = line(14);
    int a, b;
    ASSERT_EQ(request_threaded_irq(irq, h_handled, h_thread, 0, "both", &a), 0);
    irqaction *act = irq_to_desc(irq)->action;
    // The driver's primary handler has moved into the thread, and its own thread function into a
    // secondary action with a second thread. REQ_ONESHOT is added so the line stays masked until
    // the threaded part is done.
    EXPECT_EQ(act->handler, irq_default_primary_handler);
    EXPECT_EQ(act->thread_fn, h_handled);
    EXPECT_TRUE(act->flags & REQ_ONESHOT);
    ASSERT_NE(act->secondary, nullptr);
    EXPECT_EQ(act->secondary->thread_fn, h_thread);
    // two threads, the secondary's named with "-s-"
    ASSERT_GE(fake_thread_names.size(), 2u);
    // Names are listed in creation order, so the last two entries are the main thread's and then
    // the secondary's.
    EXPECT_EQ(fake_thread_names.end()[-2], "irq/" + std::to_string(irq) + "-both");
    EXPECT_EQ(fake_thread_names.end()[-1], "irq/" + std::to_string(irq) + "-s-both");
    EXPECT_TRUE(test_bit(IRQTF_READY, &act->thread_flags));
    EXPECT_TRUE(test_bit(IRQTF_READY, &act->secondary->thread_flags));
    free_irq(irq, &a);
    // a request that must not be threaded stays in hard-interrupt context
    ASSERT_EQ(request_irq(irq, h_handled, REQ_NO_THREAD, "hard", &b), 0);
    EXPECT_EQ(irq_to_desc(irq)->action->handler, h_handled);
    free_irq(irq, &b);
    // The switch is global; left on, it would thread the requests of later tests too.
    force_irqthreads = false;
    irq_dispose_mapping(irq);
}

// A threaded request gets its thread, ready before the request returns; a
// failed request and free_irq stop it; a plain request gets none.
TEST_F(IrqManage, HandlerThreadLifetime)
{
    unsigned int irq = line(15);
    int a, b, c;
    // Thread counts and names accumulate across tests, so the checks compare against these
    // starting values.
    int alive = fake_threads_alive;
    size_t made = fake_thread_names.size();
    ASSERT_EQ(request_threaded_irq(irq, nullptr, h_thread, REQ_ONESHOT | REQ_SHARED, "dev", &a), 0);
    irqaction *act = irq_to_desc(irq)->action;
    ASSERT_NE(act->thread, nullptr);
    EXPECT_EQ(std::string(act->thread->comm), "irq/" + std::to_string(irq) + "-dev");
    EXPECT_TRUE(test_bit(IRQTF_READY, &act->thread_flags));
    EXPECT_TRUE(test_bit(IRQTF_AFFINITY, &act->thread_flags));
    EXPECT_EQ(fake_threads_alive, alive + 1);
    // refused (oneshot mismatch): its thread is created and stopped again
    EXPECT_EQ(request_threaded_irq(irq, h_handled, h_thread, REQ_SHARED, "bad", &b), -16);
    // Two threads were created, for "dev" and for the refused "bad", but only one is alive: the
    // refused request stopped its own.
    EXPECT_EQ(fake_thread_names.size(), made + 2);
    EXPECT_EQ(fake_threads_alive, alive + 1);
    // no thread function, no thread
    ASSERT_EQ(request_irq(irq, h_handled, REQ_SHARED | REQ_ONESHOT, "plain", &c), 0);
    EXPECT_EQ(irq_to_desc(irq)->action->next->thread, nullptr);
    EXPECT_EQ(fake_threads_alive, alive + 1);
    free_irq(irq, &c);
    // a pending wake-up dropped by free_irq leaves nothing active
    fire(irq);
    // The interrupt woke the "dev" thread, and nothing here runs it, so it still counts as active.
    EXPECT_EQ(atomic_read(&irq_to_desc(irq)->threads_active), 1);
    irq_desc *desc = irq_to_desc(irq);
    free_irq(irq, &a);
    EXPECT_EQ(fake_threads_alive, alive);
    // free_irq() has to give back the count of the thread it stops, or a later synchronize_irq()
    // on this line would wait forever. The descriptor can still be read because the mapping is
    // disposed only afterwards.
    EXPECT_EQ(atomic_read(&desc->threads_active), 0);
    irq_dispose_mapping(irq);
}
