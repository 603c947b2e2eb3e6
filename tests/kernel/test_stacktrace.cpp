// Stack-trace capture in the image: traces name their callers by symbol,
// are cut after interrupt-entry frames, and print into short buffers as
// the full length; the stack depot's printers go through them.
#include <ovrel/ktest.h>
#include <ovrel/interrupt.h>
#include <ovrel/stackdepot.h>
#include <ovrel/stacktrace.h>
#include <ovrel/string.h>
#include <ovrel/gfp.h>
#include <ovrel/sched.h>
#include <asm/ptrace.h>

static unsigned int st_nr;
static unsigned long st_entries[32];

static noinline void st_capture_leaf(void)
{
    st_nr = stack_trace_save(st_entries, 32, 0);
    barrier();
}
static noinline void st_capture_middle(void)
{
    st_capture_leaf();
    barrier();
}

// Stands in for an interrupt handler: placed in the interrupt entry text.
static noinline __irq_entry void st_fake_irq_handler(void)
{
    st_capture_middle();
    barrier();
}

static char st_buf[4096];

KTEST(stacktrace_save_names_callers)
{
    st_capture_middle();
    KASSERT(st_nr >= 3);
    int len = stack_trace_snprint(st_buf, sizeof(st_buf), st_entries, st_nr, 0);
    KASSERT(len > 0 && (size_t)len < sizeof(st_buf));
    // innermost first: the leaf (stack_trace_save itself is skipped)
    KEXPECT(strncmp(st_buf, " st_capture_leaf+", 17) == 0);
    KEXPECT(strstr(st_buf, "st_capture_middle+"));
    KEXPECT(strstr(st_buf, "ktest_fn_stacktrace_save_names_callers+"));
    KEXPECT(!strstr(st_buf, " stack_trace_save+"));

    // skipping drops the innermost entries: both traces meet in our caller
    unsigned long all[32], fewer[32];
    unsigned int n_all = stack_trace_save(all, 32, 0);
    unsigned int n = stack_trace_save(fewer, 32, 1);
    KEXPECT(n >= 1 && n_all == n + 1);
    KEXPECT(fewer[0] == all[1]);

    // a full store stops the walk
    KEXPECT(stack_trace_save(fewer, 2, 0) == 2);
}

KTEST(stacktrace_save_tsk_and_regs)
{
    // the current task: its own walker frame is left out
    unsigned long entries[32];
    unsigned int n = stack_trace_save_tsk(current, entries, 32, 0);
    KASSERT(n >= 2);
    stack_trace_snprint(st_buf, sizeof(st_buf), entries, 1, 0);
    KEXPECT(strncmp(st_buf, " ktest_fn_stacktrace_save_tsk_and_regs+", 39) == 0);

    // a register set: the walk starts at its program counter and goes on
    // through its frame chain
    pt_regs regs;
    memset(&regs, 0, sizeof(regs));
    regs.regs[29] = (u64)__builtin_frame_address(0);
    regs.pc = (u64)&st_capture_leaf;
    n = stack_trace_save_regs(&regs, entries, 32, 0);
    KASSERT(n >= 2);
    KEXPECT(entries[0] == regs.pc);
    stack_trace_snprint(st_buf, sizeof(st_buf), entries, 1, 0);
    KEXPECT(strncmp(st_buf, " st_capture_leaf+0x0/", 21) == 0);
    unsigned long skipped[32];
    KEXPECT(stack_trace_save_regs(&regs, skipped, 32, 1) == n - 1);
    KEXPECT(skipped[0] == entries[1]);
}

KTEST(stacktrace_snprint_short_buffer)
{
    st_capture_middle();
    KASSERT(st_nr >= 2);
    char small[10];
    memset(small, 'x', sizeof(small));
    int len = stack_trace_snprint(small, sizeof(small), st_entries, st_nr, 2);
    // the first line is cut and nothing follows; the answer is its length
    KEXPECT(len > 10);
    KEXPECT(small[9] == '\0');
    KEXPECT(strncmp(small, "   st_capt", 9) == 0);
    int full = stack_trace_snprint(st_buf, sizeof(st_buf), st_entries, 1, 2);
    KEXPECT(len == full);
}

KTEST(stacktrace_filter_irq_stacks)
{
    st_fake_irq_handler();
    KASSERT(st_nr >= 4);
    unsigned int kept = filter_irq_stacks(st_entries, st_nr);
    // leaf, middle, then the handler's own frame as the last one kept
    KEXPECT(kept == 3);
    stack_trace_snprint(st_buf, sizeof(st_buf), st_entries + kept - 1, 1, 0);
    KEXPECT(strncmp(st_buf, " st_fake_irq_handler+", 21) == 0);

    // outside interrupt entry code nothing is cut
    st_capture_middle();
    KEXPECT(filter_irq_stacks(st_entries, st_nr) == st_nr);
}

KTEST(stacktrace_depot_prints_through_trace_printer)
{
    if (stack_depot_init() != 0)
        return;
    st_fake_irq_handler();
    unsigned int n = st_nr;
    depot_stack_handle_t h = stack_depot_save(st_entries, n, GFP_KERNEL);
    KASSERT(h != 0);
    // stored up to and including the interrupt entry frame
    unsigned long *stored;
    KEXPECT(stack_depot_fetch(h, &stored) == 3);
    int len = stack_depot_snprint(h, st_buf, sizeof(st_buf), 0);
    KEXPECT(len > 0);
    KEXPECT(strstr(st_buf, "st_fake_irq_handler+"));
    KEXPECT(!strstr(st_buf, "ktest_fn_"));
}
