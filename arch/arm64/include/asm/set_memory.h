#pragma once
// Permission changes of kernel pages: vmalloc areas (the set_memory_*
// family) and single pages of the linear map (the direct-map operations).
#include <ovrel/types.h>

struct page;

// On the pages [addr, addr + numpages * 4096) of one vmalloc allocation:
// 0, or -EINVAL when the range is not inside one. Changing the read-only
// bit also changes the linear-map alias of every page of the area when the
// linear map is page granular.
[[nodiscard]] int set_memory_ro(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_rw(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_nx(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_x(unsigned long addr, int numpages);
// Maps or unmaps kernel pages of any mapping built from pages.
int set_memory_valid(unsigned long addr, int numpages, int enable);

// Single linear-map pages; these leave TLB invalidation to the caller.
[[nodiscard]] int set_direct_map_invalid_noflush(page *pg);
[[nodiscard]] int set_direct_map_default_noflush(page *pg);
bool can_set_direct_map(void);
bool kernel_page_present(page *pg);
