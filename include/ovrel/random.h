#pragma once
// The kernel's random-number generator: an input pool hashing everything it
// is fed, and a ChaCha20 generator keyed from it (one primary key, per-CPU
// keys derived from it). Callers take bytes and batched integers; entropy
// sources feed the pool; user space reads through getrandom and the
// "random"/"urandom" devices.
#include <ovrel/types.h>

struct notifier_block;

// --- outputs: never block, usable from any context, also before readiness ---
void get_random_bytes(void *buf, size_t len);
u8 get_random_u8(void);
u16 get_random_u16(void);
u32 get_random_u32(void);
u64 get_random_u64(void);
static inline unsigned long get_random_long(void) { return get_random_u64(); }
// A uniformly distributed number below ceil; ceil 0 gives a full 32-bit value.
u32 __get_random_u32_below(u32 ceil);
static inline u32 get_random_u32_below(u32 ceil) { return __get_random_u32_below(ceil); }
// Uniform in [floor, U32_MAX] and [floor, ceil].
static inline u32 get_random_u32_above(u32 floor) { return floor + 1 + __get_random_u32_below(~floor); }
static inline u32 get_random_u32_inclusive(u32 floor, u32 ceil)
{
    return floor + __get_random_u32_below(ceil - floor + 1);
}

// Whether the generator has been seeded from at least 256 credited bits.
bool rng_is_initialized(void);
// Sleeps until the generator is ready: 0, or -ERESTARTSYS on a signal.
[[nodiscard]] int wait_for_random_bytes(void);

// --- entropy sources ---
void add_device_randomness(const void *buf, size_t len);
void add_bootloader_randomness(const void *buf, size_t len);
void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy);
void add_interrupt_randomness(int irq);
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
// FIXME: disk completion timing (add_disk_randomness) comes with the block layer
void add_vmfork_randomness(const void *unique_vm_id, size_t len);
[[nodiscard]] int register_random_vmfork_notifier(notifier_block *nb);
[[nodiscard]] int unregister_random_vmfork_notifier(notifier_block *nb);

// --- start-up and system hooks ---
// Before timekeeping: processor/firmware seeds, the system name and the
// command line.
int random_init_early(const char *command_line);
// After timekeeping: clocks, the readiness switch, the power notifier.
int random_init(void);
// CPU hot-plug states "random:prepare" and "random:online".
int random_prepare_cpu(unsigned int cpu);
int random_online_cpu(unsigned int cpu);
