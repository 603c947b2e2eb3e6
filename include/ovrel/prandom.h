#pragma once
// Seeded pseudo-random state owned by the caller: the four-component
// Tausworthe generator with a period of about 2^113. Fast and statistically
// good, not cryptographically secure. The caller serialises use of a state.
#include <ovrel/types.h>

struct prandom_state {
    u32 s1, s2, s3, s4; // each above its minimum: 2, 8, 16, 128
};

u32 prandom_u32_state(prandom_state *state);
void prandom_bytes_state(prandom_state *state, void *buf, size_t nbytes);
// Seeds every possible CPU's state (a per-CPU pointer) from the kernel's
// random-number generator.
void prandom_seed_full_state(prandom_state *pcpu_state);

// A seed below a component's minimum is raised by that minimum.
static inline u32 __seed(u32 x, u32 m) { return (x < m) ? x + m : x; }
