// Device-number maps: 255 lists by major number, each sorted by range
// width so that the narrowest registration holding a number is asked first.
#include <ovrel/kobj_map.h>
#include <ovrel/module.h>
#include <ovrel/slab.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>

// Maps ranges of device numbers to the probe functions that supply their kobjects. kobj_map enters
// a range once for each major it spans, in the list picked by major modulo 255, and kobj_unmap
// takes it out again. kobj_lookup walks one list from narrow to wide and calls the probe with the
// lock released. The lists share the mutex passed to kobj_map_init and end in one common base
// entry.
#define KOBJ_MAP_LISTS 255
#define KOBJ_MAJOR(dev) ((unsigned int)((dev) >> 20))

struct kobj_probe {
    kobj_probe *next;
    dev_t dev;
    unsigned long range;
    module *owner;
    kobj_probe_t *get;
    int (*lock)(dev_t, void *);
    void *data;
};

struct kobj_map {
    kobj_probe *probes[KOBJ_MAP_LISTS];
    struct mutex *lock;
};

int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, module *module, kobj_probe_t *probe,
             int (*lock)(dev_t, void *), void *data)
{
    // Counts the majors touched: with 20 minor bits, a range of 1 << 20 from minor 0 gives 1, and
    // one number more gives 2.
    unsigned int n = KOBJ_MAJOR(dev + range - 1) - KOBJ_MAJOR(dev) + 1;
    unsigned int index = KOBJ_MAJOR(dev);
    // Beyond 255 majors the lists repeat, and one range would enter the same list twice.
    if (n > KOBJ_MAP_LISTS)
        n = KOBJ_MAP_LISTS;
    // A single block with one entry per list, so it must be freed as a whole.
    kobj_probe *probes = (kobj_probe *)kmalloc_array(n, sizeof(kobj_probe), GFP_KERNEL);
    if (!probes)
        return -ENOMEM;
    for (unsigned int i = 0; i < n; i++)
        probes[i] = kobj_probe{nullptr, dev, range, module, probe, lock, data};
    mutex_lock(domain->lock);
    for (unsigned int i = 0; i < n; i++, index++) {
        kobj_probe **s = &domain->probes[index % KOBJ_MAP_LISTS];
        // among equal ranges the newest comes first
        while (*s && (*s)->range < range)
            s = &(*s)->next;
        probes[i].next = *s;
        *s = &probes[i];
    }
    mutex_unlock(domain->lock);
    return 0;
}

void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range)
{
    unsigned int n = KOBJ_MAJOR(dev + range - 1) - KOBJ_MAJOR(dev) + 1;
    unsigned int index = KOBJ_MAJOR(dev);
    kobj_probe *found = nullptr;
    if (n > KOBJ_MAP_LISTS)
        n = KOBJ_MAP_LISTS;
    mutex_lock(domain->lock);
    for (unsigned int i = 0; i < n; i++, index++) {
        for (kobj_probe **s = &domain->probes[index % KOBJ_MAP_LISTS]; *s; s = &(*s)->next) {
            kobj_probe *p = *s;
            if (p->dev == dev && p->range == range) {
                *s = p->next;
                // The first list visited holds entry 0, the start of the block from kobj_map, so
                // freeing it frees the entries of the other lists too.
                if (!found)
                    found = p;
                break;
            }
        }
    }
    mutex_unlock(domain->lock);
    kfree(found);
}

kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index)
{
    unsigned long best = ~0UL;
retry:
    mutex_lock(domain->lock);
    for (kobj_probe *p = domain->probes[KOBJ_MAJOR(dev) % KOBJ_MAP_LISTS]; p; p = p->next) {
        if (p->dev > dev || p->dev + p->range - 1 < dev)
            continue;
        // After a retry, just an entry narrower than the last one tried is accepted, such as one
        // the probe itself has caused to be registered. The list is sorted, so the search can stop
        // here, and retries cannot go on forever.
        if (p->range - 1 >= best)
            break;
        if (!try_module_get(p->owner))
            continue;
        module *owner = p->owner;
        kobj_probe_t *probe = p->get;
        void *data = p->data;
        best = p->range - 1;
        *index = (int)(dev - p->dev);
        if (p->lock && p->lock(dev, data) < 0) {
            module_put(owner);
            continue;
        }
        // Released first, because the probe may register ranges and would then need this mutex.
        mutex_unlock(domain->lock);
        kobject *kobj = probe(dev, index, data);
        // the owner stays pinned only while its probe runs
        module_put(owner);
        if (kobj)
            return kobj;
        goto retry;
    }
    mutex_unlock(domain->lock);
    return nullptr;
}

struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock)
{
    struct kobj_map *p = (struct kobj_map *)kmalloc(sizeof(struct kobj_map), GFP_KERNEL);
    kobj_probe *base = (kobj_probe *)kzalloc(sizeof(*base), GFP_KERNEL);
    if (!p || !base) {
        kfree(p);
        kfree(base);
        return nullptr;
    }
    base->dev = 1;
    // Covers every number from 1 up. Being the widest range, it stays last in each list and is
    // asked when nothing narrower matches.
    base->range = ~0UL;
    base->get = base_probe;
    for (int i = 0; i < KOBJ_MAP_LISTS; i++)
        p->probes[i] = base;
    p->lock = lock;
    return p;
}
