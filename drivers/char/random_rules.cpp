// The generator's pure steps: fast key erasure, the reseed schedule, the
// bounded draw, interrupt mixing, timing estimates and the jitter check.
// Built for the host too, where they are unit-tested.
#include "random_internal.h"
#include <ovrel/bitops.h>
#include <ovrel/bug.h>
#include <ovrel/crypto/utils.h>
#include <ovrel/jiffies.h>
#include <ovrel/string.h>

void crng_fast_key_erasure(u8 key[CHACHA_KEY_SIZE], u32 chacha_state[CHACHA_STATE_WORDS], u8 *out, size_t len)
{
    u8 first_block[CHACHA_BLOCK_SIZE];
    BUG_ON(len > 32);
    chacha_init_consts(chacha_state);
    memcpy(&chacha_state[4], key, CHACHA_KEY_SIZE);
    memset(&chacha_state[12], 0, sizeof(u32) * 4);
    chacha_block_generic(chacha_state, first_block, 20);
    // the key is erased forward at once: a later compromise cannot recover
    // what was handed out under it
    memcpy(key, first_block, CHACHA_KEY_SIZE);
    memcpy(out, first_block + CHACHA_KEY_SIZE, len);
    memzero_explicit(first_block, sizeof(first_block));
}

void crng_next_block(u32 chacha_state[CHACHA_STATE_WORDS], u8 *out)
{
    chacha_block_generic(chacha_state, out, 20);
    if (chacha_state[12] == 0)
        ++chacha_state[13];
}

unsigned long crng_interval_for_uptime(time64_t uptime, bool *early_boot)
{
    if (uptime >= CRNG_RESEED_INTERVAL / HZ * 2) {
        *early_boot = false;
        return CRNG_RESEED_INTERVAL;
    }
    unsigned long half = (unsigned long)(uptime / 2) * HZ;
    return half > CRNG_RESEED_START_INTERVAL ? half : CRNG_RESEED_START_INTERVAL;
}

u32 random_u32_below_with(u32 ceil, u32 (*next)(void *), void *arg)
{
    u32 r = next(arg);
    if (!ceil)
        return r;
    u64 mult = (u64)ceil * r;
    if ((u32)mult < ceil) {
        u32 bound = (0U - ceil) % ceil; // (2^32 - ceil) mod ceil
        while ((u32)mult < bound)
            mult = (u64)ceil * next(arg);
    }
    return (u32)(mult >> 32);
}

static inline unsigned long rol64_(unsigned long w, unsigned int s) { return (w << s) | (w >> (64 - s)); }

static inline void sip_round(unsigned long &v0, unsigned long &v1, unsigned long &v2, unsigned long &v3)
{
    v0 += v1; v1 = rol64_(v1, 13); v1 ^= v0; v0 = rol64_(v0, 32);
    v2 += v3; v3 = rol64_(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rol64_(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rol64_(v1, 17); v1 ^= v2; v2 = rol64_(v2, 32);
}

void fast_mix(unsigned long pool[4], unsigned long a, unsigned long b)
{
    pool[3] ^= a;
    sip_round(pool[0], pool[1], pool[2], pool[3]);
    pool[0] ^= a;
    pool[3] ^= b;
    sip_round(pool[0], pool[1], pool[2], pool[3]);
    pool[0] ^= b;
}

static inline long abs_long(long v) { return v < 0 ? -v : v; }

unsigned int timing_history_bits(timing_history *state, unsigned long now)
{
    long delta = (long)(now - (unsigned long)state->last_time);
    state->last_time = (long)now;
    long delta2 = delta - state->last_delta;
    state->last_delta = delta;
    long delta3 = delta2 - state->last_delta2;
    state->last_delta2 = delta2;

    long d = abs_long(delta);
    if (abs_long(delta2) < d)
        d = abs_long(delta2);
    if (abs_long(delta3) < d)
        d = abs_long(delta3);
    // the highest set bit of d/2 (1-based), at most 11
    u32 v = (u32)(d >> 1);
    unsigned int bits = v ? 32 - (unsigned int)__builtin_clz(v) : 0;
    return bits < 11 ? bits : 11;
}

unsigned int jitter_samples_per_bit(unsigned int changes)
{
    return (8192 + changes) / (changes + 1); // ceil(8192 / (changes + 1))
}
