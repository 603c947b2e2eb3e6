// Boot glue of pointer hashing: the two boot options and the initcall that
// fills the pointer-hash key once the random-number generator is ready.
#include "vsprintf.h"
#include <ovrel/init.h>
#include <ovrel/random.h>
#include <ovrel/siphash.h>
#include <ovrel/string.h>

early_param("no_hash_pointers", no_hash_pointers_enable);
early_param("debug_boot_weak_hash", debug_boot_weak_hash_enable);

static void fill_ptr_key_workfn(void)
{
    u8 key[sizeof(siphash_key_t)];

    if (!rng_is_initialized()) {
        // FIXME: queue this again as delayed work on a system workqueue
        // after 500 jiffies once workqueues exist; until then plain "%p"
        // keeps printing "(____ptrval____)" when the generator was not ready.
        return;
    }
    get_random_bytes(key, sizeof(key));
    fill_ptr_key(key); // publishes the key before the filled flag
    memset(key, 0, sizeof(key));
}

static int __init vsprintf_init_hashval(void)
{
    fill_ptr_key_workfn();
    return 0;
}
subsys_initcall(vsprintf_init_hashval);

int kptr_restrict_access(void)
{
    // FIXME: answer 1 when the current task has the syslog capability
    // (has_capability_noaudit with 34) and unchanged user and group ids,
    // once tasks carry credentials. Until then nobody sees the real value.
    return 0;
}
