// Stand-ins of the random-number generator (character devices).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// --- the random-number generator (character devices) -------------------------------
// Not cryptographic: a mixing of the boot loader's seed and the counter.
static u64 rng_state = 0x9e3779b97f4a7c15ULL;
static u64 rng_next(void)
{
    rng_state ^= read_sysreg(cntvct_el0);
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state * 0x2545f4914f6cdd1dULL;
}
STANDIN void add_bootloader_randomness(const void *buf, size_t len)
{
    for (size_t i = 0; i < len; i++)
        rng_state = (rng_state ^ ((const u8 *)buf)[i]) * 0x100000001b3ULL;
}
STANDIN void add_device_randomness(const void *buf, size_t len) { add_bootloader_randomness(buf, len); }
STANDIN void get_random_bytes(void *buf, size_t len)
{
    u8 *p = (u8 *)buf;
    while (len) {
        u64 v = rng_next();
        size_t n = min(len, sizeof(v));
        memcpy(p, &v, n);
        p += n;
        len -= n;
    }
}
STANDIN bool rng_is_initialized(void) { return true; }
STANDIN u32 get_random_u32(void) { return (u32)rng_next(); }
STANDIN u64 get_random_u64(void) { return rng_next(); }
STANDIN int random_init_early(const char *command_line) { return 0; }
STANDIN int random_init(void) { return 0; }
