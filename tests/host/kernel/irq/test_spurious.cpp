// Spurious detection windows and resend: a line that is almost never
// claimed is switched off, spaced-out misses never add up, threaded lines
// are judged one interrupt late, and replays go through the chip or the
// software path.
#include <gtest/gtest.h>
#include <host/support.h>
#include <ovrel/irqflags.h>
#include <ovrel/preempt.h>
#include <ovrel/jiffies.h>
#include "irq_fake.h"

static irqreturn_t result;
static irqreturn_t h_result(int irq, void *dev) { return result; }
static irqreturn_t h_thread(int irq, void *dev) { return IRQ_HANDLED; }
static int handled;
static irqreturn_t h_count(int irq, void *dev) { handled++; return IRQ_HANDLED; }

static void fire(unsigned int irq)
{
    unsigned long flags;
    local_irq_save(flags);
    __preempt_count_add(HARDIRQ_OFFSET);
    generic_handle_irq(irq);
    __preempt_count_sub(HARDIRQ_OFFSET);
    local_irq_restore(flags);
}

class IrqSpurious : public ::testing::Test {
protected:
    irq_domain *dom = nullptr;
    unsigned int irq = 0;
    int cookie = 0;
    void SetUp() override
    {
        early_irq_init();
        dom = fake_domain_create(handle_fasteoi_irq);
        irq = irq_create_mapping(dom, 20);
        ASSERT_NE(irq, 0u);
        fake_log.clear();
        fake_log.retrigger_ok = true;
        host_log_take();
    }
    void TearDown() override
    {
        free_irq(irq, &cookie);
        irq_dispose_mapping(irq);
        irq_domain_remove(dom);
    }
};

TEST_F(IrqSpurious, WindowThreshold)
{
    ASSERT_EQ(request_irq(irq, h_result, REQ_SHARED, "s", &cookie), 0);
    irq_desc *desc = irq_to_desc(irq);
    // one window with exactly 99,900 unhandled deliveries: the line stays on
    for (int round = 0; round < 2; round++) {
        int misses = round == 0 ? 99900 : 99901;
        for (int i = 0; i < 100000; i++) {
            result = i < misses ? IRQ_NONE : IRQ_HANDLED;
            fire(irq);
        }
        std::string log = host_log_take();
        if (round == 0) {
            EXPECT_EQ(log.find("Disabling IRQ"), std::string::npos);
            EXPECT_FALSE(desc->internal_state & IRQS_SPURIOUS_OFF);
        } else {
            EXPECT_NE(log.find("irq " + std::to_string(irq) + ": nobody cared"), std::string::npos);
            EXPECT_NE(log.find("Disabling IRQ #" + std::to_string(irq)), std::string::npos);
            EXPECT_TRUE(desc->internal_state & IRQS_SPURIOUS_OFF);
            EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
        }
    }
    // a new sharer switches the line on again
    int other;
    ASSERT_EQ(request_irq(irq, h_result, REQ_SHARED, "s2", &other), 0);
    EXPECT_FALSE(desc->internal_state & IRQS_SPURIOUS_OFF);
    EXPECT_FALSE(irqd_irq_disabled(&desc->irq_data));
    free_irq(irq, &other);
}

TEST_F(IrqSpurious, SpacedMissesAndBadResults)
{
    ASSERT_EQ(request_irq(irq, h_result, 0, "s", &cookie), 0);
    irq_desc *desc = irq_to_desc(irq);
    result = IRQ_NONE;
    for (int i = 0; i < 5; i++) {
        jiffies += HZ / 10 + 1;
        fire(irq);
        EXPECT_EQ(desc->unhandled, 1u);
    }
    fire(irq);
    EXPECT_EQ(desc->unhandled, 2u);
    // a bogus result is reported, at most 100 times per boot
    result = (irqreturn_t)4;
    for (int i = 0; i < 150; i++)
        fire(irq);
    std::string log = host_log_take();
    size_t n = 0;
    for (size_t p = log.find("bogus return value 4"); p != std::string::npos; p = log.find("bogus return value 4", p + 1))
        n++;
    EXPECT_EQ(n, 100u);
}

TEST_F(IrqSpurious, ThreadedVerdictIsOneLate)
{
    ASSERT_EQ(request_threaded_irq(irq, nullptr, h_thread, REQ_ONESHOT, "t", &cookie), 0);
    irq_desc *desc = irq_to_desc(irq);
    auto complete_thread = [&]() {
        // what the thread does when it has run: the line's woken work is done
        irqaction *a = desc->action;
        __atomic_fetch_and(&a->thread_flags, ~(1UL << IRQTF_RUNTHREAD), __ATOMIC_SEQ_CST);
        desc->threads_oneshot = 0;
        atomic_dec(&desc->threads_active);
        irqd_clear(&desc->irq_data, IDS_MASKED);
    };
    jiffies += HZ;
    fire(irq); // deferred
    EXPECT_EQ(desc->unhandled, 0u);
    complete_thread();
    atomic_inc(&desc->threads_handled);
    fire(irq); // the thread handled the previous one
    EXPECT_EQ(desc->unhandled, 0u);
    complete_thread();
    fire(irq); // nothing handled since: counts as unhandled
    EXPECT_EQ(desc->unhandled, 1u);
    complete_thread();
}

TEST_F(IrqSpurious, ResendAndInject)
{
    // edge line without a chip retrigger: replayed from the tasklet
    fake_log.retrigger_ok = false;
    ASSERT_EQ(request_irq(irq, h_count, IRQ_TYPE_EDGE_RISING, "r", &cookie), 0);
    irq_desc *desc = irq_to_desc(irq);
    handled = 0;
    disable_irq_nosync(irq);
    fire(irq);
    EXPECT_TRUE(desc->internal_state & IRQS_PENDING);
    enable_irq(irq);
    EXPECT_TRUE(desc->internal_state & IRQS_REPLAY);
    fake_run_tasklets();
    EXPECT_EQ(handled, 1);
    EXPECT_FALSE(desc->internal_state & IRQS_REPLAY);
    // injection: through the software path as the chip has no state operation
    EXPECT_EQ(irq_inject_interrupt(irq), 0);
    fake_run_tasklets();
    EXPECT_EQ(handled, 2);
    // a line in hard-interrupt-only context cannot be replayed in software
    irqd_set(&desc->irq_data, IDS_ENFORCE_IRQCTX);
    EXPECT_EQ(irq_inject_interrupt(irq), -22);
    irqd_clear(&desc->irq_data, IDS_ENFORCE_IRQCTX);
    free_irq(irq, &cookie);
    // not activated: refused
    EXPECT_EQ(irq_inject_interrupt(irq), -22);
    // level lines drop the pending mark instead of replaying
    ASSERT_EQ(request_irq(irq, h_count, IRQ_TYPE_LEVEL_HIGH, "l", &cookie), 0);
    desc->internal_state |= IRQS_PENDING;
    disable_irq(irq);
    enable_irq(irq);
    EXPECT_FALSE(desc->internal_state & (IRQS_PENDING | IRQS_REPLAY));
}
