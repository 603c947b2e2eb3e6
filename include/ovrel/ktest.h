#pragma once
// In-kernel test cases. They are compiled only into the test image
// (build/ktest/vmovrel); the shipped image has an empty table and runs none.
// Cases are registered in the ".ktest" section and run at the end of start-up
// when the command line says "ktest" (or "ktest=name-prefix").
#include <ovrel/printk.h>

struct ktest_case {
    const char *name;
    void (*fn)(struct ktest_state *);
};
struct ktest_state {
    const char *name;
    int failures;
    // why the case could not run here (a table or feature this machine lacks);
    // null when it ran
    const char *skipped;
};

void ktest_fail(ktest_state *t, const char *file, int line, const char *what);
void ktest_skip(ktest_state *t, const char *why);

#define KTEST(name)                                                                 \
    static void ktest_fn_##name(ktest_state *);                                     \
    [[gnu::used]] static const ktest_case ktest_case_##name                         \
        __attribute__((section(".ktest"), aligned(8))) = {#name, ktest_fn_##name};  \
    static void ktest_fn_##name(ktest_state *__kt)

#define KEXPECT(cond)                                                               \
    do {                                                                            \
        if (!(cond))                                                                \
            ktest_fail(__kt, __FILE__, __LINE__, #cond);                            \
    } while (0)
#define KASSERT(cond)                                                               \
    do {                                                                            \
        if (!(cond)) {                                                              \
            ktest_fail(__kt, __FILE__, __LINE__, #cond);                            \
            return;                                                                 \
        }                                                                           \
    } while (0)

// Ends the case as skipped: it cannot run on this machine. Counted apart from
// passes, so that a case that tested nothing never reads as a pass.
#define KSKIP(why)                                                                  \
    do {                                                                            \
        ktest_skip(__kt, why);                                                      \
        return;                                                                     \
    } while (0)

// Runs the registered cases whose names start with `filter` (all when empty)
// and prints "ktest: N passed, N failed, N skipped"; answers the number of
// failed cases. A filter that selects no case is a failure of its own.
int ktest_run(const char *filter);
// Whether the command line asked for the cases, and for which name prefix.
bool ktest_requested(void);
const char *ktest_filter(void);
