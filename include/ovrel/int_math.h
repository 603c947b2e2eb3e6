#pragma once
// Integer power and square root.
#include <ovrel/types.h>

// base^exp modulo 2^64.
u64 int_pow(u64 base, unsigned int exp);
// floor(sqrt(x)).
unsigned long int_sqrt(unsigned long x);
