// Start-up probe of the device tree's timers: every available node that
// matches a timer driver's compatible string is handed to that driver.
#include <ovrel/clocksource_probe.h>
#include <ovrel/init.h>
#include <ovrel/of.h>
#include <ovrel/printk.h>

static const of_device_id timer_of_match[] = {
    {.compatible = "arm,armv7-timer", .data = (const void *)arch_timer_of_init},
    {.compatible = "arm,armv8-timer", .data = (const void *)arch_timer_of_init},
    {},
};

void __init timer_probe(void)
{
    const of_device_id *match;
    unsigned int timers = 0;
    for (device_node *np = of_find_matching_node_and_match(nullptr, timer_of_match, &match); np;
         np = of_find_matching_node_and_match(np, timer_of_match, &match)) {
        if (!of_device_is_available(np))
            continue;
        int (*init)(device_node *) = (int (*)(device_node *))match->data;
        int ret = init(np);
        if (ret) {
            if (ret != -19)
                pr_err("Failed to initialize '%s': %d\n", np->full_name, ret);
            continue;
        }
        timers++;
    }
    if (!timers)
        pr_crit("%s: no matching timers found\n", __func__);
}
