// Shuffling of free memory: swaps free order-10 blocks at random within a
// zone, so that the order in which pages are handed out is hard to predict.
// Freed order-10 blocks also go to a random end of their list
// (shuffle_pick_tail in the buddy allocator).
//
// Locking: a zone is shuffled under its zone lock with interrupts off; the
// lock is dropped every 100 blocks.
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "page_alloc."
#include "internal.h"
#include <ovrel/moduleparam.h>
#include <ovrel/kstrtox.h>
#include <ovrel/errno.h>
#include <ovrel/printk.h>
#include <ovrel/random.h>
#include <ovrel/sparse.h>

#define SHUFFLE_ORDER MAX_ORDER
#define SHUFFLE_RETRY 10

// "page_alloc.shuffle": once switched on it stays on.
static int shuffle_param_set(const char *val, const kernel_param *kp)
{
    bool on;
    if (kstrtobool(val, &on))
        return -EINVAL;
    if (on)
        shuffle_enabled = true;
    return 0;
}
static const kernel_param_ops shuffle_param_ops = {
    .flags = 0,
    .set = shuffle_param_set,
    .get = param_get_bool,
    .free = nullptr,
};
__module_param_call(MODULE_PARAM_PREFIX, shuffle, shuffle_param_ops, shuffle_enabled, 0400, -1, 0);

int page_alloc_shuffle_param_set(const char *val) { return shuffle_param_set(val, nullptr); }

// The head of a free block of exactly `order` at the frame, in this zone.
static page *shuffle_valid_page(zone *zone, unsigned long pfn, unsigned int order)
{
    if (!pfn_valid(pfn))
        return nullptr;
    page *page = pfn_to_page(pfn);
    if (page_zone(page) != zone || !PageBuddy(page) || buddy_order(page) != order)
        return nullptr;
    return page;
}

// Exchanges the places of two entries, possibly of different lists.
static void list_swap_entries(list_head *a, list_head *b)
{
    list_head *pos = b->prev;
    list_del(b);
    // b takes a's place
    b->next = a->next;
    b->next->prev = b;
    b->prev = a->prev;
    b->prev->next = b;
    if (pos == a)
        pos = b;
    list_add(a, pos);
}

void __shuffle_zone(zone *z)
{
    const unsigned long order_pages = 1UL << SHUFFLE_ORDER;
    unsigned long start_pfn = ALIGN(z->zone_start_pfn, order_pages), end_pfn = zone_end_pfn(z);
    unsigned long flags;

    spin_lock_irqsave(&z->lock, flags);
    for (unsigned long i = start_pfn; i < end_pfn; i += order_pages) {
        page *page_i = shuffle_valid_page(z, i, SHUFFLE_ORDER), *page_j = nullptr;
        unsigned long j = 0;
        int retry;
        if (!page_i)
            continue;
        for (retry = 0; retry < SHUFFLE_RETRY; retry++) {
            j = z->zone_start_pfn + ALIGN_DOWN(get_random_u64() % z->spanned_pages, order_pages);
            page_j = shuffle_valid_page(z, j, SHUFFLE_ORDER);
            if (page_j && page_j != page_i)
                break;
        }
        if (retry >= SHUFFLE_RETRY) {
            pr_debug("%s: failed to swap %#lx\n", __func__, i);
            continue;
        }
        // blocks of different migrate types stay on their own lists
        if (get_pageblock_migratetype(page_i) != get_pageblock_migratetype(page_j)) {
            pr_debug("%s: migratetype mismatch %#lx\n", __func__, i);
            continue;
        }
        list_swap_entries(&page_i->lru, &page_j->lru);
        pr_debug("%s: swap: %#lx -> %#lx\n", __func__, i, j);

        // let others at the zone now and then
        if ((i % (100 * order_pages)) == 0) {
            spin_unlock_irqrestore(&z->lock, flags);
            __cond_resched();
            spin_lock_irqsave(&z->lock, flags);
        }
    }
    spin_unlock_irqrestore(&z->lock, flags);
}

void __shuffle_free_memory(pglist_data *pgdat)
{
    for (int z = 0; z < MAX_NR_ZONES; z++)
        __shuffle_zone(&pgdat->node_zones[z]);
}
