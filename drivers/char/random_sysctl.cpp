// The "kernel/random" directory of /proc/sys: the pool's size and credited
// bits, two values kept for old tools (read-only in effect), the boot id
// (made once, on first read) and a fresh UUID on every read of "uuid".
#include "random_internal.h"
#include <ovrel/errno.h>
#include <ovrel/guard.h>
#include <ovrel/init.h>
#include <ovrel/jiffies.h>
#include <ovrel/sprintf.h>
#include <ovrel/spinlock.h>
#include <ovrel/sysctl.h>
#include <ovrel/uuid.h>

static int sysctl_poolsize = POOL_BITS;
static int sysctl_random_write_wakeup_bits = POOL_READY_BITS;
static int sysctl_random_min_urandom_seed = CRNG_RESEED_INTERVAL / HZ;
static u8 sysctl_bootid[UUID_SIZE];
static DEFINE_SPINLOCK(bootid_spinlock);

// "uuid" (no data): a new random UUID per read; "boot_id": generated once.
// Byte 8 of a version-4 UUID always has its variant bits set, so 0 there
// means not generated yet.
static int proc_do_uuid(ctl_table *table, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    u8 tmp_uuid[UUID_SIZE], *uuid;
    char uuid_string[UUID_STRING_LEN + 1];
    ctl_table fake_table = {};
    fake_table.data = uuid_string;
    fake_table.maxlen = UUID_STRING_LEN;

    if (write)
        return -EPERM;
    uuid = (u8 *)table->data;
    if (!uuid) {
        uuid = tmp_uuid;
        generate_random_uuid(uuid);
    } else {
        guard<spinlock> g(&bootid_spinlock);
        if (!uuid[8])
            generate_random_uuid(uuid);
    }
    snprintf(uuid_string, sizeof(uuid_string), "%pU", uuid);
    return proc_dostring(&fake_table, 0, buf, lenp, ppos);
}

// Old tools write these; the write is accepted and changes nothing.
static int proc_do_rointvec(ctl_table *table, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    return write ? 0 : proc_dointvec(table, 0, buf, lenp, ppos);
}

static ctl_table random_table[] = {
    { .procname = "poolsize", .data = &sysctl_poolsize, .maxlen = sizeof(int), .mode = 0444,
      .proc_handler = proc_dointvec },
    { .procname = "entropy_avail", .data = &input_pool_init_bits, .maxlen = sizeof(int), .mode = 0444,
      .proc_handler = proc_dointvec },
    { .procname = "write_wakeup_threshold", .data = &sysctl_random_write_wakeup_bits, .maxlen = sizeof(int),
      .mode = 0644, .proc_handler = proc_do_rointvec },
    { .procname = "urandom_min_reseed_secs", .data = &sysctl_random_min_urandom_seed, .maxlen = sizeof(int),
      .mode = 0644, .proc_handler = proc_do_rointvec },
    { .procname = "boot_id", .data = &sysctl_bootid, .maxlen = 0, .mode = 0444, .proc_handler = proc_do_uuid },
    { .procname = "uuid", .data = nullptr, .maxlen = 0, .mode = 0444, .proc_handler = proc_do_uuid },
    {},
};

static int __init random_sysctls_init(void)
{
    register_sysctl_init("kernel/random", random_table);
    return 0;
}
device_initcall(random_sysctls_init);
