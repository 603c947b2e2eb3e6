#pragma once
// Saved call stacks: arrays of return addresses, printed one symbolised
// entry per line.
#include <ovrel/types.h>

void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces);
int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries, unsigned int nr_entries,
                        int spaces);
// Entries up to and including the first one inside the hard- or
// soft-interrupt entry code; all of them when there is none.
unsigned int filter_irq_stacks(unsigned long *entries, unsigned int nr_entries);
