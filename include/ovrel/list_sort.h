#pragma once
// Stable bottom-up merge sort of a list_head ring, without allocation.
#include <ovrel/list.h>

// Positive when a sorts after b. During very long sorts cmp is also called
// with the same element twice now and then (result ignored), so that it may
// yield the processor.
typedef int (*list_cmp_func_t)(void *priv, const list_head *a, const list_head *b);

void list_sort(void *priv, list_head *head, list_cmp_func_t cmp);
