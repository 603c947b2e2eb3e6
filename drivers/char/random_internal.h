#pragma once
// Shared between the generator core, its entropy sources and its user
// interfaces. The pure steps (random_rules.cpp) are also built for the host.
#include <ovrel/crypto/chacha.h>
#include <ovrel/ratelimit.h>
#include <ovrel/spinlock.h>
#include <ovrel/thread_safety.h>
#include <ovrel/types.h>
#include <ovrel/wait.h>

struct fasync_struct;
struct notifier_block;

// Pool capacity and the two thresholds, in credited bits.
#define POOL_BITS 256
#define POOL_READY_BITS 256
#define POOL_EARLY_BITS 128

// Reseed intervals in jiffies: a minute normally, from a second upwards
// (half the uptime) while the system is young.
#define CRNG_RESEED_INTERVAL (60 * HZ)
#define CRNG_RESEED_START_INTERVAL HZ

enum crng_init_state : u32 { CRNG_EMPTY = 0, CRNG_EARLY = 1, CRNG_READY = 2 };

// --- pure steps ---

// One fast-key-erasure step: the first ChaCha20 block under `key` replaces
// the key and gives up to 32 bytes of `out`; `state` is left holding the old
// key with counter 1 for further blocks, and the caller wipes it.
void crng_fast_key_erasure(u8 key[CHACHA_KEY_SIZE], u32 chacha_state[CHACHA_STATE_WORDS], u8 *out, size_t len);
// The next ChaCha20 block from `state`, carrying into word 13.
void crng_next_block(u32 chacha_state[CHACHA_STATE_WORDS], u8 *out);

// The reseed interval for an uptime in seconds while early boot lasts;
// clears *early_boot from 120 seconds on.
unsigned long crng_interval_for_uptime(time64_t uptime, bool *early_boot);

// The credit step: the new bit count after adding `bits` to `orig`.
static inline unsigned int credit_new_bits(unsigned int orig, unsigned int bits)
{
    unsigned int add = bits < POOL_BITS ? bits : POOL_BITS;
    unsigned int n = orig + add;
    return n < POOL_BITS ? n : POOL_BITS;
}

// A uniform value below ceil drawn from `next` (multiply and keep the high
// word, rejecting the few low words that would bias it); ceil 0 gives the raw
// draw.
u32 random_u32_below_with(u32 ceil, u32 (*next)(void *), void *arg);

// Two words into a per-CPU interrupt pool: two SipHash rounds.
void fast_mix(unsigned long pool[4], unsigned long a, unsigned long b);
// The SipHash initialisation constants a fresh interrupt pool starts from.
#define FAST_POOL_INIT { 0x736f6d6570736575UL, 0x646f72616e646f6dUL, 0x6c7967656e657261UL, 0x7465646279746573UL }

// Timing history of an event source, in jiffies.
struct timing_history {
    long last_time, last_delta, last_delta2;
};
// Updates the history with an event at `now`; the entropy estimate in bits
// (0 to 11) from the smallest of the first three differences.
unsigned int timing_history_bits(timing_history *state, unsigned long now);

// Cycle-counter samples per credited bit from the number of changes seen in
// 8192 reads; above 16 the counter is too coarse for jitter entropy.
unsigned int jitter_samples_per_bit(unsigned int changes);
#define JITTER_MAX_SAMPLES_PER_BIT (HZ / 15)

// --- the core (random.cpp) ---
bool crng_ready(void);
void mix_pool_bytes(const void *buf, size_t len);
// The pool lock (always with interrupts off) and absorption under it, for
// callers that absorb several pieces at once.
extern spinlock input_pool_lock;
void _mix_pool_bytes(const void *buf, size_t len) __requires(input_pool_lock);
void credit_init_bits(size_t bits);
void crng_reseed(void);
void crng_make_state(u32 chacha_state[CHACHA_STATE_WORDS], u8 *out, size_t len);
void crng_set_ready(void);
unsigned long crng_reseed_interval(void);
u32 crng_init_state(void);
unsigned int random_init_bits(void);
extern wait_queue_head crng_init_wait;
extern fasync_struct *random_fasync_list;
// The urandom warning limiter: its refused count is reported at readiness.
extern rate_limit_state urandom_warning;
extern int urandom_warning_budget;

// --- entropy sources (random_sources.cpp) ---
// Generates jitter entropy until ready, a signal, or a too coarse counter.
void try_to_generate_entropy(void);
// The cycle counter (0 when there is none).
unsigned long random_get_entropy(void);

// The power-management notifier callback.
int random_pm_notification(notifier_block *nb, unsigned long action, void *data);

// --- processor and firmware seeds (random_arch.cpp) ---
// Up to `max` seed words from the firmware random service, then one from
// the reseeded or plain random register; the count delivered (0 when none).
size_t random_arch_seed_words(unsigned long *out, size_t max);
// The start-up variant: the firmware service, else RNDR when this CPU's
// identification register (or the established system capability) has it.
size_t random_arch_boot_words(unsigned long *out, size_t max);
