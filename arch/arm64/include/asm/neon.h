#pragma once
// Kernel use of the FP/SIMD registers. Code built for ordinary programs (the
// linked compression libraries) may only run between these two calls: the
// first saves the current task's FP/SIMD state and keeps the CPU to this
// task until the second. Nothing in between may sleep, and the bracket does
// not nest: calling kernel_neon_begin where may_use_simd() is false (inside
// the bracket, in a hard interrupt, before the system capabilities are
// final) stops the kernel.
void kernel_neon_begin(void);
void kernel_neon_end(void);
// Whether kernel_neon_begin may be called here.
bool may_use_simd(void);
