// Stack-trace capture and printing over the architecture's stack walker.
#include <ovrel/stacktrace.h>
#include <ovrel/bug.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/sprintf.h>
#include <asm/sections.h>
#include <asm/stacktrace.h>

// Captures return addresses into a caller's array and prints such arrays as symbols. The save
// functions fill a stacktrace_cookie and hand it with a consume callback to arch_stack_walk, which
// calls back per frame until the callback returns false. The result is the number of entries
// stored, which the print functions and filter_irq_stacks take as their length.
bool in_sched_functions(unsigned long addr);

void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces)
{
    if (WARN_ON(!entries))
        return;
    for (unsigned int i = 0; i < nr_entries; i++)
        printk("%*c%pS\n", 1 + spaces, ' ', (void *)entries[i]);
}

// Returns the untruncated length of the lines formatted, including the one that was cut; lines
// after it aren't counted. With size 10 and a first line of 12 characters the result is 12.
int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries, unsigned int nr_entries,
                        int spaces)
{
    if (WARN_ON(!entries))
        return 0;
    int total = 0;
    for (unsigned int i = 0; i < nr_entries && size; i++) {
        int generated = snprintf(buf, size, "%*c%pS\n", 1 + spaces, ' ', (void *)entries[i]);
        total += generated;
        // Equality is a cut as well, because the terminating NUL needs one byte.
        if ((size_t)generated >= size) {
            // the line was cut: nothing more fits
            buf += size;
            size = 0;
        } else {
            buf += generated;
            size -= (size_t)generated;
        }
    }
    return total;
}

struct stacktrace_cookie {
    unsigned long *store;
    unsigned int size;
    unsigned int skip;
    unsigned int len;
};

static bool stack_trace_consume_entry(void *cookie, unsigned long addr)
{
    stacktrace_cookie *c = (stacktrace_cookie *)cookie;
    if (c->len >= c->size)
        return false;
    // Skipped frames use no room in store: skip 2 and size 3 store the third to fifth frames.
    if (c->skip > 0) {
        c->skip--;
        return true;
    }
    c->store[c->len++] = addr;
    return c->len < c->size;
}

static bool stack_trace_consume_entry_nosched(void *cookie, unsigned long addr)
{
    // Dropped before the skip count is touched, so scheduler frames don't use it up.
    if (in_sched_functions(addr))
        return true;
    return stack_trace_consume_entry(cookie, addr);
}

noinline unsigned int stack_trace_save(unsigned long *store, unsigned int size, unsigned int skipnr)
{
    // the walk starts in this function: leave it out too
    stacktrace_cookie c = {store, size, skipnr + 1, 0};
    arch_stack_walk(stack_trace_consume_entry, &c, current, nullptr);
    return c.len;
}

noinline unsigned int stack_trace_save_tsk(task_struct *task, unsigned long *store, unsigned int size,
                                           unsigned int skipnr)
{
    // This function's own frame is on the stack only when the task traces itself.
    stacktrace_cookie c = {store, size, skipnr + (task == current), 0};
    // Task stacks are never freed yet: holding one needs no reference, and
    // a task without a stack has nothing to walk.
    if (!task->stack)
        return 0;
    arch_stack_walk(stack_trace_consume_entry_nosched, &c, task, nullptr);
    return c.len;
}

unsigned int stack_trace_save_regs(pt_regs *regs, unsigned long *store, unsigned int size, unsigned int skipnr)
{
    // The walk starts from regs, so no extra frame is skipped.
    stacktrace_cookie c = {store, size, skipnr, 0};
    arch_stack_walk(stack_trace_consume_entry, &c, current, regs);
    return c.len;
}

static inline bool in_irqentry_text(unsigned long ptr)
{
    return (ptr >= (unsigned long)__irqentry_text_start && ptr < (unsigned long)__irqentry_text_end) ||
           (ptr >= (unsigned long)__softirqentry_text_start && ptr < (unsigned long)__softirqentry_text_end);
}

unsigned int filter_irq_stacks(unsigned long *entries, unsigned int nr_entries)
{
    for (unsigned int i = 0; i < nr_entries; i++) {
        // The entry frame itself is kept: a match at index 2 returns 3.
        if (in_irqentry_text(entries[i]))
            return i + 1;
    }
    return nr_entries;
}
