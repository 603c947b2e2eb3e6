#pragma once
// Kernel use of the FP/SIMD registers. Code built for ordinary programs (the
// linked compression libraries) may only run between these two calls: the
// first saves the current task's FP/SIMD state and keeps the CPU to this
// task until the second. Nothing in between may sleep.
void kernel_neon_begin(void);
void kernel_neon_end(void);
