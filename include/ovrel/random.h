#pragma once
// The kernel's random-number generator (the character-device subsystem owns
// it); boot code feeds it and draws from it.
#include <ovrel/types.h>

void add_bootloader_randomness(const void *buf, size_t len);
void add_device_randomness(const void *buf, size_t len);
void get_random_bytes(void *buf, size_t len);
u32 get_random_u32(void);
u64 get_random_u64(void);
int random_init_early(const char *command_line);
int random_init(void);
// Whether the generator has been seeded well enough for keys.
bool rng_is_initialized(void);
// A uniformly distributed number below ceil (ceil > 0).
u32 __get_random_u32_below(u32 ceil);
static inline u32 get_random_u32_below(u32 ceil) { return __get_random_u32_below(ceil); }
