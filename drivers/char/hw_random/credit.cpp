// Crediting hardware-generator output: quality is entropy per 1024 bits, so
// a round of `bytes` carries bytes * 8 * quality / 1024 bits. What does not
// make a whole bit is carried, and only what is left after crediting, so
// no fraction is ever counted twice.
#include "credit.h"

size_t hwrng_credit_bits(size_t *carry, size_t bytes, u16 quality)
{
    size_t entropy = *carry + bytes * quality * 8;
    *carry = entropy % 1024;
    return entropy / 1024;
}
