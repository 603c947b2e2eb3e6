// Register cache: creation from defaults or from the hardware, reads and
// writes, the cache-only and bypass modes, dirty tracking and write-back.
// Everything here runs under the map's lock unless it takes it itself.
#include "internal.h"
#include <ovrel/bsearch.h>
#include <ovrel/bug.h>
#include <ovrel/device.h>
#include <ovrel/errno.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

// Register values are cached through a backend picked from this table, and written back to the
// device when the cache has been marked dirty. Creation copies the given defaults or derives them
// from a raw image or the device, then lets the backend build its storage. Reads and writes filter
// out volatile registers before they reach the backend. A full or partial sync goes through the
// backend's own sync if it has one, else register by register, and the block helpers at the end
// join adjacent registers into raw writes where the map allows it. The bypass, dirty and
// no_sync_defaults flags in the map are shared by these steps, and the write helpers leave bypass
// off, so the sync entry points save and restore it.
static const regcache_ops *const cache_types[] = {
    &regcache_rbtree_ops,
    &regcache_flat_ops,
};

// Builds reg_defaults for registers that are readable and not volatile, in ascending order, as the
// binary search in regcache_lookup_reg requires. Its GFP_KERNEL allocations may sleep.
static int regcache_hw_init(regmap *map)
{
    unsigned int count = 0;
    if (!map->num_reg_defaults_raw)
        return -EINVAL;

    // A first pass counts the entries so the array can be sized exactly; the filling loop below
    // must apply the same test, or it would run past the end.
    for (unsigned int i = 0; i < map->num_reg_defaults_raw; i++) {
        unsigned int reg = i * map->reg_stride;
        if (regmap_readable(map, reg) && !regmap_volatile(map, reg))
            count++;
    }
    // Nothing cacheable: the map works without a cache.
    if (!count) {
        map->cache_bypass = true;
        return 0;
    }

    map->num_reg_defaults = count;
    map->reg_defaults = (reg_default *)kmalloc_array(count, sizeof(reg_default), GFP_KERNEL);
    if (!map->reg_defaults)
        return -ENOMEM;

    if (!map->reg_defaults_raw) {
        bool cache_bypass = map->cache_bypass;
        dev_warn(map->dev, "No cache defaults, reading back from HW\n");
        map->cache_bypass = true;
        void *tmp_buf = kzalloc(map->cache_size_raw, GFP_KERNEL);
        if (!tmp_buf) {
            kfree(map->reg_defaults);
            map->reg_defaults = nullptr;
            return -ENOMEM;
        }
        // One bulk read is tried first. Its failure is not fatal: reg_defaults_raw stays null and
        // the loop below reads the registers one at a time.
        int ret = regmap_raw_read(map, 0, tmp_buf, map->cache_size_raw);
        map->cache_bypass = cache_bypass;
        if (ret == 0) {
            map->reg_defaults_raw = tmp_buf;
            // Marks the raw image as owned by the map, so that cleanup frees this buffer but not
            // one supplied by the config.
            map->cache_free = true;
        } else {
            kfree(tmp_buf);
        }
    }

    unsigned int j = 0;
    for (unsigned int i = 0; i < map->num_reg_defaults_raw; i++) {
        unsigned int reg = i * map->reg_stride;
        if (!regmap_readable(map, reg) || regmap_volatile(map, reg))
            continue;
        unsigned int val;
        if (map->reg_defaults_raw) {
            // The raw image is indexed by position, not by register address: with stride 4, entry
            // 3 belongs to register 12.
            val = regcache_get_val(map, map->reg_defaults_raw, i);
        } else {
            bool cache_bypass = map->cache_bypass;
            map->cache_bypass = true;
            // With bypass set, the read is meant for the device rather than for a cache that has
            // no contents yet.
            int ret = regmap_read(map, reg, &val);
            map->cache_bypass = cache_bypass;
            if (ret != 0) {
                dev_err(map->dev, "Failed to read %d: %d\n", reg, ret);
                kfree(map->reg_defaults);
                map->reg_defaults = nullptr;
                return ret;
            }
        }
        map->reg_defaults[j].reg = reg;
        map->reg_defaults[j].def = val;
        j++;
    }
    return 0;
}

