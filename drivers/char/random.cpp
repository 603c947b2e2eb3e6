// The random-number generator core: the input pool (a running BLAKE2s hash
// with a count of credited bits), extraction of seeds from it, the primary
// ChaCha20 key reseeded from the pool, per-CPU keys derived from the primary
// one, and the outputs get_random_bytes and the batched integers.
//
// Locking: base_crng_lock, then input_pool_lock; both with interrupts off,
// so every output works from interrupt context. Per-CPU keys and batches are
// guarded by disabling interrupts on their CPU. init_bits changes only by
// compare-and-exchange; crng_init and the primary generation are read
// without locks (a stale read costs at most an extra refresh).
#define pr_fmt(fmt) "random: " fmt
#include "random_internal.h"
#include <ovrel/bug.h>
#include <ovrel/crypto/blake2s.h>
#include <ovrel/crypto/utils.h>
#include <ovrel/fasync.h>
#include <ovrel/irqflags.h>
#include <ovrel/jiffies.h>
#include <ovrel/kernel.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/random.h>
#include <ovrel/signal.h>
#include <ovrel/string.h>
#include <ovrel/timekeeping.h>
#include <ovrel/workqueue.h>

// --- the input pool ---

DEFINE_SPINLOCK(input_pool_lock);
// An unkeyed BLAKE2s state for a 32-byte digest, ready before any code runs
// (boot-loader seeds arrive before the generator's own start-up).
static blake2s_state input_pool_hash __guarded_by(input_pool_lock) = {
    .h = { 0x6A09E667U ^ 0x01010020U, 0xBB67AE85U, 0x3C6EF372U, 0xA54FF53AU, 0x510E527FU, 0x9B05688CU,
           0x1F83D9ABU, 0x5BE0CD19U },
    .outlen = BLAKE2S_HASH_SIZE,
};
static unsigned int input_pool_init_bits;

void _mix_pool_bytes(const void *buf, size_t len) { blake2s_update(&input_pool_hash, (const u8 *)buf, len); }

void mix_pool_bytes(const void *buf, size_t len)
{
    guard<spinlock_irqsave> g(&input_pool_lock);
    _mix_pool_bytes(buf, len);
}

unsigned int random_init_bits(void) { return READ_ONCE(input_pool_init_bits); }

// 32 bytes of seed. The pool hash is finalised and at once re-keyed with a
// value derived from it, so the pool is never read twice under one key.
static void extract_entropy(u8 out[32])
{
    u8 seed[BLAKE2S_HASH_SIZE], next_key[BLAKE2S_HASH_SIZE];
    struct {
        unsigned long seeds[4];
        unsigned long counter;
    } block;
    static_assert(sizeof(block) == 40);

    for (size_t i = 0; i < ARRAY_SIZE(block.seeds);) {
        size_t n = random_arch_seed_words(&block.seeds[i], ARRAY_SIZE(block.seeds) - i);
        if (!n) {
            block.seeds[i] = random_get_entropy();
            n = 1;
        }
        i += n;
    }

    {
        guard<spinlock_irqsave> g(&input_pool_lock);
        blake2s_final(&input_pool_hash, seed);
        block.counter = 0;
        blake2s(next_key, (const u8 *)&block, seed, sizeof(next_key), sizeof(block), sizeof(seed));
        blake2s_init_key(&input_pool_hash, BLAKE2S_HASH_SIZE, next_key, sizeof(next_key));
    }
    memzero_explicit(next_key, sizeof(next_key));

    block.counter = 1;
    blake2s(out, (const u8 *)&block, seed, 32, sizeof(block), sizeof(seed));
    memzero_explicit(seed, sizeof(seed));
    memzero_explicit(&block, sizeof(block));
}

// --- the generator ---

static DEFINE_SPINLOCK(base_crng_lock);
static u8 base_crng_key[CHACHA_KEY_SIZE] __guarded_by(base_crng_lock);
// Written under base_crng_lock, read without it.
static unsigned long base_crng_birth;
static unsigned long base_crng_generation;

