// Register map runs: raw, bulk and FIFO (noinc) transfers, lists of
// register writes with delays, patches, asynchronous writes and register
// fields. Every entry point holds the map's lock for its whole duration and
// keeps the cache consistent with what reaches the bus.
#include "internal.h"
#include <ovrel/bug.h>
#include <ovrel/delay.h>
#include <ovrel/device.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

// Turns register runs, FIFO buffers and lists of register/value pairs into formatted bus
// transfers. A raw write is cut into chunks the bus accepts, and each chunk is cached, mapped to
// its page window, given its register header in the map's work buffer, and sent synchronously or
// asynchronously. Bulk calls convert between processor order and bus order around the raw calls,
// or go register by register where the map has no raw path. Helpers with a leading underscore
// expect the map's lock to be held, because they share the work buffer and the temporary
// cache_bypass and async flags. Register fields sit on top as a mask and shift over single
// registers.
static void regmap_set_flag_mask(void *buf, size_t max_bytes, unsigned long mask)
{
    u8 *b = (u8 *)buf;
    // Byte 0 takes the low eight bits of the mask: 0x8001 sets bit 0 of b[0] and bit 7 of b[1].
    // The loop ends after max_bytes, so mask bits beyond the register bytes are dropped.
    for (size_t i = 0; i < max_bytes && mask; i++)
        b[i] |= (mask >> (8 * i)) & 0xff;
}