// On failure cache_ops is null, which makes regcache_read return -ENOSYS and regcache_write do
// nothing. Defaults in the config must already be sorted by register, since they are copied in the
// given order and searched by bisection.
int regcache_init(regmap *map, const regmap_config *config)
{
    int ret;
    if (map->cache_type == REGCACHE_NONE) {
        if (config->reg_defaults || config->num_reg_defaults_raw)
            dev_warn(map->dev, "No cache used with register defaults set!\n");
        map->cache_bypass = true;
        return 0;
    }
    if (config->reg_defaults && !config->num_reg_defaults) {
        dev_err(map->dev, "Register defaults are set without the number!\n");
        return -EINVAL;
    }
    if (config->num_reg_defaults && !config->reg_defaults) {
        dev_err(map->dev, "Register defaults number are set without the reg!\n");
        return -EINVAL;
    }
    // Caches index by register divided by stride, so a default between two steps would land on
    // another register's slot.
    for (unsigned int i = 0; i < config->num_reg_defaults; i++)
        if (config->reg_defaults[i].reg % map->reg_stride)
            return -EINVAL;

    const regcache_ops *ops = nullptr;
    for (const regcache_ops *o : cache_types)
        if (o->type == map->cache_type)
            ops = o;
    if (!ops) {
        dev_err(map->dev, "Could not match compress type: %d\n", map->cache_type);
        return -EINVAL;
    }

    map->num_reg_defaults = config->num_reg_defaults;
    map->num_reg_defaults_raw = config->num_reg_defaults_raw;
    map->reg_defaults_raw = config->reg_defaults_raw;
    // Rounded up to whole bytes: 12-bit values take 2 bytes, so 100 raw defaults make an image of
    // 200 bytes.
    map->cache_word_size = DIV_ROUND_UP(config->val_bits, 8);
    map->cache_size_raw = map->cache_word_size * config->num_reg_defaults_raw;
    map->cache = nullptr;
    map->cache_ops = ops;

    if (!ops->read || !ops->write || !ops->name) {
        map->cache_ops = nullptr;
        return -EINVAL;
    }

    if (config->reg_defaults) {
        // The map gets its own copy, which regcache_exit can free without touching the config.
        map->reg_defaults = (reg_default *)kmemdup(config->reg_defaults,
                                                   config->num_reg_defaults * sizeof(reg_default), GFP_KERNEL);
        if (!map->reg_defaults) {
            map->cache_ops = nullptr;
            return -ENOMEM;
        }
    } else if (map->num_reg_defaults_raw) {
        // Defaults come from the raw image or from the hardware, read with
        // the cache bypassed.
        ret = regcache_hw_init(map);
        if (ret < 0) {
            map->cache_ops = nullptr;
            return ret;
        }
        // regcache_hw_init found nothing to cache. This counts as success, with the map left in
        // bypass mode and without a backend.
        if (map->cache_bypass && !map->reg_defaults) {
            map->cache_ops = nullptr;
            return 0;
        }
    }

    // Must come before the backend's init, because the flat cache sizes its array from
    // max_register and refuses zero. With 64 raw values and stride 4 the last register is 252.
    if (!map->max_register && map->num_reg_defaults_raw)
        map->max_register = (map->num_reg_defaults_raw - 1) * map->reg_stride;

    if (ops->init) {
        dev_dbg(map->dev, "Initializing %s cache\n", ops->name);
        ret = ops->init(map);
        if (ret)
            goto err_free;
    }
    return 0;

// The backend has already released its own storage when its init fails, so only the defaults are
// undone here.
err_free:
    kfree(map->reg_defaults);
    map->reg_defaults = nullptr;
    if (map->cache_free)
        kfree((void *)map->reg_defaults_raw);
    map->reg_defaults_raw = nullptr;
    map->cache_free = false;
    map->cache_ops = nullptr;
    return ret;
}

// Works for a map whose cache creation failed or ended without a backend, as the pointers are then
// null and cache_ops is checked before use.
void regcache_exit(regmap *map)
{
    if (map->cache_type == REGCACHE_NONE)
        return;
    kfree(map->reg_defaults);
    map->reg_defaults = nullptr;
    map->num_reg_defaults = 0;
    if (map->cache_free)
        kfree((void *)map->reg_defaults_raw);
    map->reg_defaults_raw = nullptr;
    map->cache_free = false;
    if (map->cache_ops && map->cache_ops->exit) {
        dev_dbg(map->dev, "Destroying %s cache\n", map->cache_ops->name);
        (void)map->cache_ops->exit(map);
    }
    map->cache_ops = nullptr;
}

// Returns -ENOSYS without a cache and -EINVAL for a volatile register; otherwise the backend's
// result, which is -ENOENT for a register it does not hold.
int regcache_read(regmap *map, unsigned int reg, unsigned int *value)
{
    if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
        return -ENOSYS;
    if (regmap_volatile(map, reg))
        return -EINVAL;
    return map->cache_ops->read(map, reg, value);
}

