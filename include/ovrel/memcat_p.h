#pragma once
// Joins two NULL-terminated pointer arrays into one new NULL-terminated
// array (a's elements, then b's); the caller frees it with kfree. NULL when
// memory runs out or the size would overflow.
#include <ovrel/compiler.h>

void **__memcat_p(void **a, void **b);
#define memcat_p(a, b) ((__typeof__(*(a)) *)__memcat_p((void **)(a), (void **)(b)))
