// The workqueue rules that need no pools or threads: creation flags and
// max_active limits, the identity of unbound pool attributes, worker names,
// the idle-reaping rule and the sysfs texts. Portable: unit-tested on the host.
#include "workqueue_internal.h"
#include <ovrel/bitmap.h>
#include <ovrel/jhash.h>
#include <ovrel/kstrtox.h>
#include <ovrel/printk.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>

int wq_unbound_max_active_for(int nr_possible_cpus)
{
    int four = 4 * nr_possible_cpus;
    return four > (int)WQ_MAX_ACTIVE ? four : (int)WQ_MAX_ACTIVE;
}

int wq_clamp_max_active(int max_active, unsigned int flags, const char *name, int nr_possible_cpus)
{
    int lim = (flags & WQ_UNBOUND) ? wq_unbound_max_active_for(nr_possible_cpus) : (int)WQ_MAX_ACTIVE;
    if (max_active == 0)
        max_active = WQ_DFL_ACTIVE;
    if (max_active < 1 || max_active > lim) {
        pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
                max_active, name, 1, lim);
        max_active = max_active < 1 ? 1 : lim;
    }
    return max_active;
}

unsigned int wq_creation_flags(unsigned int flags, int max_active, bool power_efficient)
{
    // before the power-efficient rule: a queue that only becomes unbound
    // through the parameter is not made ordered
    if ((flags & WQ_UNBOUND) && max_active == 1)
        flags |= __WQ_ORDERED;
    if ((flags & WQ_POWER_EFFICIENT) && power_efficient)
        flags |= WQ_UNBOUND;
    return flags;
}

u32 wqattrs_hash(const workqueue_attrs *attrs)
{
    u32 hash = jhash(&attrs->nice, sizeof(attrs->nice), 0);
    size_t words = (NR_CPUS + BITS_PER_LONG - 1) / BITS_PER_LONG;
    return jhash(cpumask_bits(&attrs->cpumask), (u32)(words * sizeof(unsigned long)), hash);
}

// The 32-bit golden-ratio multiplicative hash, top bits.
unsigned int wqattrs_bucket(u32 hash)
{
    return (hash * 0x61C88647U) >> (32 - UNBOUND_POOL_HASH_ORDER);
}

bool wqattrs_equal(const workqueue_attrs *a, const workqueue_attrs *b)
{
    return a->nice == b->nice && cpumask_equal(&a->cpumask, &b->cpumask);
}

void copy_workqueue_attrs(workqueue_attrs *to, const workqueue_attrs *from)
{
    to->nice = from->nice;
    cpumask_copy(&to->cpumask, &from->cpumask);
    // copied for the workqueue's own attributes; pools clear it themselves
    to->no_numa = from->no_numa;
}

void wq_format_worker_id(char *buf, size_t size, int pool_cpu, int pool_id, int worker_id, int nice)
{
    if (pool_cpu >= 0)
        scnprintf(buf, size, "%d:%d%s", pool_cpu, worker_id, nice < 0 ? "H" : "");
    else
        scnprintf(buf, size, "u%d:%d", pool_id, worker_id);
}

bool wq_too_many_workers(int nr_idle, int nr_workers, bool manager_active)
{
    // the manager counts as idle: it is about to create or has just left
    int idle = nr_idle + (manager_active ? 1 : 0);
    int busy = nr_workers - idle;
    return idle > 2 && (idle - 2) * 4 >= busy;
}

bool wq_drain_should_warn(unsigned int tries)
{
    return tries == 10 || (tries % 100 == 0 && tries <= 1000);
}

// ---- sysfs texts -----------------------------------------------------------------------------
int wq_sysfs_show_int(char *buf, int value) { return scnprintf(buf, PAGE_SIZE, "%d\n", value); }

int wq_sysfs_show_cpumask(char *buf, const cpumask *mask)
{
    int n = bitmap_format(buf, PAGE_SIZE - 1, false, cpumask_bits(mask), (int)nr_cpu_ids);
    buf[n++] = '\n';
    buf[n] = 0;
    return n;
}

int wq_sysfs_parse_max_active(const char *buf, int *out)
{
    int v;
    if (kstrtoint(buf, 10, &v) || v <= 0)
        return -EINVAL;
    *out = v;
    return 0;
}

int wq_sysfs_parse_nice(const char *buf, int *out)
{
    int v;
    if (kstrtoint(buf, 10, &v) || v < -20 || v > 19)
        return -EINVAL;
    *out = v;
    return 0;
}

int wq_sysfs_parse_numa(const char *buf, bool *no_numa)
{
    int v;
    if (kstrtoint(buf, 10, &v))
        return -EINVAL;
    *no_numa = !v;
    return 0;
}

int wq_sysfs_parse_cpumask(const char *buf, size_t count, cpumask *out)
{
    cpumask_clear(out);
    return bitmap_parse(buf, (unsigned int)count, cpumask_bits(out), (int)nr_cpumask_bits);
}

int wq_sysfs_show_pool_ids(char *buf, const int *pool_ids, int nr_nodes)
{
    int n = 0;
    for (int node = 0; node < nr_nodes; node++)
        n += scnprintf(buf + n, PAGE_SIZE - n, "%s%d:%d", node ? " " : "", node, pool_ids[node]);
    n += scnprintf(buf + n, PAGE_SIZE - n, "\n");
    return n;
}