// Per CPU: a key derived from the primary one at `generation`; all ones
// never matches, so a fresh CPU derives its key on first use.
struct crng_percpu {
    u8 key[CHACHA_KEY_SIZE];
    unsigned long generation;
};
static DEFINE_PER_CPU(crng_percpu, crngs) = { .generation = ULONG_MAX };

static u32 crng_init = CRNG_EMPTY;
// Turned on some time after crng_init reached CRNG_READY. A plain word:
// hot paths pay one load, and it never goes back.
static bool crng_ready_switch;

u32 crng_init_state(void) { return READ_ONCE(crng_init); }

bool crng_ready(void) { return likely(READ_ONCE(crng_ready_switch)) || READ_ONCE(crng_init) >= CRNG_READY; }

bool rng_is_initialized(void) { return crng_ready(); }

void crng_set_ready(void) { WRITE_ONCE(crng_ready_switch, true); }

static bool early_boot = true;

unsigned long crng_reseed_interval(void)
{
    if (READ_ONCE(early_boot)) {
        bool still_early = true;
        unsigned long interval = crng_interval_for_uptime(ktime_get_seconds(), &still_early);
        if (!still_early)
            WRITE_ONCE(early_boot, false);
        return interval;
    }
    return CRNG_RESEED_INTERVAL;
}

void crng_reseed(void)
{
    u8 key[CHACHA_KEY_SIZE];
    extract_entropy(key);
    {
        guard<spinlock_irqsave> g(&base_crng_lock);
        memcpy(base_crng_key, key, sizeof(key));
        unsigned long next_gen = base_crng_generation + 1;
        if (next_gen == ULONG_MAX)
            ++next_gen;
        WRITE_ONCE(base_crng_generation, next_gen);
        WRITE_ONCE(base_crng_birth, jiffies);
        if (!READ_ONCE(crng_ready_switch))
            WRITE_ONCE(crng_init, CRNG_READY);
    }
    memzero_explicit(key, sizeof(key));
}

void crng_make_state(u32 chacha_state[CHACHA_STATE_WORDS], u8 *out, size_t len)
{
    BUG_ON(len > 32);

    // Before readiness every request works on the primary key: in the empty
    // state it extracts afresh from the pool each time.
    if (!crng_ready()) {
        guard<spinlock_irqsave> g(&base_crng_lock);
        if (READ_ONCE(crng_init) < CRNG_READY) {
            if (crng_init == CRNG_EMPTY)
                extract_entropy(base_crng_key);
            crng_fast_key_erasure(base_crng_key, chacha_state, out, len);
            return;
        }
    }

    if (time_is_before_jiffies(READ_ONCE(base_crng_birth) + crng_reseed_interval()))
        crng_reseed();

    unsigned long flags;
    local_irq_save(flags);
    crng_percpu *crng = this_cpu_ptr(&crngs);
    if (crng->generation != READ_ONCE(base_crng_generation)) {
        // the primary key is erased forward by the derivation too
        spin_lock(&base_crng_lock);
        crng_fast_key_erasure(base_crng_key, chacha_state, crng->key, sizeof(crng->key));
        crng->generation = base_crng_generation;
        spin_unlock(&base_crng_lock);
    }
    crng_fast_key_erasure(crng->key, chacha_state, out, len);
    local_irq_restore(flags);
}

static void _get_random_bytes(void *buf, size_t len)
{
    u32 chacha_state[CHACHA_STATE_WORDS];
    u8 tmp[CHACHA_BLOCK_SIZE];
    u8 *p = (u8 *)buf;
    if (!len)
        return;
    size_t first = min_t(size_t, 32, len);
    crng_make_state(chacha_state, p, first);
    p += first;
    len -= first;
    while (len) {
        if (len < CHACHA_BLOCK_SIZE) {
            crng_next_block(chacha_state, tmp);
            memcpy(p, tmp, len);
            memzero_explicit(tmp, sizeof(tmp));
            break;
        }
        crng_next_block(chacha_state, p);
        p += CHACHA_BLOCK_SIZE;
        len -= CHACHA_BLOCK_SIZE;
    }
    memzero_explicit(chacha_state, sizeof(chacha_state));
}

void get_random_bytes(void *buf, size_t len) { _get_random_bytes(buf, len); }

