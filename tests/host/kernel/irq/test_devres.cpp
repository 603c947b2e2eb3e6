// Device-managed requests: freed when the driver detaches, or by hand.
#include <gtest/gtest.h>
#include <host/support.h>
#include <ovrel/device.h>
#include "irq_fake.h"

// Takes two managed requests on one shared line, drops the second by hand, then lets
// devres_release_all() free the first action together with a managed block of three descriptors.
// The addresses of a, b and c serve as cookies that tell the actions apart.
static irqreturn_t h(int irq, void *dev) { return IRQ_HANDLED; }

TEST(IrqDevres, ReleasedOnDetach)
{
    early_irq_init();
    irq_domain *dom = fake_domain_create(handle_level_irq);
    unsigned int irq = irq_create_mapping(dom, 11);
    static device d{};
    device_initialize(&d);
    d.init_name = "irqdev";
    device *dev = &d;
    int a, b;
    ASSERT_EQ(devm_request_irq(dev, irq, h, REQ_SHARED, nullptr, &a), 0);
    EXPECT_STREQ(irq_to_desc(irq)->action->name, "irqdev") << "the name defaults to the device's";
    ASSERT_EQ(devm_request_irq(dev, irq, h, REQ_SHARED, "second", &b), 0);
    devm_free_irq(dev, irq, &b);
    EXPECT_EQ(irq_to_desc(irq)->action->next, nullptr);
    // a cookie without a record: warning, and the handler is still freed
    int c;
    ASSERT_EQ(request_irq(irq, h, REQ_SHARED, "plain", &c), 0);
    int warns = host_warnings();
    devm_free_irq(dev, irq, &c);
    EXPECT_EQ(host_warnings(), warns + 1);
    // The -1 asks for a search from 500 upwards, so base may be higher than 500.
    int base = __devm_irq_alloc_descs(dev, -1, 500, 3, 0, nullptr, nullptr);
    ASSERT_GE(base, 500);
    // Has to precede irq_dispose_mapping(), because the action with cookie &a is on the line until
    // this call.
    devres_release_all(dev);
    EXPECT_FALSE(irq_has_action(irq));
    EXPECT_EQ(irq_to_desc(base), nullptr);
    irq_dispose_mapping(irq);
    irq_domain_remove(dom);
}
