#pragma once
// An inclusive range of addresses [start, end].
#include <ovrel/types.h>

struct range {
    u64 start;
    u64 end;
};

static inline u64 range_len(const range *r) { return r->end - r->start + 1; }
