// The arithmetic of the overcommit policies, free of kernel state so that it
// can be checked on its own: the strict commit limit, the decision for one
// request and the counter's batch size.
#include "overcommit.h"

unsigned long overcommit_limit(const overcommit_inputs *in)
{
    if (in->overcommit_kbytes)
        return (in->overcommit_kbytes >> (PAGE_SHIFT - 10)) + in->total_swap_pages;
    unsigned long ram = in->totalram_pages > in->hugetlb_pages ? in->totalram_pages - in->hugetlb_pages : 0;
    return ram * (unsigned long)in->overcommit_ratio / 100 + in->total_swap_pages;
}

bool overcommit_allows(const overcommit_inputs *in, long pages, long committed)
{
    switch (in->mode) {
    case OVERCOMMIT_ALWAYS:
        return true;
    case OVERCOMMIT_GUESS:
        return pages <= 0 || (unsigned long)pages <= in->totalram_pages + in->total_swap_pages;
    default: {
        long allowed = (long)overcommit_limit(in);
        if (!in->cap_sys_admin)
            allowed -= (long)(in->admin_reserve_kbytes >> (PAGE_SHIFT - 10));
        if (in->has_mm) {
            long reserve = (long)(in->user_reserve_kbytes >> (PAGE_SHIFT - 10));
            long share = (long)(in->mm_total_vm / 32);
            allowed -= share < reserve ? share : reserve;
        }
        // the counter already includes this request
        return (committed > 0 ? committed : 0) < allowed;
    }
    }
}

long overcommit_batch(int mode, unsigned long totalram_pages, unsigned int nr_present_cpus)
{
    long batch = 2L * nr_present_cpus;
    if (batch < 32)
        batch = 32;
    unsigned long share = nr_present_cpus ? totalram_pages / nr_present_cpus : 0;
    share = mode == OVERCOMMIT_NEVER ? share / 256 : share / 4;
    if (share > 0x7fffffffUL)
        share = 0x7fffffffUL;
    return (long)share > batch ? (long)share : batch;
}
