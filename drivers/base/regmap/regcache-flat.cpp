// The flat register cache: one 32-bit value per stride step from register 0
// to max_register. It has no ranges to drop and no debugfs file; syncs go
// register by register.
#include "internal.h"
#include <ovrel/errno.h>
#include <ovrel/log2.h>
#include <ovrel/slab.h>

static int regcache_flat_init(regmap *map)
{
    if (!is_power_of_2(map->reg_stride) || !map->max_register)
        return -EINVAL;
    unsigned int *cache = (unsigned int *)kcalloc(regcache_get_index_by_order(map, map->max_register) + 1,
                                                  sizeof(unsigned int), map->alloc_flags);
    if (!cache)
        return -ENOMEM;
    map->cache = cache;
    for (unsigned int i = 0; i < map->num_reg_defaults; i++) {
        unsigned int reg = map->reg_defaults[i].reg;
        // Defaults beyond the array would land outside it.
        if (reg > map->max_register)
            continue;
        cache[regcache_get_index_by_order(map, reg)] = map->reg_defaults[i].def;
    }
    return 0;
}

static int regcache_flat_exit(regmap *map)
{
    kfree(map->cache);
    map->cache = nullptr;
    return 0;
}

static int regcache_flat_read(regmap *map, unsigned int reg, unsigned int *value)
{
    // Registers beyond the array are not cached (max_register may be 0
    // only for maps the flat cache refuses).
    if (reg > map->max_register)
        return -ENOENT;
    *value = ((unsigned int *)map->cache)[regcache_get_index_by_order(map, reg)];
    return 0;
}

static int regcache_flat_write(regmap *map, unsigned int reg, unsigned int value)
{
    if (reg > map->max_register)
        return -EINVAL;
    ((unsigned int *)map->cache)[regcache_get_index_by_order(map, reg)] = value;
    return 0;
}

const regcache_ops regcache_flat_ops = {
    .name = "flat",
    .type = REGCACHE_FLAT,
    .init = regcache_flat_init,
    .exit = regcache_flat_exit,
    .read = regcache_flat_read,
    .write = regcache_flat_write,
};
