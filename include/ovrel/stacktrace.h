#pragma once
// Saved call stacks: arrays of return addresses, printed one symbolised
// entry per line.
#include <ovrel/types.h>

struct task_struct;
struct pt_regs;

void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces);
// Formats into buf as far as it goes (the last line may be cut); answers the
// full length of the lines formatted, which may exceed size.
int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries, unsigned int nr_entries,
                        int spaces);
// Entries up to and including the first one inside the hard- or
// soft-interrupt entry code; all of them when there is none.
unsigned int filter_irq_stacks(unsigned long *entries, unsigned int nr_entries);

// Return addresses of the caller's stack (minus `skipnr` innermost ones),
// of another task's saved stack (scheduler functions left out), or from an
// interrupted register set; each answers the number stored.
unsigned int stack_trace_save(unsigned long *store, unsigned int size, unsigned int skipnr);
unsigned int stack_trace_save_tsk(task_struct *task, unsigned long *store, unsigned int size,
                                  unsigned int skipnr);
unsigned int stack_trace_save_regs(pt_regs *regs, unsigned long *store, unsigned int size,
                                   unsigned int skipnr);