// Having nowhere to store the value, or a volatile register, is not an error and gives 0. Only a
// backend failure, such as running out of memory, is reported.
int regcache_write(regmap *map, unsigned int reg, unsigned int value)
{
    if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
        return 0;
    if (regmap_volatile(map, reg))
        return 0;
    return map->cache_ops->write(map, reg, value);
}

static bool regcache_reg_needs_sync(regmap *map, unsigned int reg, unsigned int val)
{
    if (!map->no_sync_defaults)
        return true;
    // The device was reset to its defaults: equal values need no write.
    int ret = regcache_lookup_reg(map, reg);
    // A register without a default gives a negative index and is written, as its value after a
    // reset is unknown here.
    if (ret >= 0 && val == map->reg_defaults[ret].def)
        return false;
    return true;
}

// Used for backends without a sync of their own, such as the flat cache. It stops at the first
// failure, leaving later registers unwritten.
int regcache_default_sync(regmap *map, unsigned int min, unsigned int max)
{
    for (unsigned int reg = min; reg <= max; reg += map->reg_stride) {
        if (regmap_volatile(map, reg) || !regmap_writeable(map, reg))
            continue;
        unsigned int val;
        int ret = regcache_read(map, reg, &val);
        if (ret)
            return ret;
        if (!regcache_reg_needs_sync(map, reg, val))
            continue;
        // Bypass is on only around the write and always ends up off, whatever it was before; the
        // callers restore the earlier setting.
        map->cache_bypass = true;
        ret = _regmap_write(map, reg, val);
        map->cache_bypass = false;
        if (ret) {
            dev_err(map->dev, "Unable to sync register %#x. %d\n", reg, ret);
            return ret;
        }
        dev_dbg(map->dev, "Synced register %#x, value %#x\n", reg, val);
        if (reg + map->reg_stride < reg)
            break;
    }
    return 0;
}

// Does its write-back only when the cache is dirty, but rewrites the page selectors in either
// case. A failed sync leaves cache_dirty set, so it can be tried again.
int regcache_sync(regmap *map)
{
    int ret = 0;
    if (WARN_ON(map->cache_type == REGCACHE_NONE || !map->cache_ops))
        return -EINVAL;

    regmap_lock_map(map);
    bool bypass = map->cache_bypass;
    dev_dbg(map->dev, "Syncing %s cache\n", map->cache_ops->name);

    if (map->cache_dirty) {
        map->async = true;
        map->cache_bypass = true;
        // Patches go first: they set up the device for the cached values.
        for (int i = 0; i < map->patch_regs; i++) {
            ret = _regmap_write(map, map->patch[i].reg, map->patch[i].def);
            if (ret != 0) {
                dev_err(map->dev, "Failed to write %x = %x: %d\n", map->patch[i].reg, map->patch[i].def, ret);
                goto out;
            }
        }
        // The patch loop needed bypass throughout; from here on the sync helpers switch it for
        // each write.
        map->cache_bypass = false;
        if (map->cache_ops->sync)
            ret = map->cache_ops->sync(map, 0, map->max_register);
        else
            ret = regcache_default_sync(map, 0, map->max_register);
        if (ret == 0)
            map->cache_dirty = false;
    }
out:
    map->async = false;
    map->cache_bypass = bypass;
    // The assumption that the device holds its defaults serves one sync only. After a failure the
    // next attempt writes every present, writeable register, including those equal to their
    // default.
    map->no_sync_defaults = false;

    // Page selectors may have been switched while the cache was bypassed:
    // put them back in step with the cache.
    int sel_ret = 0;
    for (rb_node *node = rb_first(&map->range_tree); node; node = rb_next(node)) {
        regmap_range_node *this_ = rb_entry(node, regmap_range_node, node);
        unsigned int i;
        // A selector that is not in the cache has no known value to put back, so it is left alone.
        if (regcache_read(map, this_->selector_reg, &i) != 0)
            continue;
        sel_ret = _regmap_write(map, this_->selector_reg, i);
        if (sel_ret != 0) {
            dev_err(map->dev, "Failed to write %x = %x: %d\n", this_->selector_reg, i, sel_ret);
            break;
        }
    }
    regmap_unlock_map(map);
    (void)regmap_async_complete(map);
    // An error from the main sync takes precedence over one from the selectors.
    return ret ? ret : sel_ret;
}

