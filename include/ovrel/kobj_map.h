#pragma once
// Device-number maps: owners register ranges of device numbers with a
// probe; a lookup asks the narrowest range holding the number for its
// object. The caller's mutex guards the map.
#include <ovrel/types.h>
#include <ovrel/mutex.h>

struct kobject;
struct module;
struct kobj_map;

// The object for dev (index = dev - first number of the range), or null.
typedef kobject *kobj_probe_t(dev_t dev, int *index, void *data);

[[nodiscard]] struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock);
[[nodiscard]] int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, module *owner,
                           kobj_probe_t *probe, int (*lock)(dev_t, void *), void *data);
void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range);
kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index);
