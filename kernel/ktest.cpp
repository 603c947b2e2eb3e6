// Runner of the in-kernel test cases (see <ovrel/ktest.h>). The shipped image
// has an empty table; the test image runs its cases when the command line
// says "ktest" or "ktest=<name prefix>", then powers the machine off.
#include <ovrel/ktest.h>
#include <ovrel/init.h>
#include <ovrel/string.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/signal.h>
#include <ovrel/smp.h>

extern "C" const ktest_case __ktest_start[], __ktest_end[];
static bool ktest_enabled;
static const char *ktest_prefix = "";

static int __init ktest_setup(char *str)
{
    ktest_enabled = true;
    if (*str == '=')
        ktest_prefix = str + 1;
    return 1;
}
__setup("ktest", ktest_setup);

bool ktest_requested(void) { return ktest_enabled; }
const char *ktest_filter(void) { return ktest_prefix; }

void ktest_fail(ktest_state *t, const char *file, int line, const char *what)
{
    t->failures++;
    pr_err("ktest: %s: %s:%d: expectation failed: %s\n", t->name, file, line, what);
}

void ktest_skip(ktest_state *t, const char *why)
{
    t->skipped = why;
}

int ktest_run(const char *filter)
{
    int passed = 0, failed = 0, skipped = 0;
    size_t n = strlen(filter);
    // Cases read smp_processor_id() and expect to stay there (cross-CPU
    // calls, hot-plug of "another" CPU, wake-ups on "this" CPU), and some
    // name other CPUs by number: the runner keeps to the first CPU (the
    // boot CPU, never taken down), whatever a case did to its affinity.
    unsigned int home = cpumask_first(cpu_online_mask);
    for (const ktest_case *c = __ktest_start; c < __ktest_end; c++) {
        if (n && strncmp(c->name, filter, n))
            continue;
        // only when needed: a move disturbs what cases count (free pages)
        if (num_online_cpus() > 1 && !cpumask_equal(current->cpus_ptr, cpumask_of(home)) &&
            set_cpus_allowed_ptr(current, cpumask_of(home)) < 0)
            pr_warn("ktest: cannot keep the runner on CPU %u\n", home);
        ktest_state st = {c->name, 0, nullptr};
        pr_info("ktest: running %s\n", c->name);
        c->fn(&st);
        // The runner is the first process: a signal a case provoked on it on
        // purpose (a fault, a child's exit signal) must not reach it later.
        if (signal_pending(current))
            flush_signals(current);
        if (st.failures) {
            failed++;
            pr_err("ktest: FAIL %s\n", c->name);
        } else if (st.skipped) {
            skipped++;
            pr_info("ktest: SKIP %s: %s\n", c->name, st.skipped);
        } else {
            passed++;
            pr_info("ktest: PASS %s\n", c->name);
        }
    }
    // a filter that selects nothing (a misspelt name) would otherwise read as
    // a clean run
    if (!passed && !failed && !skipped) {
        failed++;
        pr_err("ktest: FAIL no case matches \"%s\"\n", filter);
    }
    pr_info("ktest: %d passed, %d failed, %d skipped\n", passed, failed, skipped);
    return failed;
}
