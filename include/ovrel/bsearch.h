#pragma once
// Binary search of a sorted array; cmp(key, element) answers negative, 0 or
// positive as the key sorts before, equal to or after the element.
#include <ovrel/compiler.h>

typedef int (*cmp_func_t)(const void *a, const void *b);
void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp);