// Sends one chunk that already fits the bus limits, with values in bus format and the map's lock
// held. The order is fixed: check access, update the cache, select the page, build the header in
// work_buf, then transfer.
static int _regmap_raw_write_impl(regmap *map, unsigned int reg, const void *val, size_t val_len, bool noinc)
{
    const regmap_format &f = map->format;
    size_t val_count = val_len / f.val_bytes;
    int ret;

    // FIFO ports only take FIFO writes; every register of a run must be
    // writeable.
    if (!regmap_writeable_noinc(map, reg)) {
        for (size_t i = 0; i < val_count; i++) {
            unsigned int element = reg + regmap_get_offset(map, i);
            if (!regmap_writeable(map, element) || regmap_writeable_noinc(map, element))
                return -EINVAL;
        }
    }

    // The cache is updated before the bus, so a failing cache store aborts the write while the
    // device is still untouched. In cache-only mode the write ends here and marks the cache dirty.
    if (!map->cache_bypass && map->format.parse_val) {
        int val_bytes = f.val_bytes;
        for (size_t i = 0; i < val_count; i++) {
            if (noinc)
                i = val_count - 1; // a FIFO keeps only its last value
            unsigned int ival = f.parse_val((const u8 *)val + i * val_bytes);
            unsigned int r = noinc ? reg : reg + regmap_get_offset(map, i);
            ret = regcache_write(map, r, ival);
            if (ret) {
                dev_err(map->dev, "Error in caching of register: %x ret: %d\n", r, ret);
                return ret;
            }
        }
        if (map->cache_only) {
            map->cache_dirty = true;
            return 0;
        }
    }

    // The lookup uses the register number as the caller gave it; _regmap_select_page then rewrites
    // reg to its address inside the window.
    regmap_range_node *range = _regmap_range_lookup(map, reg);
    if (range) {
        int val_num = val_len / f.val_bytes;
        // With range_min 0x100, window_len 16 and a run of 10 values from 0x10c, the offset is 12
        // and the residue 4. Four values go out first, then reg is 0x110 with a residue of 16, and
        // the last six follow below on the next page.
        int win_offset = (reg - range->range_min) % range->window_len;
        int win_residue = range->window_len - win_offset;
        // Runs crossing the end of a window are split at its boundary,
        // each part selecting its own page.
        while (val_num > win_residue) {
            // The recursive call has its own register inside one window, so it does not split
            // again, and it overwrites work_buf. The header for the remaining part is therefore
            // built only after this loop.
            ret = _regmap_raw_write_impl(map, reg, val, win_residue * f.val_bytes, noinc);
            if (ret != 0)
                return ret;
            reg += win_residue;
            val_num -= win_residue;
            val = (const u8 *)val + win_residue * f.val_bytes;
            val_len -= win_residue * f.val_bytes;
            win_offset = (reg - range->range_min) % range->window_len;
            win_residue = range->window_len - win_offset;
        }
        ret = _regmap_select_page(map, &reg, range, noinc ? 1 : val_num);
        if (ret != 0)
            return ret;
    }

    // Base and shift are applied last, since the checks, cache and ranges above all work with map
    // register numbers. Register 0x10 with base 0x100 and a format shift of 2 goes out as 0x44.
    reg = (reg + map->reg_base) >> f.reg_shift;
    f.format_reg(map->work_buf, reg, map->reg_shift);
    regmap_set_flag_mask(map->work_buf, f.reg_bytes, map->write_flag_mask);

    // The value slot lies behind the register and pad bytes. A caller may pass this very address
    // as val, in which case the value is already in place and nothing is copied.
    u8 *work_val = (u8 *)map->work_buf + f.reg_bytes + f.pad_bytes;
    // A single value goes out as one buffer, without a gather.
    if (val != work_val && val_len == f.val_bytes) {
        memcpy(work_val, val, f.val_bytes);
        val = work_val;
    }

    // Asynchronous writes need their own header buffer, because work_buf is reused by the next
    // write as soon as the lock is released. Finished descriptors are taken from async_free first,
    // and a new one is allocated only when that list is empty.
    if (map->async && map->bus && map->bus->async_write) {
        regmap_async *async = nullptr;
        unsigned long flags;
        spin_lock_irqsave(&map->async_lock, flags);
        if (!list_empty(&map->async_free)) {
            async = list_first_entry(&map->async_free, regmap_async, list);
            list_del(&async->list);
        }
        spin_unlock_irqrestore(&map->async_lock, flags);
        if (!async) {
            async = map->bus->async_alloc();
            if (!async)
                return -ENOMEM;
            async->work_buf = kzalloc(f.buf_size, GFP_KERNEL | GFP_DMA);
            if (!async->work_buf) {
                kfree(async);
                return -ENOMEM;
            }
        }
        async->map = map;
        // Covers header plus one value, which is enough: a single value was moved into work_buf
        // above, while longer runs are passed by pointer.
        memcpy(async->work_buf, map->work_buf, f.pad_bytes + f.reg_bytes + f.val_bytes);
        spin_lock_irqsave(&map->async_lock, flags);
        // The descriptor joins async_list before the bus sees it, so a completion that arrives at
        // once finds it there and regmap_async_complete cannot miss it.
        list_add_tail(&async->list, &map->async_list);
        spin_unlock_irqrestore(&map->async_lock, flags);

        if (val != work_val)
            ret = map->bus->async_write(map->bus_context, async->work_buf, f.reg_bytes + f.pad_bytes, val,
                                        val_len, async);
        else
            ret = map->bus->async_write(map->bus_context, async->work_buf,
                                        f.reg_bytes + f.pad_bytes + val_len, nullptr, 0, async);
        if (ret != 0) {
            dev_err(map->dev, "Failed to schedule write: %d\n", ret);
            spin_lock_irqsave(&map->async_lock, flags);
            // A write that was not scheduled goes back to async_free; if it stayed on async_list,
            // regmap_async_complete would wait for it forever.
            list_move(&async->list, &map->async_free);
            spin_unlock_irqrestore(&map->async_lock, flags);
        }
        return ret;
    }

    // A value in the work buffer forms one contiguous message with its header. Otherwise the two
    // pieces need a gather write, and -ENOTSUPP, from the bus or set here, leads to the linear
    // copy below.
    if (val == work_val)
        ret = map->write(map->bus_context, map->work_buf, f.reg_bytes + f.pad_bytes + val_len);
    else if (map->bus && map->bus->gather_write)
        ret = map->bus->gather_write(map->bus_context, map->work_buf, f.reg_bytes + f.pad_bytes, val,
                                     val_len);
    else
        ret = -ENOTSUPP;

    // Without a gather write the register and the values are copied into
    // one linear buffer.
    if (ret == -ENOTSUPP) {
        // The buffer comes zeroed, so the pad bytes between register and values go out as zero.
        size_t len = f.reg_bytes + f.pad_bytes + val_len;
        u8 *buf = (u8 *)kzalloc(len, GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
        memcpy(buf, map->work_buf, f.reg_bytes);
        memcpy(buf + f.reg_bytes + f.pad_bytes, val, val_len);
        ret = map->write(map->bus_context, buf, len);
        kfree(buf);
    } else if (ret != 0 && !map->cache_bypass && map->format.parse_val && map->cache_ops &&
               map->cache_ops->drop) {
        // The cache may now hold a value the device never took.
        (void)map->cache_ops->drop(map, reg, reg);
    }
    return ret;
}

// Splits a run by the bus limits; the lock is held by the caller. Ten 2-byte values with
// max_raw_write 8 give chunk_regs 4 and two chunks of 8 bytes, and the remaining 4 bytes go out in
// the last call. A failing chunk stops the run, but the chunks before it have already been sent or
// cached.
int _regmap_raw_write(regmap *map, unsigned int reg, const void *val, size_t val_len, bool noinc)
{
    size_t val_bytes = map->format.val_bytes;
    size_t val_count = val_len / val_bytes;
    size_t chunk_count, chunk_bytes;
    size_t chunk_regs = val_count;
    int ret = 0;

    if (!val_count)
        return -EINVAL;
    if (map->use_single_write)
        chunk_regs = 1;
    else if (map->max_raw_write && val_len > map->max_raw_write)
        chunk_regs = map->max_raw_write / val_bytes;
    // A max_raw_write smaller than one value gives zero registers per chunk, which would divide by
    // zero below.
    if (!chunk_regs)
        return -EINVAL;

    chunk_count = val_count / chunk_regs;
    chunk_bytes = chunk_regs * val_bytes;
    for (size_t i = 0; i < chunk_count; i++) {
        ret = _regmap_raw_write_impl(map, reg, val, chunk_bytes, noinc);
        if (ret)
            return ret;
        // A FIFO write keeps hitting the same register; otherwise the offset helper turns the
        // count of registers into a register distance.
        if (!noinc)
            reg += regmap_get_offset(map, chunk_regs);
        val = (const u8 *)val + chunk_bytes;
        val_len -= chunk_bytes;
    }
    if (val_len)
        ret = _regmap_raw_write_impl(map, reg, val, val_len, noinc);
    return ret;
}

// Takes values already in bus format. The length must be a whole number of values, and a length of
// zero is refused further down by _regmap_raw_write.
int regmap_raw_write(regmap *map, unsigned int reg, const void *val, size_t val_len)
{
    if (!regmap_can_raw_write(map))
        return -EINVAL;
    if (val_len % map->format.val_bytes)
        return -EINVAL;
    regmap_lock_map(map);
    int ret = _regmap_raw_write(map, reg, val, val_len, false);
    regmap_unlock_map(map);
    return ret;
}

// Returns once the transfer is scheduled, so a zero result only covers the scheduling;
// regmap_async_complete waits and reports the outcome. On a bus without async_write the same call
// writes synchronously.
int regmap_raw_write_async(regmap *map, unsigned int reg, const void *val, size_t val_len)
{
    if (!regmap_can_raw_write(map) || val_len % map->format.val_bytes || reg % map->reg_stride)
        return -EINVAL;
    regmap_lock_map(map);
    // The flag is read deep in _regmap_raw_write_impl and must be cleared before the lock is
    // released, or the next synchronous writer would go out asynchronously.
    map->async = true;
    int ret = _regmap_raw_write(map, reg, val, val_len, false);
    map->async = false;
    regmap_unlock_map(map);
    return ret;
}

// One non-volatile register makes the whole run count as non-volatile, which sends a mixed run
// through the cached path. An empty run counts as volatile.
static bool regmap_volatile_range(regmap *map, unsigned int reg, size_t num)
{
    for (size_t i = 0; i < num; i++)
        if (!regmap_volatile(map, reg + regmap_get_offset(map, i)))
            return false;
    return true;
}

// Reads a run from the bus in chunks (lock held).
static int regmap_raw_read_chunked(regmap *map, unsigned int reg, void *val, size_t val_len, bool noinc)
{
    size_t val_bytes = map->format.val_bytes;
    size_t val_count = val_len / val_bytes;
    size_t chunk_regs = val_count;
    int ret = 0;

    if (!map->read)
        return -ENOTSUPP;
    if (map->use_single_read)
        chunk_regs = 1;
    else if (map->max_raw_read && val_len > map->max_raw_read)
        chunk_regs = map->max_raw_read / val_bytes;
    // As in the write path, a limit below one value would otherwise become a division by zero.
    if (!chunk_regs)
        return -EINVAL;
    // Whole chunks first, then whatever is left: 7 single-byte values with max_raw_read 3 are read
    // as 3, 3 and 1.
    size_t chunk_count = val_count / chunk_regs;
    size_t chunk_bytes = chunk_regs * val_bytes;
    for (size_t i = 0; i < chunk_count; i++) {
        ret = _regmap_raw_read(map, reg, val, chunk_bytes, noinc);
        if (ret != 0)
            return ret;
        if (!noinc)
            reg += regmap_get_offset(map, chunk_regs);
        val = (u8 *)val + chunk_bytes;
        val_len -= chunk_bytes;
    }
    if (val_len)
        ret = _regmap_raw_read(map, reg, val, val_len, noinc);
    return ret;
}

// Fills val with bus-format data. The bus is read directly if the whole run is volatile, the cache
// is bypassed or the map has no cache.
int regmap_raw_read(regmap *map, unsigned int reg, void *val, size_t val_len)
{
    size_t val_bytes = map->format.val_bytes;
    if (!val_bytes || val_len % val_bytes || reg % map->reg_stride || val_len < val_bytes)
        return -EINVAL;
    size_t val_count = val_len / val_bytes;
    int ret = 0;

    regmap_lock_map(map);
    if (regmap_volatile_range(map, reg, val_count) || map->cache_bypass ||
        map->cache_type == REGCACHE_NONE) {
        ret = regmap_raw_read_chunked(map, reg, val, val_len, false);
    } else {
        // Through the cache: register by register, formatted for the bus.
        if (!map->format.format_val) {
            ret = -EINVAL;
        } else {
            // A failure midway ends the loop with the earlier elements already stored, so val is
            // only complete when 0 is returned.
            for (size_t i = 0; i < val_count; i++) {
                unsigned int v;
                ret = _regmap_read(map, reg + regmap_get_offset(map, i), &v);
                if (ret != 0)
                    break;
                map->format.format_val((u8 *)val + i * val_bytes, v, 0);
            }
        }
    }
    regmap_unlock_map(map);
    return ret;
}

// Stores into an array whose element type is chosen by val_bytes. Narrow elements keep the low
// bits, so 0x1234 becomes 0x34 in a 1-byte array, and 8-byte elements are zero-extended. Other
// widths, such as 3, give -EINVAL.
static int regmap_store_element(void *val, size_t i, size_t val_bytes, unsigned int v)
{
    switch (val_bytes) {
    case 1:
        ((u8 *)val)[i] = (u8)v;
        return 0;
    case 2:
        ((u16 *)val)[i] = (u16)v;
        return 0;
    case 4:
        ((u32 *)val)[i] = v;
        return 0;
    case 8:
        ((u64 *)val)[i] = v;
        return 0;
    default:
        return -EINVAL;
    }
}

// The inverse of regmap_store_element. An 8-byte element loses its upper 32 bits, because register
// values are held in an unsigned int.
static int regmap_load_element(const void *val, size_t i, size_t val_bytes, unsigned int *v)
{
    switch (val_bytes) {
    case 1:
        *v = ((const u8 *)val)[i];
        return 0;
    case 2:
        *v = ((const u16 *)val)[i];
        return 0;
    case 4:
        *v = ((const u32 *)val)[i];
        return 0;
    case 8:
        *v = (unsigned int)((const u64 *)val)[i];
        return 0;
    default:
        return -EINVAL;
    }
}

// Reads val_count registers into an array of processor-order elements, each val_bytes wide. Unlike
// regmap_raw_read, it counts values rather than bytes.
int regmap_bulk_read(regmap *map, unsigned int reg, void *val, size_t val_count)
{
    size_t val_bytes = map->format.val_bytes;
    bool vol = regmap_volatile_range(map, reg, val_count);
    int ret = 0;

    if (reg % map->reg_stride || val_count == 0)
        return -EINVAL;

    // This path must come before the lock is taken, since regmap_raw_read takes it itself. The raw
    // data is then converted to processor order element by element in the caller's array.
    if (map->read && map->format.parse_inplace && (vol || map->cache_type == REGCACHE_NONE)) {
        ret = regmap_raw_read(map, reg, val, val_bytes * val_count);
        if (ret != 0)
            return ret;
        for (size_t i = 0; i < val_count * val_bytes; i += val_bytes)
            map->format.parse_inplace((u8 *)val + i);
        return 0;
    }

    regmap_lock_map(map);
    for (size_t i = 0; i < val_count; i++) {
        unsigned int ival;
        ret = _regmap_read(map, reg + regmap_get_offset(map, i), &ival);
        if (ret != 0)
            break;
        ret = regmap_store_element(val, i, val_bytes, ival);
        if (ret != 0)
            break;
    }
    regmap_unlock_map(map);
    return ret;
}

// Writes an array of processor-order values to consecutive registers. Maps without a raw path are
// written one register at a time under a single hold of the lock, and the first error stops the
// loop with the earlier registers already written.
int regmap_bulk_write(regmap *map, unsigned int reg, const void *val, size_t val_count)
{
    size_t val_bytes = map->format.val_bytes;
    int ret = 0;

    if (reg % map->reg_stride)
        return -EINVAL;

    if (!map->write || !map->format.parse_inplace) {
        regmap_lock_map(map);
        for (size_t i = 0; i < val_count; i++) {
            unsigned int ival;
            ret = regmap_load_element(val, i, val_bytes, &ival);
            if (ret)
                break;
            ret = _regmap_write(map, reg + regmap_get_offset(map, i), ival);
            if (ret != 0)
                break;
        }
        regmap_unlock_map(map);
        return ret;
    }

    size_t len;
    // The byte length sizes both the copy and the transfer, so a count that wraps must be refused
    // here.
    if (__builtin_mul_overflow(val_count, val_bytes, &len))
        return -EINVAL;
    // The caller's array is in processor order: convert a copy in place.
    void *wval = kmemdup(val, len, map->alloc_flags);
    if (!wval)
        return -ENOMEM;
    // The index i steps in bytes, so each pass loads element 0 at the current position and formats
    // it back into the same bytes.
    for (size_t i = 0; i < len; i += val_bytes) {
        unsigned int ival = 0;
        (void)regmap_load_element((u8 *)wval + i, 0, val_bytes, &ival);
        map->format.format_val((u8 *)wval + i, ival, 0);
    }
    // This call takes the lock itself and writes synchronously, so the copy can be freed as soon
    // as it returns.
    ret = regmap_raw_write(map, reg, wval, len);
    kfree(wval);
    return ret;
}

// Writes val_len bytes to one register, as a FIFO port expects. The length must be a non-zero
// multiple of the value size.
int regmap_noinc_write(regmap *map, unsigned int reg, const void *val, size_t val_len)
{
    int ret;
    if (!map->write && !(map->bus && map->bus->reg_noinc_write))
        return -EINVAL;
    if (val_len % map->format.val_bytes || reg % map->reg_stride || val_len == 0)
        return -EINVAL;

    regmap_lock_map(map);
    // The register must be both volatile and marked as a FIFO port. This is tested under the lock,
    // so the error leaves through the common unlock.
    if (!regmap_volatile(map, reg) || !regmap_writeable_noinc(map, reg)) {
        ret = -EINVAL;
        goto out;
    }

    if (map->bus && map->bus->reg_noinc_write) {
        size_t val_bytes = map->format.val_bytes;
        size_t val_count = val_len / val_bytes;
        unsigned int lastval;
        // Only the last element is offered to the cache, matching what a raw FIFO write does.
        // Loading it also rejects value widths the helper does not know before anything is sent.
        ret = regmap_load_element(val, val_count - 1, val_bytes, &lastval);
        if (ret)
            goto out;
        if (!map->cache_bypass && !map->defer_caching) {
            ret = regcache_write(map, reg, lastval);
            if (ret)
                goto out;
            if (map->cache_only) {
                map->cache_dirty = true;
                ret = 0;
                goto out;
            }
        }
        ret = map->bus->reg_noinc_write(map->bus_context, reg, val, val_count);
        goto out;
    }

    ret = 0;
    // Each piece goes to the same register: 40 bytes with max_raw_write 16 are sent as 16, 16 and
    // 8. An error leaves the earlier pieces in the FIFO.
    while (val_len) {
        size_t write_len = val_len;
        if (map->max_raw_write && map->max_raw_write < val_len)
            write_len = map->max_raw_write;
        ret = _regmap_raw_write(map, reg, val, write_len, true);
        if (ret)
            goto out;
        val = (const u8 *)val + write_len;
        val_len -= write_len;
    }
out:
    regmap_unlock_map(map);
    return ret;
}

// Reads val_len bytes from one register. As in the write, the register must be volatile and marked
// as a FIFO port, here for reading.
int regmap_noinc_read(regmap *map, unsigned int reg, void *val, size_t val_len)
{
    int ret;
    if (!map->read)
        return -ENOTSUPP;
    if (val_len % map->format.val_bytes || reg % map->reg_stride || val_len == 0)
        return -EINVAL;

    regmap_lock_map(map);
    if (!regmap_volatile(map, reg) || !regmap_readable_noinc(map, reg)) {
        ret = -EINVAL;
        goto out;
    }
    if (map->bus && map->bus->reg_noinc_read) {
        // FIFO data cannot be served from the cache, so a cache-only map has nothing to return.
        if (map->cache_only) {
            ret = -EBUSY;
            goto out;
        }
        switch (map->format.val_bytes) {
        case 1:
        case 2:
        case 4:
        case 8:
            break;
        default:
            ret = -EINVAL;
            goto out;
        }
        ret = map->bus->reg_noinc_read(map->bus_context, reg, val, val_len / map->format.val_bytes);
        goto out;
    }
    ret = 0;
    // Every pass reads the same register again and only the destination advances, so the pieces
    // land in val in the order they were read.
    while (val_len) {
        size_t read_len = val_len;
        if (map->max_raw_read && map->max_raw_read < val_len)
            read_len = map->max_raw_read;
        ret = _regmap_raw_read(map, reg, val, read_len, true);
        if (ret)
            goto out;
        val = (u8 *)val + read_len;
        val_len -= read_len;
    }
out:
    regmap_unlock_map(map);
    return ret;
}

// ---- lists of register writes ----

static void regmap_delay(regmap *map, unsigned int delay_us)
{
    if (!delay_us)
        return;
    // Maps that cannot sleep must busy-wait whatever the length. The others do so only up to 10
    // microseconds and sleep for longer delays.
    if (!map->can_sleep || delay_us <= 10)
        udelay(delay_us);
    else
        fsleep(delay_us);
}

// One bus write of count formatted register/value pairs.
static int _regmap_raw_multi_reg_write(regmap *map, const reg_sequence *regs, size_t num_regs)
{
    const regmap_format &f = map->format;
    // Every record carries its own register number, so the registers need not be consecutive. With
    // 1 register byte, no padding and 2 value bytes, three records take 9 bytes.
    size_t pair_size = f.reg_bytes + f.pad_bytes + f.val_bytes;
    size_t len = pair_size * num_regs;
    if (!len)
        return -EINVAL;
    u8 *buf = (u8 *)kzalloc(len, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    u8 *u8p = buf;
    for (size_t i = 0; i < num_regs; i++) {
        unsigned int reg = (regs[i].reg + map->reg_base) >> f.reg_shift;
        f.format_reg(u8p, reg, map->reg_shift);
        u8p += f.reg_bytes + f.pad_bytes;
        f.format_val(u8p, regs[i].def, 0);
        u8p += f.val_bytes;
    }
    // The mask marks the start of the whole transfer only.
    buf[0] |= map->write_flag_mask;
    int ret = map->write(map->bus_context, buf, len);
    kfree(buf);
    return ret;
}

// Numbers pages from the start of the range: register 0x125 in a range from 0x100 with a window of
// 0x10 lies on page 2.
static unsigned int _regmap_register_page(regmap *map, unsigned int reg, regmap_range_node *range)
{
    return (reg - range->range_min) / range->window_len;
}

// Writes a list that has records in paged ranges or with delays: runs of
// records end at each page change and after each delay. Every record in a
// paged range is sent to its window address, and the page of the first
// such record of each run is selected before the run, so no record reaches
// the bus under its virtual register number.
static int _regmap_range_multi_paged_reg_write(regmap *map, reg_sequence *regs, size_t num_regs)
{
    int ret;
    size_t n = 0;
    reg_sequence *base = regs;
    regmap_range_node *this_range = nullptr;
    unsigned int this_page = 0;

    // The pending run is always base[0] to base[n-1]. For records on pages 0, 0 and 1, the first
    // selects page 0, the second joins it, and the third sends those two, selects page 1 and goes
    // out alone after the loop.
    for (size_t i = 0; i < num_regs; i++) {
        unsigned int reg = regs[i].reg;
        regmap_range_node *range = _regmap_range_lookup(map, reg);
        if (range) {
            unsigned int win_page = _regmap_register_page(map, reg, range);
            if (range != this_range || win_page != this_page) {
                // Pending records must leave before the selector changes, or they would land on
                // the new page.
                if (n > 0) {
                    ret = _regmap_raw_multi_reg_write(map, base, n);
                    if (ret != 0)
                        return ret;
                }
                base += n;
                n = 0;
                // base[0] is regs[i]: selecting its page also moves it
                // to the window.
                ret = _regmap_select_page(map, &base[0].reg, range, 1);
                if (ret != 0)
                    return ret;
                // Range and page stay remembered across a delay, so the next record on the same
                // page starts a new run without selecting it again.
                this_range = range;
                this_page = win_page;
            } else {
                // The page is already selected, so only the address is moved into the window. The
                // list is changed in place, which is why the caller passes a copy.
                regs[i].reg = range->window_start + (reg - range->range_min) % range->window_len;
            }
        }
        n++;
        // A delay ends the run after its record.
        if (regs[i].delay_us) {
            ret = _regmap_raw_multi_reg_write(map, base, n);
            if (ret != 0)
                return ret;
            // The wait starts after the run is on the bus, so it separates this record from the
            // next one.
            regmap_delay(map, regs[i].delay_us);
            base += n;
            n = 0;
        }
    }
    if (n > 0)
        return _regmap_raw_multi_reg_write(map, base, n);
    return 0;
}

// Writes a list in order with the lock held. Maps without multi-write support write each record on
// its own; the others check the whole list, update the cache for it and then send as few transfers
// as pages and delays allow.
int _regmap_multi_reg_write(regmap *map, const reg_sequence *regs, size_t num_regs)
{
    int ret;
    if (!map->can_multi_write) {
        for (size_t i = 0; i < num_regs; i++) {
            ret = _regmap_write(map, regs[i].reg, regs[i].def);
            if (ret != 0)
                return ret;
            regmap_delay(map, regs[i].delay_us);
        }
        return 0;
    }

    if (!map->format.parse_inplace)
        return -EINVAL;
    // All records are checked before the first one is cached or sent, so a bad register number
    // rejects the list as a whole.
    if (map->writeable_reg) {
        for (size_t i = 0; i < num_regs; i++) {
            unsigned int reg = regs[i].reg;
            if (!map->writeable_reg(map->dev, reg))
                return -EINVAL;
            if (reg % map->reg_stride)
                return -EINVAL;
        }
    }

    if (!map->cache_bypass) {
        for (size_t i = 0; i < num_regs; i++) {
            ret = regcache_write(map, regs[i].reg, regs[i].def);
            if (ret != 0) {
                dev_err(map->dev, "Error in caching of register: %x ret: %d\n", regs[i].reg, ret);
                return ret;
            }
        }
        // A cache-only map stops here without any of the delays, since no record reaches the
        // device.
        if (map->cache_only) {
            map->cache_dirty = true;
            return 0;
        }
    }

    // One record with a delay or in a paged range sends the whole list through the splitting
    // writer. It gets a copy, because it rewrites register numbers and the caller's list is const.
    for (size_t i = 0; i < num_regs; i++) {
        if (regs[i].delay_us || _regmap_range_lookup(map, regs[i].reg)) {
            reg_sequence *base = (reg_sequence *)kmemdup(regs, sizeof(*regs) * num_regs, GFP_KERNEL);
            if (!base)
                return -ENOMEM;
            ret = _regmap_range_multi_paged_reg_write(map, base, num_regs);
            kfree(base);
            return ret;
        }
    }
    return _regmap_raw_multi_reg_write(map, regs, num_regs);
}

int regmap_multi_reg_write(regmap *map, const reg_sequence *regs, int num_regs)
{
    if (num_regs < 0)
        return -EINVAL;
    regmap_lock_map(map);
    int ret = _regmap_multi_reg_write(map, regs, num_regs);
    regmap_unlock_map(map);
    return ret;
}

// Writes the list without touching the cache. The earlier bypass setting is saved and put back, so
// a map that was already bypassed stays so.
int regmap_multi_reg_write_bypassed(regmap *map, const reg_sequence *regs, int num_regs)
{
    if (num_regs < 0)
        return -EINVAL;
    regmap_lock_map(map);
    bool bypass = map->cache_bypass;
    map->cache_bypass = true;
    int ret = _regmap_multi_reg_write(map, regs, num_regs);
    map->cache_bypass = bypass;
    regmap_unlock_map(map);
    return ret;
}

// Appends the records to the map's patch and writes them to the device at once, bypassing the
// cache. They stay in the patch even when the write fails. An empty or negative count only warns
// and returns 0.
int regmap_register_patch(regmap *map, const reg_sequence *regs, int num_regs)
{
    if (WARN_ONCE(num_regs <= 0, "invalid registers number (%d)\n", num_regs))
        return 0;
    size_t total;
    // First the record count, then the byte size is checked for wrapping, because the copy below
    // relies on the buffer holding old and new records.
    if (__builtin_add_overflow((size_t)map->patch_regs, (size_t)num_regs, &total) ||
        __builtin_mul_overflow(total, sizeof(reg_sequence), &total))
        return -ENOMEM;
    // When krealloc fails the old block remains valid and map->patch still points to it, so the
    // existing patch survives.
    reg_sequence *p = (reg_sequence *)krealloc(map->patch, total, GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    memcpy(p + map->patch_regs, regs, num_regs * sizeof(*regs));
    map->patch = p;
    map->patch_regs += num_regs;

    regmap_lock_map(map);
    bool bypass = map->cache_bypass;
    map->cache_bypass = true;
    map->async = true;
    int ret = _regmap_multi_reg_write(map, regs, num_regs);
    map->async = false;
    map->cache_bypass = bypass;
    // The lock is released before waiting for the scheduled writes, so other users of the map are
    // not held up during the wait.
    regmap_unlock_map(map);

    (void)regmap_async_complete(map);
    return ret;
}

// ---- asynchronous completion ----

void regmap_async_complete_cb(regmap_async *async, int ret)
{
    regmap *map = async->map;
    spin_lock(&map->async_lock);
    // The descriptor must leave async_list before the emptiness test, or the last completion would
    // never see an empty list and never wake the waiter.
    list_move(&async->list, &map->async_free);
    bool wake = list_empty(&map->async_list);
    // Success does not clear an earlier error. If several writes fail, the last error to arrive is
    // the one reported.
    if (ret != 0)
        map->async_ret = ret;
    spin_unlock(&map->async_lock);
    if (wake)
        wake_up(&map->async_waitq);
}

// The condition for the wait below. It takes async_lock so that it never sees a list in the middle
// of a move.
static bool regmap_async_is_done(regmap *map)
{
    unsigned long flags;
    spin_lock_irqsave(&map->async_lock, flags);
    bool ret = list_empty(&map->async_list);
    spin_unlock_irqrestore(&map->async_lock, flags);
    return ret;
}

// Waits until no asynchronous write is in flight and returns the error recorded since the last
// call, or 0. Buses without async_write have nothing to wait for.
int regmap_async_complete(regmap *map)
{
    if (!map->bus || !map->bus->async_write)
        return 0;
    wait_event(map->async_waitq, regmap_async_is_done(map));
    unsigned long flags;
    spin_lock_irqsave(&map->async_lock, flags);
    // Reading and clearing under the lock hands each error to one caller only.
    int ret = map->async_ret;
    map->async_ret = 0;
    spin_unlock_irqrestore(&map->async_lock, flags);
    return ret;
}

// ---- register fields ----

struct regmap_field {
    regmap *map;
    // Already shifted to the field's place in the register, so it applies directly to the raw
    // register value.
    unsigned int mask;
    unsigned int shift;
    unsigned int reg;
    // The number of instances the indexed calls accept; with 0 they refuse every id.
    unsigned int id_size;
    // The register distance between instances: instance 2 with offset 0x10 lies 0x20 above reg.
    unsigned int id_offset;
};

// Builds a mask from two inclusive bit positions. For lsb 4 and msb 7, all bits from 4 up are
// combined with 0xff, giving 0xf0.
static unsigned int field_mask(unsigned int lsb, unsigned int msb)
{
    // Reversed or out-of-range positions give an empty mask, and the check keeps both shift counts
    // within the 64-bit width.
    if (msb < lsb || msb > 31)
        return 0;
    return (unsigned int)((~0ULL << lsb) & (~0ULL >> (63 - msb)));
}

static void regmap_field_init(regmap_field *rm_field, regmap *regmap, reg_field reg_field)
{
    rm_field->map = regmap;
    rm_field->reg = reg_field.reg;
    rm_field->shift = reg_field.lsb;
    rm_field->mask = field_mask(reg_field.lsb, reg_field.msb);
    // An empty mask only warns. The field is still set up, and reading it gives 0.
    WARN_ONCE(rm_field->mask == 0, "invalid empty mask defined\n");
    rm_field->id_size = reg_field.id_size;
    rm_field->id_offset = reg_field.id_offset;
}

// Failure comes back as an error pointer, not null, so callers must test it with IS_ERR. The field
// is released with regmap_field_free.
regmap_field *regmap_field_alloc(regmap *regmap, reg_field reg_field)
{
    regmap_field *f = (regmap_field *)kzalloc(sizeof(*f), GFP_KERNEL);
    if (!f)
        return (regmap_field *)ERR_PTR(-ENOMEM);
    regmap_field_init(f, regmap, reg_field);
    return f;
}

// The same as regmap_field_alloc, but the memory belongs to dev and goes away with its binding, so
// freeing it by hand is optional.
regmap_field *devm_regmap_field_alloc(device *dev, regmap *regmap, reg_field reg_field)
{
    regmap_field *f = (regmap_field *)devm_kzalloc(dev, sizeof(*f), GFP_KERNEL);
    if (!f)
        return (regmap_field *)ERR_PTR(-ENOMEM);
    regmap_field_init(f, regmap, reg_field);
    return f;
}

void regmap_field_free(regmap_field *field) { kfree(field); }
void devm_regmap_field_free(device *dev, regmap_field *field) { devm_kfree(dev, field); }

// Allocates all fields in one block and points rm_field[i] at element i. The block is freed as a
// whole through rm_field[0], never field by field.
int regmap_field_bulk_alloc(regmap *regmap, regmap_field **rm_field, const reg_field *reg_field,
                            int num_fields)
{
    size_t bytes;
    if (num_fields < 0 || __builtin_mul_overflow((size_t)num_fields, sizeof(regmap_field), &bytes))
        return -ENOMEM;
    regmap_field *rf = (regmap_field *)kzalloc(bytes, GFP_KERNEL);
    if (!rf)
        return -ENOMEM;
    for (int i = 0; i < num_fields; i++) {
        regmap_field_init(&rf[i], regmap, reg_field[i]);
        rm_field[i] = &rf[i];
    }
    return 0;
}

int devm_regmap_field_bulk_alloc(device *dev, regmap *regmap, regmap_field **rm_field,
                                 const reg_field *reg_field, int num_fields)
{
    size_t bytes;
    if (num_fields < 0 || __builtin_mul_overflow((size_t)num_fields, sizeof(regmap_field), &bytes))
        return -ENOMEM;
    regmap_field *rf = (regmap_field *)devm_kzalloc(dev, bytes, GFP_KERNEL);
    if (!rf)
        return -ENOMEM;
    for (int i = 0; i < num_fields; i++) {
        regmap_field_init(&rf[i], regmap, reg_field[i]);
        rm_field[i] = &rf[i];
    }
    return 0;
}

// Expects the first pointer filled in by the bulk allocation, since that is the address of the
// whole block.
void regmap_field_bulk_free(regmap_field *field) { kfree(field); }
void devm_regmap_field_bulk_free(device *dev, regmap_field *field) { devm_kfree(dev, field); }

// Returns the field shifted down to bit 0: mask 0xf0 and shift 4 turn a register value of 0xa5
// into 0xa. On error *val is left unchanged.
int regmap_field_read(regmap_field *field, unsigned int *val)
{
    unsigned int reg_val;
    int ret = regmap_read(field->map, field->reg, &reg_val);
    if (ret != 0)
        return ret;
    *val = (reg_val & field->mask) >> field->shift;
    return 0;
}

int regmap_fields_read(regmap_field *field, unsigned int id, unsigned int *val)
{
    // Without this bound a large id would address a register outside the field's instances.
    if (id >= field->id_size)
        return -EINVAL;
    unsigned int reg_val;
    int ret = regmap_read(field->map, field->reg + (field->id_offset * id), &reg_val);
    if (ret != 0)
        return ret;
    *val = (reg_val & field->mask) >> field->shift;
    return 0;
}

int regmap_field_update_bits_base(regmap_field *field, unsigned int mask, unsigned int val, bool *change,
                                  bool async, bool force)
{
    // The caller's mask is relative to the field and is cut to its width: 0x1f in a 4-bit field at
    // shift 4 becomes 0x1f0, then 0xf0, so neighbouring bits stay untouched.
    mask = (mask << field->shift) & field->mask;
    return regmap_update_bits_base(field->map, field->reg, mask, val << field->shift, change, async, force);
}

int regmap_fields_update_bits_base(regmap_field *field, unsigned int id, unsigned int mask,
                                   unsigned int val, bool *change, bool async, bool force)
{
    if (id >= field->id_size)
        return -EINVAL;
    mask = (mask << field->shift) & field->mask;
    return regmap_update_bits_base(field->map, field->reg + (field->id_offset * id), mask,
                                   val << field->shift, change, async, force);
}

// Returns 1 when all the given bits are set, 0 when one is missing, or a negative error, so a
// plain truth test would take an error for a match. A field value of 6 tested with 3 gives 0.
int regmap_field_test_bits(regmap_field *field, unsigned int bits)
{
    unsigned int val;
    int ret = regmap_field_read(field, &val);
    if (ret)
        return ret;
    return (val & bits) == bits;
}
