// The memory report printed when an allocation fails for good or the
// kernel gives up: the free-area report, then page totals of all zones.
#include <ovrel/mm.h>
#include <ovrel/mmzone.h>
#include <ovrel/printk.h>
#include "internal.h"

void __show_mem(unsigned int filter, nodemask_t *nodemask, int max_zone_idx)
{
    unsigned long total = 0, reserved = 0, cma = 0;
    int nid;

    printk("Mem-Info:\n");
    __show_free_areas(filter, nodemask, max_zone_idx);

    for_each_online_node(nid) {
        pglist_data *pgdat = NODE_DATA(nid);
        for (int i = 0; i < MAX_NR_ZONES; i++) {
            zone *zone = &pgdat->node_zones[i];
            if (!populated_zone(zone))
                continue;
            total += zone->present_pages;
            reserved += zone->present_pages - zone_managed_pages(zone);
            cma += zone->cma_present_pages;
        }
    }
    printk("%lu pages RAM\n", total);
    // no high memory on this architecture
    printk("%lu pages HighMem/MovableOnly\n", 0UL);
    printk("%lu pages reserved\n", reserved);
    printk("%lu pages cma reserved\n", cma);
    // FIXME: the poisoned-page count comes with memory-failure handling;
    // until then no page is ever marked poisoned.
    printk("%lu pages hwpoisoned\n", 0UL);
}
