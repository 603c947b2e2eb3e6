#pragma once
#include <ovrel/types.h>

// Least common multiple; 0 when either argument is 0.
unsigned long lcm(unsigned long a, unsigned long b);
// lcm, or the non-zero argument when the lcm is 0.
unsigned long lcm_not_zero(unsigned long a, unsigned long b);
