#pragma once
// 64-bit multiply-divide helpers that avoid 128-bit intermediates.
#include <ovrel/types.h>

// a * b / c; when the product would overflow, precision is lost instead.
u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c);
// Quotient by repeated subtraction, for quotients known to be small.
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
