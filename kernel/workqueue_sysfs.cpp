// The workqueue files of the "workqueue" bus: what each shows and what a
// write changes. FIXME: the bus, the devices and the registration of
// WQ_SYSFS workqueues come with sysfs and the driver core; these are the
// handlers their attributes will call.
#include "workqueue_internal.h"
#include <ovrel/cpuhotplug.h>
#include <ovrel/errno.h>
#include <ovrel/mmzone.h>

ssize_t wq_per_cpu_show(workqueue *wq, char *buf) { return wq_sysfs_show_int(buf, !(wq->flags & WQ_UNBOUND)); }

ssize_t wq_max_active_show(workqueue *wq, char *buf) { return wq_sysfs_show_int(buf, wq->saved_max_active); }

ssize_t wq_max_active_store(workqueue *wq, const char *buf, size_t count)
{
    int val;
    if (wq_sysfs_parse_max_active(buf, &val))
        return -EINVAL;
    workqueue_set_max_active(wq, val);
    return (ssize_t)count;
}

ssize_t wq_pool_ids_show(workqueue *wq, char *buf)
{
    int ids[MAX_NUMNODES];
    int nodes = nr_node_ids < MAX_NUMNODES ? nr_node_ids : MAX_NUMNODES;
    cpus_read_lock();
    rcu_read_lock();
    for (int node = 0; node < nodes; node++)
        ids[node] = READ_ONCE(wq->numa_pwq_tbl[node])->pool->id;
    rcu_read_unlock();
    cpus_read_unlock();
    return wq_sysfs_show_pool_ids(buf, ids, nodes);
}

ssize_t wq_nice_show(workqueue *wq, char *buf)
{
    mutex_lock(&wq->mutex);
    ssize_t n = wq_sysfs_show_int(buf, wq->unbound_attrs->nice);
    mutex_unlock(&wq->mutex);
    return n;
}

ssize_t wq_cpumask_show(workqueue *wq, char *buf)
{
    mutex_lock(&wq->mutex);
    ssize_t n = wq_sysfs_show_cpumask(buf, &wq->unbound_attrs->cpumask);
    mutex_unlock(&wq->mutex);
    return n;
}

ssize_t wq_numa_show(workqueue *wq, char *buf)
{
    mutex_lock(&wq->mutex);
    ssize_t n = wq_sysfs_show_int(buf, !wq->unbound_attrs->no_numa);
    mutex_unlock(&wq->mutex);
    return n;
}

// A copy of the current attributes with one field changed by `edit`, applied
// under the CPU-hotplug read lock and the pool mutex.
template <typename Edit> static ssize_t wq_attr_store(workqueue *wq, size_t count, Edit edit)
{
    cpus_read_lock();
    mutex_lock(&wq_pool_mutex);
    workqueue_attrs *attrs = alloc_workqueue_attrs();
    int ret = -ENOMEM;
    if (attrs) {
        copy_workqueue_attrs(attrs, wq->unbound_attrs);
        ret = edit(attrs);
        if (!ret)
            ret = apply_workqueue_attrs_locked(wq, attrs);
    }
    mutex_unlock(&wq_pool_mutex);
    cpus_read_unlock();
    free_workqueue_attrs(attrs);
    return ret ? ret : (ssize_t)count;
}

ssize_t wq_nice_store(workqueue *wq, const char *buf, size_t count)
{
    return wq_attr_store(wq, count, [&](workqueue_attrs *attrs) { return wq_sysfs_parse_nice(buf, &attrs->nice); });
}

ssize_t wq_cpumask_store(workqueue *wq, const char *buf, size_t count)
{
    return wq_attr_store(wq, count,
                         [&](workqueue_attrs *attrs) { return wq_sysfs_parse_cpumask(buf, count, &attrs->cpumask); });
}

ssize_t wq_numa_store(workqueue *wq, const char *buf, size_t count)
{
    return wq_attr_store(wq, count,
                         [&](workqueue_attrs *attrs) { return wq_sysfs_parse_numa(buf, &attrs->no_numa); });
}

// /sys/devices/virtual/workqueue/cpumask
ssize_t wq_unbound_cpumask_show(char *buf)
{
    mutex_lock(&wq_pool_mutex);
    ssize_t n = wq_sysfs_show_cpumask(buf, &wq_unbound_cpumask);
    mutex_unlock(&wq_pool_mutex);
    return n;
}

ssize_t wq_unbound_cpumask_store(const char *buf, size_t count)
{
    cpumask mask;
    int ret = wq_sysfs_parse_cpumask(buf, count, &mask);
    if (!ret)
        ret = workqueue_set_unbound_cpumask(&mask);
    return ret ? ret : (ssize_t)count;
}
