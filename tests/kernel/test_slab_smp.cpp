// The slab allocator with several CPUs: flushing a cache's per-CPU state
// while other CPUs allocate and free from it, through their lockless paths.
#include <ovrel/ktest.h>
#include <ovrel/slab.h>
#include <ovrel/kthread.h>
#include <ovrel/sched.h>
#include <ovrel/cpumask.h>
#include <ovrel/err.h>
#include <ovrel/delay.h>
#include "../../mm/slab.h"

namespace {

kmem_cache *smp_cache;

// A constructor keeps the cache from being merged with a kmalloc class,
// whose other users would hold objects of their own.
void no_op_ctor(void *) {}

// Allocates a few objects, stamps them, checks and frees them, until asked
// to stop; a stamp found changed means an object was handed out twice.
int churn_fn(void *data)
{
    auto *bad = (int *)data;
    void *held[16];
    unsigned long round = 0;
    while (!kthread_should_stop()) {
        for (int i = 0; i < 16; i++) {
            held[i] = kmem_cache_alloc(smp_cache, GFP_KERNEL);
            if (held[i])
                *(unsigned long *)held[i] = (unsigned long)held[i] ^ round;
        }
        for (int i = 0; i < 16; i++) {
            if (!held[i])
                continue;
            if (*(unsigned long *)held[i] != ((unsigned long)held[i] ^ round))
                __atomic_fetch_add(bad, 1, __ATOMIC_RELAXED);
            kmem_cache_free(smp_cache, held[i]);
        }
        round++;
        cond_resched();
    }
    return 0;
}

} // namespace

KTEST(slab_smp_flush_while_other_cpus_allocate)
{
    if (num_online_cpus() < 2)
        KSKIP("one CPU online");
    smp_cache = kmem_cache_create("ktest-smp-flush", 128, 0, 0, no_op_ctor);
    KASSERT(smp_cache);
    int bad = 0;
    task_struct *threads[NR_CPUS] = {};
    unsigned int cpu, n = 0;
    for_each_online_cpu(cpu) {
        if (cpu == task_cpu(current))
            continue;
        task_struct *t = kthread_create(churn_fn, &bad, "ktest-churn/%u", cpu);
        KASSERT(!IS_ERR(t));
        kthread_bind(t, cpu);
        wake_up_process(t);
        threads[n++] = t;
    }
    // every shrink empties the other CPUs' slabs under their feet
    for (int i = 0; i < 200; i++) {
        (void)kmem_cache_shrink(smp_cache);
        if (i % 20 == 0)
            msleep(1);
    }
    for (unsigned int i = 0; i < n; i++)
        KEXPECT(kthread_stop(threads[i]) == 0);
    KEXPECT(bad == 0);
    // every object came back: nothing is left when the cache goes
    KEXPECT(kmem_cache_shrink(smp_cache) == 0);
    kmem_cache_destroy(smp_cache);
}
