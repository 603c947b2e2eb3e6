#pragma once
// Running small user programs in processes of their own from in-kernel test
// cases. The programs (tests/kernel/user/*.c) are flat AArch64 images linked
// at KTEST_UPROG_BASE and embedded in the test image; each reports by its
// exit code: 0 = every check passed, N = check N failed.
#include <ovrel/types.h>

// Where a program's image starts (its entry point) in its address space.
#define KTEST_UPROG_BASE 0x400000UL
// Its stack: KTEST_UPROG_STACK_SIZE bytes ending at KTEST_UPROG_STACK_TOP.
#define KTEST_UPROG_STACK_TOP 0x7ff000000000UL
#define KTEST_UPROG_STACK_SIZE (64UL * 1024)
// Room the image gets beyond its own bytes (zeroed data of the program).
#define KTEST_UPROG_SLACK (16UL * 1024)

// An embedded program: its bytes.
struct ktest_uprog {
    const char *name;
    const u8 *image;
    size_t len;
};

// The embedded program called `name` (the file name without ".c"), or
// null when the test image has none of that name.
const ktest_uprog *ktest_uprog_find(const char *name);

// Runs `image` in a new process (child of the caller) and waits for it to
// end. Answers 0 with the wait status in *status (exit code << 8, or the
// signal number that ended it), or a negative error when the process could
// not be made or waited for.
[[nodiscard]] int ktest_user_run(const u8 *image, size_t len, int *status);

// The same by program name; -ENOENT when there is no such program.
[[nodiscard]] int ktest_user_run_named(const char *name, int *status);

// Wait-status decoding (what the kernel reports, not what a program sees).
static inline bool ktest_wifexited(int status) { return (status & 0x7f) == 0; }
static inline int ktest_wexitstatus(int status) { return (status >> 8) & 0xff; }
static inline int ktest_wtermsig(int status) { return status & 0x7f; }

// The same with `arg` in the program's x0 (umain's argument).
[[nodiscard]] int ktest_user_run_named_arg(const char *name, unsigned long arg, int *status);
