#pragma once
// Controls of the host stack-trace and memory-size services.

// Addresses in [start, end) count as interrupt entry code for
// filter_irq_stacks (empty range: none do).
void host_set_irq_entry_range(unsigned long start, unsigned long end);
// The figure nr_free_buffer_pages answers.
void host_set_free_buffer_pages(unsigned long pages);
