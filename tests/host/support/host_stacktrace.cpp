// Host stack-trace services: interrupt-entry filtering over a settable
// address range, and printing entries as plain addresses.
#include <ovrel/printk.h>
#include <ovrel/sprintf.h>
#include <ovrel/stacktrace.h>
#include <host/stacktrace.h>
#include <atomic>

namespace {
// Cuts stack traces at an interrupt entry and renders them as text. An address counts as an entry
// when it lies in the half-open range from start to end; while both are zero nothing matches and
// traces keep their full length.
std::atomic<unsigned long> irq_entry_start{0}, irq_entry_end{0};
}

void host_set_irq_entry_range(unsigned long start, unsigned long end)
{
    irq_entry_start = start;
    irq_entry_end = end;
}

unsigned int filter_irq_stacks(unsigned long *entries, unsigned int nr_entries)
{
    // The matching entry itself is kept: a hit at index 2 returns 3.
    for (unsigned int i = 0; i < nr_entries; i++)
        if (entries[i] >= irq_entry_start && entries[i] < irq_entry_end)
            return i + 1;
    return nr_entries;
}

void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces)
{
    for (unsigned int i = 0; i < nr_entries; i++)
        printk("%*c0x%lx\n", 1 + spaces, ' ', entries[i]);
}

int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries, unsigned int nr_entries,
                        int spaces)
{
    int total = 0;
    for (unsigned int i = 0; i < nr_entries && size; i++) {
        int n = snprintf(buf, size, "%*c0x%lx\n", 1 + spaces, ' ', entries[i]);
        // n is the full length of the line even when snprintf cuts it short, so total can exceed
        // the buffer size; entries after the cut are not counted.
        total += n;
        if ((size_t)n >= size)
            break;
        buf += n;
        size -= n;
    }
    return total;
}
