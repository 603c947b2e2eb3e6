// Host random numbers: a seeded generator, so runs are repeatable.
#include <ovrel/random.h>
#include <mutex>
#include <random>

static std::mutex random_lock;
static std::mt19937_64 random_gen(0x5eed);

void get_random_bytes(void *buf, size_t len)
{
    std::lock_guard<std::mutex> g(random_lock);
    unsigned char *p = (unsigned char *)buf;
    for (size_t i = 0; i < len; i++)
        p[i] = (unsigned char)random_gen();
}
u32 get_random_u32(void)
{
    std::lock_guard<std::mutex> g(random_lock);
    return (u32)random_gen();
}
u64 get_random_u64(void)
{
    std::lock_guard<std::mutex> g(random_lock);
    return random_gen();
}
u32 __get_random_u32_below(u32 ceil)
{
    std::lock_guard<std::mutex> g(random_lock);
    return (u32)std::uniform_int_distribution<u32>(0, ceil - 1)(random_gen);
}

// Restarts the generator, so that a test can repeat a random sequence.
void host_seed_random(u64 seed)
{
    std::lock_guard<std::mutex> g(random_lock);
    random_gen.seed(seed);
}
// Nothing on the host feeds the generator: events add no entropy.
void add_device_randomness(const void *buf, size_t len) {}
void add_interrupt_randomness(int irq) {}
