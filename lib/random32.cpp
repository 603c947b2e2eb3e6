// The four-component Tausworthe generator (combined LFSRs, period ~2^113).
#include <ovrel/prandom.h>
#include <ovrel/percpu.h>
#include <ovrel/random.h>
#include <ovrel/string.h>

u32 prandom_u32_state(prandom_state *state)
{
#define TAUSWORTHE(s, a, b, c, d) ((((s) & (c)) << (d)) ^ ((((s) << (a)) ^ (s)) >> (b)))
    state->s1 = TAUSWORTHE(state->s1, 6U, 13U, 4294967294U, 18U);
    state->s2 = TAUSWORTHE(state->s2, 2U, 27U, 4294967288U, 2U);
    state->s3 = TAUSWORTHE(state->s3, 13U, 21U, 4294967280U, 7U);
    state->s4 = TAUSWORTHE(state->s4, 3U, 12U, 4294967168U, 13U);
#undef TAUSWORTHE
    return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

void prandom_bytes_state(prandom_state *state, void *buf, size_t bytes)
{
    u8 *ptr = (u8 *)buf;

    // Whole words in the processor's byte order...
    while (bytes >= sizeof(u32)) {
        u32 v = prandom_u32_state(state);
        memcpy(ptr, &v, sizeof(v));
        ptr += sizeof(u32);
        bytes -= sizeof(u32);
    }
    // ...then the tail from one more output, least significant byte first.
    if (bytes > 0) {
        u32 rem = prandom_u32_state(state);
        do {
            *ptr++ = (u8)rem;
            rem >>= 8;
        } while (--bytes > 0);
    }
}

void prandom_seed_full_state(prandom_state *pcpu_state)
{
    int i;

    for_each_possible_cpu(i) {
        prandom_state *state = per_cpu_ptr(pcpu_state, i);
        u32 seeds[4];

        get_random_bytes(&seeds, sizeof(seeds));
        state->s1 = __seed(seeds[0], 2U);
        state->s2 = __seed(seeds[1], 8U);
        state->s3 = __seed(seeds[2], 16U);
        state->s4 = __seed(seeds[3], 128U);

        // Mix the state before first use.
        for (int k = 0; k < 10; k++)
            prandom_u32_state(state);
    }
}