// Unlike regcache_sync, this leaves cache_dirty set, because registers outside the window may
// still be out of step. It does not write the patches either.
int regcache_sync_region(regmap *map, unsigned int min, unsigned int max)
{
    int ret = 0;
    if (WARN_ON(map->cache_type == REGCACHE_NONE || !map->cache_ops))
        return -EINVAL;

    regmap_lock_map(map);
    bool bypass = map->cache_bypass;
    dev_dbg(map->dev, "Syncing %s cache from %d-%d\n", map->cache_ops->name, min, max);
    if (map->cache_dirty) {
        map->async = true;
        if (map->cache_ops->sync)
            ret = map->cache_ops->sync(map, min, max);
        else
            ret = regcache_default_sync(map, min, max);
    }
    map->async = false;
    map->cache_bypass = bypass;
    map->no_sync_defaults = false;
    regmap_unlock_map(map);
    (void)regmap_async_complete(map);
    return ret;
}

// Returns -EINVAL when the backend has no drop operation, as with the flat cache.
int regcache_drop_region(regmap *map, unsigned int min, unsigned int max)
{
    if (!map->cache_ops || !map->cache_ops->drop)
        return -EINVAL;
    regmap_lock_map(map);
    int ret = map->cache_ops->drop(map, min, max);
    regmap_unlock_map(map);
    return ret;
}

void regcache_cache_only(regmap *map, bool enable)
{
    regmap_lock_map(map);
    // Cache-only and bypass contradict each other: one keeps accesses off the device, the other
    // off the cache. The warning does not stop the mode from being set.
    WARN_ON(map->cache_type != REGCACHE_NONE && map->cache_bypass && enable);
    map->cache_only = enable;
    regmap_unlock_map(map);
}

// Meant for a device that has lost its state and is back at its defaults. The next sync then skips
// values equal to their default, which would be wrong if the device still held other values.
void regcache_mark_dirty(regmap *map)
{
    regmap_lock_map(map);
    map->cache_dirty = true;
    map->no_sync_defaults = true;
    regmap_unlock_map(map);
}

void regcache_cache_bypass(regmap *map, bool enable)
{
    regmap_lock_map(map);
    WARN_ON(map->cache_only && enable);
    map->cache_bypass = enable;
    regmap_unlock_map(map);
}

// Returns true when the stored value already equals val, and false when it had to be written.
bool regcache_set_val(regmap *map, void *base, unsigned int idx, unsigned int val)
{
    if (regcache_get_val(map, base, idx) == val)
        return true;
    // Values are kept in the bus format when there is one, so that runs
    // can go to the bus straight from a block.
    if (map->format.format_val) {
        map->format.format_val((u8 *)base + map->cache_word_size * idx, val, 0);
        return false;
    }
    switch (map->cache_word_size) {
    case 1:
        ((u8 *)base)[idx] = (u8)val;
        break;
    case 2:
        ((u16 *)base)[idx] = (u16)val;
        break;
    case 4:
        ((u32 *)base)[idx] = val;
        break;
    case 8:
        ((u64 *)base)[idx] = val;
        break;
    // Without a formatter, just these widths can be stored; a 3-byte word, for instance, ends
    // here.
    default:
        BUG();
    }
    return false;
}

// A null base yields -EINVAL converted to unsigned, which a caller cannot tell from a register
// value.
unsigned int regcache_get_val(regmap *map, const void *base, unsigned int idx)
{
    if (!base)
        return (unsigned int)-EINVAL;
    if (map->format.parse_val)
        return map->format.parse_val(regcache_get_val_addr(map, base, idx));
    switch (map->cache_word_size) {
    case 1:
        return ((const u8 *)base)[idx];
    case 2:
        return ((const u16 *)base)[idx];
    case 4:
        return ((const u32 *)base)[idx];
    case 8:
        // Values are handed around as 32 bits, so the upper half of an 8-byte word is cut off.
        return (unsigned int)((const u64 *)base)[idx];
    default:
        BUG();
    }
    return (unsigned int)-1;
}

static int regcache_default_cmp(const void *a, const void *b)
{
    const reg_default *x = (const reg_default *)a, *y = (const reg_default *)b;
    // Compared rather than subtracted, because an unsigned difference loses its sign: 0 -
    // 0xffffffff is 1 and would sort 0 after the largest register.
    return x->reg > y->reg ? 1 : x->reg < y->reg ? -1 : 0;
}

// Returns the position in reg_defaults, not the default value, or -ENOENT.
int regcache_lookup_reg(regmap *map, unsigned int reg)
{
    reg_default key = {reg, 0};
    if (!map->reg_defaults)
        return -ENOENT;
    reg_default *r = (reg_default *)bsearch(&key, map->reg_defaults, map->num_reg_defaults,
                                            sizeof(reg_default), regcache_default_cmp);
    if (r)
        return (int)(r - map->reg_defaults);
    return -ENOENT;
}

