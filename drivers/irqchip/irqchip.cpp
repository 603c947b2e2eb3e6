// Interrupt-controller discovery at boot.
#include <ovrel/of.h>
#include <ovrel/init.h>

int gic_v2_of_init(device_node *node, device_node *parent);
int gic_v3_of_init(device_node *node, device_node *parent);

// The controllers this system has drivers for; the match data is the
// initialisation function init(node, parent).
static const of_device_id irqchip_of_match[] = {
    {.compatible = "arm,pl390", .data = (const void *)gic_v2_of_init},
    {.compatible = "qcom,msm-qgic2", .data = (const void *)gic_v2_of_init},
    {.compatible = "qcom,msm-8660-qgic", .data = (const void *)gic_v2_of_init},
    {.compatible = "arm,cortex-a7-gic", .data = (const void *)gic_v2_of_init},
    {.compatible = "arm,cortex-a9-gic", .data = (const void *)gic_v2_of_init},
    {.compatible = "arm,cortex-a15-gic", .data = (const void *)gic_v2_of_init},
    {.compatible = "arm,arm1176jzf-devchip-gic", .data = (const void *)gic_v2_of_init},
    {.compatible = "arm,arm11mp-gic", .data = (const void *)gic_v2_of_init},
    {.compatible = "arm,gic-400", .data = (const void *)gic_v2_of_init},
    {.compatible = "arm,gic-v3", .data = (const void *)gic_v3_of_init},
    {},
};

// FIXME: the ACPI prober (MADT distributor entries) comes with ACPI.
void __init irqchip_init(void) { of_irq_init(irqchip_of_match); }
