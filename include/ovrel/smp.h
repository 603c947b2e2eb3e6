#pragma once
// declared ahead of its implementation
// Cross-CPU function calls.
#include <ovrel/types.h>

typedef void (*smp_call_func_t)(void *info);
// Runs func(info) on the CPU (waiting for it when `wait`); 0 or a negative error.
[[nodiscard]] int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