// Without a bitmap every register counts as present. With 64-bit longs, index 70 is bit 6 of the
// second long.
bool regcache_reg_present(const unsigned long *cache_present, unsigned int idx)
{
    if (!cache_present)
        return true;
    return (cache_present[idx / BITS_PER_LONG] >> (idx % BITS_PER_LONG)) & 1;
}

static int regcache_sync_val(regmap *map, unsigned int reg, unsigned int val)
{
    map->cache_bypass = true;
    int ret = _regmap_write(map, reg, val);
    map->cache_bypass = false;
    if (ret != 0)
        dev_err(map->dev, "Unable to sync register %#x. %d\n", reg, ret);
    return ret;
}

// Writes the present, writeable registers with indexes from start up to but not including end, one
// by one, and stops at the first error.
static int regcache_sync_block_single(regmap *map, void *block, unsigned long *cache_present,
                                      unsigned int block_base, unsigned int start, unsigned int end)
{
    for (unsigned int i = start; i < end; i++) {
        unsigned int regtmp = block_base + (i * map->reg_stride);
        if (!regcache_reg_present(cache_present, i) || !regmap_writeable(map, regtmp))
            continue;
        unsigned int val = regcache_get_val(map, block, i);
        if (!regcache_reg_needs_sync(map, regtmp, val))
            continue;
        int ret = regcache_sync_val(map, regtmp, val);
        if (ret != 0)
            return ret;
    }
    return 0;
}

// Writes the pending run from base up to but not including cur, and does nothing when no run is
// open. With base 0x10, cur 0x1c and stride 4 the count is 3, covering 0x10, 0x14 and 0x18.
// Clearing *data lets the next register open a new run.
static int regcache_sync_block_raw_flush(regmap *map, const void **data, unsigned int base, unsigned int cur)
{
    if (!*data)
        return 0;
    size_t val_bytes = map->format.val_bytes;
    size_t count = (cur - base) / map->reg_stride;
    dev_dbg(map->dev, "Writing %zu bytes for %d registers from 0x%x-0x%x\n", count * val_bytes, (int)count,
            base, cur - map->reg_stride);
    map->cache_bypass = true;
    int ret = _regmap_raw_write(map, base, *data, count * val_bytes, false);
    if (ret)
        dev_err(map->dev, "Unable to sync registers %#x-%#x. %d\n", base, cur - map->reg_stride, ret);
    map->cache_bypass = false;
    *data = nullptr;
    return ret;
}

// Gathers neighbouring registers into runs, and a register that is absent, not writeable or needs
// no sync ends the current one. For registers 0 to 4 with stride 1 and 2 absent, it writes 0-1 and
// then 3-4.
static int regcache_sync_block_raw(regmap *map, void *block, unsigned long *cache_present,
                                   unsigned int block_base, unsigned int start, unsigned int end)
{
    unsigned int base = 0;
    const void *data = nullptr;
    unsigned int regtmp = 0;
    int ret;
    for (unsigned int i = start; i < end; i++) {
        regtmp = block_base + (i * map->reg_stride);
        if (!regcache_reg_present(cache_present, i) || !regmap_writeable(map, regtmp)) {
            ret = regcache_sync_block_raw_flush(map, &data, base, regtmp);
            if (ret != 0)
                return ret;
            continue;
        }
        unsigned int val = regcache_get_val(map, block, i);
        if (!regcache_reg_needs_sync(map, regtmp, val)) {
            ret = regcache_sync_block_raw_flush(map, &data, base, regtmp);
            if (ret != 0)
                return ret;
            continue;
        }
        if (!data) {
            // The run points straight into the block, so it relies on the values being stored
            // there back to back in the form the raw write takes.
            data = regcache_get_val_addr(map, block, i);
            base = regtmp;
        }
    }
    // Closes a run that reaches the end of the range. If the last register was skipped or the
    // range was empty, data is null and nothing is written.
    return regcache_sync_block_raw_flush(map, &data, base, regtmp + map->reg_stride);
}

int regcache_sync_block(regmap *map, void *block, unsigned long *cache_present, unsigned int block_base,
                        unsigned int start, unsigned int end)
{
    // Raw writes cover several registers at once, so a map restricted to single writes takes the
    // other path.
    if (regmap_can_raw_write(map) && !map->use_single_write)
        return regcache_sync_block_raw(map, block, cache_present, block_base, start, end);
    return regcache_sync_block_single(map, block, cache_present, block_base, start, end);
}
