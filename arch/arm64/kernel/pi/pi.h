#pragma once
// Code of this directory runs before the kernel is relocated, partly with the
// MMU off: it is position independent (no absolute addresses, no pointers
// stored in data), built with strict alignment, and calls nothing outside
// this directory.
#include <ovrel/types.h>

// everything here is reached PC-relative, never through the GOT
#pragma GCC visibility push(hidden)

#define PI_SZ_2M 0x200000UL
#define PI_PAGE 4096UL

// Bump allocator over a page-table area.
struct pi_pt_area {
    u64 *next;
    u64 *end;
};

extern "C" {
u64 __pi_create_idmap(u64 *root, u64 image_start, u64 image_end, u64 fdt_phys, u64 init_pg_dir);
void __pi_create_kernel_mapping(u64 *root, u64 image_start, u64 image_end, u64 displacement);
u64 __pi_kaslr_early_init(const void *fdt);
bool __pi_cmdline_contains_nokaslr(const char *cmdline);
}

void pi_map_range(u64 *root, u64 va_start, u64 va_end, u64 pa, u64 flags, pi_pt_area *area);

// Minimal read-only access to a flattened device tree.
const void *pi_fdt_chosen_prop(const void *fdt, const char *name, int *len);
const char *pi_fdt_bootargs(const void *fdt);
