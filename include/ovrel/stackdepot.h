#pragma once
// Stack depot: stores each distinct call stack once and names it by a
// 32-bit handle, so that records that remember a stack keep 4 bytes.
// Stored stacks are never freed.
#include <ovrel/types.h>
#include <ovrel/gfp.h>

typedef u32 depot_stack_handle_t;

// Bits of a handle the caller may use for its own purposes (bits 27-31).
#define STACK_DEPOT_EXTRA_BITS 5

// The handle of the stack (stored now if new), with extra_bits in bits
// 27-31; the extra bits alone when the stack is empty, the depot is off or
// there is no memory. With can_alloc false the depot uses only the slab
// it prepared in advance.
depot_stack_handle_t __stack_depot_save(unsigned long *entries, unsigned int nr_entries,
                                        unsigned int extra_bits, gfp_t alloc_flags, bool can_alloc);
depot_stack_handle_t stack_depot_save(unsigned long *entries, unsigned int nr_entries, gfp_t alloc_flags);
// The number of stored entries, and their address in *entries; 0 when the
// handle names no stored stack.
unsigned int stack_depot_fetch(depot_stack_handle_t handle, unsigned long **entries);
void stack_depot_print(depot_stack_handle_t handle);
int stack_depot_snprint(depot_stack_handle_t handle, char *buf, size_t size, int spaces);
unsigned int stack_depot_get_extra_bits(depot_stack_handle_t handle);

// Allocates the hash table after start-up when it was not allocated early;
// 0 or -12.
int stack_depot_init(void);
// Start-up: ask for the table to come from boot memory, then allocate it.
void stack_depot_want_early_init(void);
int stack_depot_early_init(void);
// Handler of the boot option "stack_depot_disable".
int is_stack_depot_disabled(char *str);
