#pragma once
// Early access to the flattened device tree, before it is unflattened.
#include <ovrel/types.h>

extern void *boot_fdt;
extern u32 boot_fdt_crc;
extern int dt_root_addr_cells, dt_root_size_cells;
extern phys_addr_t phys_initrd_start;
extern unsigned long phys_initrd_size;

bool early_init_dt_scan(void *blob);
bool early_init_dt_verify(void *blob);
void early_init_dt_scan_nodes(void);
int early_init_dt_scan_root(void);
int early_init_dt_scan_chosen(char *cmdline);
bool early_init_dt_scan_memory(void);
void early_init_dt_add_memory_arch(u64 base, u64 size);
void early_init_dt_check_for_usable_mem_range(void);
int early_init_dt_scan_chosen_stdout(void);

u64 of_read_number(const __be32 *cell, int size);
unsigned long of_get_flat_dt_root(void);
const void *of_get_flat_dt_prop(unsigned long node, const char *name, int *size);
int of_get_flat_dt_subnode_by_name(unsigned long node, const char *uname);
u32 of_get_flat_dt_phandle(unsigned long node);
int of_flat_dt_is_compatible(unsigned long node, const char *compat);
int of_fdt_is_compatible(const void *blob, unsigned long node, const char *compat);
bool of_fdt_device_is_available(const void *blob, unsigned long node);
int of_scan_flat_dt(int (*it)(unsigned long node, const char *uname, int depth, void *data),
                    void *data);
int of_scan_flat_dt_subnodes(unsigned long parent,
                             int (*it)(unsigned long node, const char *uname, void *data),
                             void *data);
const char *of_flat_dt_get_machine_name(void);
// Translates a node's first "reg" address through its parents' "ranges".
u64 of_flat_dt_translate_address(unsigned long node);

struct device_node;
// Builds the live tree from boot_fdt (boot only), then scans the aliases.
void unflatten_device_tree(void);
void unflatten_and_copy_device_tree(void);
void *early_init_dt_alloc_memory_arch(u64 size, u64 align);
// Builds a detached tree from any blob in kernel memory; the allocation or null.
void *of_fdt_unflatten_tree(const unsigned long *blob, device_node *dad, device_node **mynodes);
