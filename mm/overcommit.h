#pragma once
// Overcommit arithmetic shared by the commitment accounting and its tests.
#include <ovrel/types.h>
#include <ovrel/kernel.h>

#ifndef OVERCOMMIT_GUESS
#define OVERCOMMIT_GUESS 0
#define OVERCOMMIT_ALWAYS 1
#define OVERCOMMIT_NEVER 2
#endif

// Everything one decision depends on, in pages unless named in kB.
struct overcommit_inputs {
    int mode;
    int overcommit_ratio;
    unsigned long overcommit_kbytes;
    unsigned long totalram_pages;
    unsigned long hugetlb_pages;
    unsigned long total_swap_pages;
    unsigned long user_reserve_kbytes;
    unsigned long admin_reserve_kbytes;
    bool cap_sys_admin;
    bool has_mm;
    unsigned long mm_total_vm;
};

// The strict commit limit in pages.
unsigned long overcommit_limit(const overcommit_inputs *in);
// Whether a request of `pages` may be promised, `committed` being the
// counter with the request already added.
bool overcommit_allows(const overcommit_inputs *in, long pages, long committed);
// The committed counter's batch for a mode.
long overcommit_batch(int mode, unsigned long totalram_pages, unsigned int nr_present_cpus);
