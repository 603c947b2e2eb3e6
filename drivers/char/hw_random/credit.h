#pragma once
// Entropy credit of hardware-generator output, in whole bits, with the
// fraction (in 1/1024 bit) carried to the next round.
#include <ovrel/types.h>

// `bytes` of output at `quality` bits per 1024 bits; *carry holds the
// fraction left over from earlier rounds and keeps the new remainder.
size_t hwrng_credit_bits(size_t *carry, size_t bytes, u16 quality);
