// The random-number generator in the image: readiness after boot, the
// outputs over lengths around the key and block sizes, the batched integers
// and bounded draws, the per-CPU state reset at CPU preparation, and the
// user-space interfaces through a test program.
#include "../../drivers/char/random_internal.h"
#include "ktest_user.h"
#include <ovrel/ktest.h>
#include <ovrel/printk.h>
#include <ovrel/random.h>
#include <ovrel/string.h>

KTEST(random_ready_after_boot)
{
    // without trusted seeds readiness may still be coming: jitter gets it
    KEXPECT(wait_for_random_bytes() == 0);
    KEXPECT(rng_is_initialized());
    KEXPECT(crng_init_state() == CRNG_READY);
    KEXPECT(random_init_bits() == POOL_BITS);
}

KTEST(random_bytes_lengths)
{
    static u8 buf[300], prev[300];
    static const size_t lens[] = { 0, 1, 31, 32, 33, 63, 64, 65, 128, 200, 299 };
    for (size_t len : lens) {
        memset(buf, 0xa5, sizeof(buf));
        get_random_bytes(buf, len);
        // nothing written past the request
        for (size_t i = len; i < sizeof(buf); i++)
            KASSERT(buf[i] == 0xa5);
        if (len >= 32) {
            // two requests never repeat, and no 64-byte block repeats the first
            KEXPECT(memcmp(buf, prev, 32) != 0);
            if (len >= 128)
                KEXPECT(memcmp(buf + 32, buf + 96, 32) != 0);
        }
        memcpy(prev, buf, sizeof(buf));
    }
}

KTEST(random_integers)
{
    // 200 draws of each width: all equal would mean a stuck batch
    u64 or64 = 0, and64 = ~0ULL;
    u32 or32 = 0, and32 = ~0U;
    unsigned int or16 = 0, or8 = 0;
    for (int i = 0; i < 200; i++) {
        u64 v = get_random_u64();
        or64 |= v;
        and64 &= v;
        u32 w = get_random_u32();
        or32 |= w;
        and32 &= w;
        or16 |= get_random_u16();
        or8 |= get_random_u8();
    }
    KEXPECT(or64 == ~0ULL && and64 == 0);
    KEXPECT(or32 == ~0U && and32 == 0);
    KEXPECT(or16 == 0xffff && or8 == 0xff);

    // bounded draws: 1 gives 0, 0 gives the full range, 10 hits every value
    bool seen[10] = {};
    u32 high = 0;
    for (int i = 0; i < 400; i++) {
        KASSERT(get_random_u32_below(1) == 0);
        u32 r = get_random_u32_below(10);
        KASSERT(r < 10);
        seen[r] = true;
        high |= get_random_u32_below(0);
        u32 in = get_random_u32_inclusive(5, 7);
        KASSERT(in >= 5 && in <= 7);
    }
    for (bool s : seen)
        KEXPECT(s);
    KEXPECT(high & 0x80000000U);
}

KTEST(random_prepare_cpu_resets)
{
    // a CPU prepared again derives a fresh key and refills its batches on
    // first use, which must still give working output
    unsigned long flags;
    local_irq_save(flags);
    KEXPECT(random_prepare_cpu(smp_processor_id()) == 0);
    u32 a = get_random_u32(), b = get_random_u32();
    local_irq_restore(flags);
    KEXPECT(a != b);
}

KTEST(random_reseed_keeps_output)
{
    // a reseed invalidates every batch: the next values still differ
    u64 before = get_random_u64();
    crng_reseed();
    u64 after = get_random_u64();
    KEXPECT(before != after);
    KEXPECT(rng_is_initialized());
}

KTEST(random_user_interfaces)
{
    int status = -1;
    KASSERT(ktest_user_run_named("random_user", &status) == 0);
    if (status != 0)
        pr_err("ktest: user program random_user: status %#x (check %d)\n", status, ktest_wexitstatus(status));
    KEXPECT(status == 0);
}