// Per CPU and width: 96 bytes of output handed out one integer at a time,
// each entry cleared once used; a reseed (new generation) invalidates it.
template <typename T> struct random_batch {
    T entropy[96 / sizeof(T)];
    unsigned long generation;
    unsigned int position;
};
static DEFINE_PER_CPU(random_batch<u8>, batched_entropy_u8) = { .position = UINT_MAX };
static DEFINE_PER_CPU(random_batch<u16>, batched_entropy_u16) = { .position = UINT_MAX };
static DEFINE_PER_CPU(random_batch<u32>, batched_entropy_u32) = { .position = UINT_MAX };
static DEFINE_PER_CPU(random_batch<u64>, batched_entropy_u64) = { .position = UINT_MAX };

template <typename T> static T get_random_batched(random_batch<T> *pcpu_batch)
{
    T ret;
    unsigned long next_gen = READ_ONCE(base_crng_generation);
    if (!crng_ready()) {
        _get_random_bytes(&ret, sizeof(ret));
        return ret;
    }
    unsigned long flags;
    local_irq_save(flags);
    random_batch<T> *batch = this_cpu_ptr(pcpu_batch);
    if (batch->position >= ARRAY_SIZE(batch->entropy) || next_gen != batch->generation) {
        _get_random_bytes(batch->entropy, sizeof(batch->entropy));
        batch->position = 0;
        batch->generation = next_gen;
    }
    ret = batch->entropy[batch->position];
    batch->entropy[batch->position] = 0;
    ++batch->position;
    local_irq_restore(flags);
    return ret;
}

u8 get_random_u8(void) { return get_random_batched(&batched_entropy_u8); }
u16 get_random_u16(void) { return get_random_batched(&batched_entropy_u16); }
u32 get_random_u32(void) { return get_random_batched(&batched_entropy_u32); }
u64 get_random_u64(void) { return get_random_batched(&batched_entropy_u64); }

static u32 next_u32(void *) { return get_random_u32(); }
u32 __get_random_u32_below(u32 ceil) { return random_u32_below_with(ceil, next_u32, nullptr); }

int random_prepare_cpu(unsigned int cpu)
{
    per_cpu_ptr(&crngs, cpu)->generation = ULONG_MAX;
    per_cpu_ptr(&batched_entropy_u8, cpu)->position = UINT_MAX;
    per_cpu_ptr(&batched_entropy_u16, cpu)->position = UINT_MAX;
    per_cpu_ptr(&batched_entropy_u32, cpu)->position = UINT_MAX;
    per_cpu_ptr(&batched_entropy_u64, cpu)->position = UINT_MAX;
    return 0;
}

// --- crediting and readiness ---

DECLARE_WAIT_QUEUE_HEAD(crng_init_wait);
fasync_struct *random_fasync_list;

static void crng_set_ready_work(work_struct *) { crng_set_ready(); }

void credit_init_bits(size_t bits)
{
    static DECLARE_WORK(set_ready, crng_set_ready_work);
    if (!bits)
        return;
    unsigned int add = (unsigned int)min_t(size_t, bits, POOL_BITS);
    unsigned int orig = READ_ONCE(input_pool_init_bits), next;
    do {
        next = credit_new_bits(orig, add);
    } while (!__atomic_compare_exchange_n(&input_pool_init_bits, &orig, next, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));

    if (orig < POOL_READY_BITS && next >= POOL_READY_BITS) {
        crng_reseed(); // sets crng_init to CRNG_READY
        // until the workqueues exist random_init turns the switch on
        if (system_unbound_wq)
            queue_work(system_unbound_wq, &set_ready);
        wake_up_interruptible_all(&crng_init_wait);
        kill_fasync(&random_fasync_list, SIGIO, POLL_IN);
        pr_notice("crng init done\n");
        if (urandom_warning.missed)
            pr_notice("%d urandom warning(s) missed due to ratelimiting\n", urandom_warning.missed);
    } else if (orig < POOL_EARLY_BITS && next >= POOL_EARLY_BITS) {
        guard<spinlock_irqsave> g(&base_crng_lock);
        if (crng_init == CRNG_EMPTY) {
            extract_entropy(base_crng_key);
            WRITE_ONCE(crng_init, CRNG_EARLY);
        }
    }
}
