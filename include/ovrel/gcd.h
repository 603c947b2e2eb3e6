#pragma once
#include <ovrel/types.h>

// Greatest common divisor (binary method); gcd(0, x) = x.
unsigned long gcd(unsigned long a, unsigned long b);
