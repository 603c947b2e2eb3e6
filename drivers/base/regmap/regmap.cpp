// Register map core: creation and teardown, formatting, locking, the access
// rules, paged ranges and the single-register read, write and update paths.
#include "internal.h"
#include <ovrel/device.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/property.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/log2.h>
#include <ovrel/bug.h>

// ---- access rules ----

bool regmap_reg_in_ranges(unsigned int reg, const regmap_range *ranges, unsigned int nranges)
{
    // An empty list matches nothing, so nranges of 0 gives false and ranges is not read.
    for (unsigned int i = 0; i < nranges; i++)
        if (regmap_reg_in_range(reg, &ranges[i]))
            return true;
    return false;
}

// Exclusions win over inclusions. With 0x10-0x1f excluded and 0x00-0xff included, 0x12 is refused
// and 0x20 allowed.
bool regmap_check_range_table(regmap *map, unsigned int reg, const regmap_access_table *table)
{
    if (regmap_reg_in_ranges(reg, table->no_ranges, table->n_no_ranges))
        return false;
    // A table that lists no included ranges allows whatever was not excluded above.
    if (!table->n_yes_ranges)
        return true;
    return regmap_reg_in_ranges(reg, table->yes_ranges, table->n_yes_ranges);
}

// Rules are tried in a fixed order: the register limit, then the callback, then the table, then
// yes. A callback hides the table completely.
bool regmap_writeable(regmap *map, unsigned int reg)
{
    // A max_register of 0 means no limit was configured.
    if (map->max_register && reg > map->max_register)
        return false;
    if (map->writeable_reg)
        return map->writeable_reg(map->dev, reg);
    if (map->wr_table)
        return regmap_check_range_table(map, reg, map->wr_table);
    return true;
}

// Adds two conditions to the order used for writes: the map must have a read path, and it must not
// use a packed format.
bool regmap_readable(regmap *map, unsigned int reg)
{
    if (!map->reg_read)
        return false;
    if (map->max_register && reg > map->max_register)
        return false;
    // Packed formats build an entire write message in one go and have no counterpart for reads.
    if (map->format.format_write)
        return false;
    if (map->readable_reg)
        return map->readable_reg(map->dev, reg);
    if (map->rd_table)
        return regmap_check_range_table(map, reg, map->rd_table);
    return true;
}

// Tells whether a register has to be fetched from the device and not from the cache.
bool regmap_volatile(regmap *map, unsigned int reg)
{
    // A packed-format map fails regmap_readable for every register, so the test is skipped there
    // and the rules below still get a say.
    if (!map->format.format_write && !regmap_readable(map, reg))
        return false;
    if (map->volatile_reg)
        return map->volatile_reg(map->dev, reg);
    if (map->volatile_table)
        return regmap_check_range_table(map, reg, map->volatile_table);
    // Without a cache every register counts as volatile; with one, registers are cacheable unless
    // a rule says otherwise.
    return !map->cache_ops;
}

// Marks registers whose reading has side effects. Unlike the other rules the default is no, and an
// unreadable register is never precious.
bool regmap_precious(regmap *map, unsigned int reg)
{
    if (!regmap_readable(map, reg))
        return false;
    if (map->precious_reg)
        return map->precious_reg(map->dev, reg);
    if (map->precious_table)
        return regmap_check_range_table(map, reg, map->precious_table);
    return false;
}

// The noinc rules do not look at max_register or at the ordinary write rule, so callers have to
// check those separately.
bool regmap_writeable_noinc(regmap *map, unsigned int reg)
{
    if (map->writeable_noinc_reg)
        return map->writeable_noinc_reg(map->dev, reg);
    if (map->wr_noinc_table)
        return regmap_check_range_table(map, reg, map->wr_noinc_table);
    return true;
}

bool regmap_readable_noinc(regmap *map, unsigned int reg)
{
    if (map->readable_noinc_reg)
        return map->readable_noinc_reg(map->dev, reg);
    if (map->rd_noinc_table)
        return regmap_check_range_table(map, reg, map->rd_noinc_table);
    return true;
}

// Reports whether the cache holds a value for the register now. It takes the map lock itself and
// must not be called with it held.
bool regmap_cached(regmap *map, unsigned int reg)
{
    if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
        return false;
    if (map->max_register && reg > map->max_register)
        return false;
    unsigned int val;
    regmap_lock_map(map);
    // The value is thrown away; a zero result alone shows that the cache has an entry.
    int ret = regcache_read(map, reg, &val);
    regmap_unlock_map(map);
    return ret == 0;
}

// ---- formatting ----

static void regmap_format_12_20_write(regmap *map, unsigned int reg, unsigned int val)
{
    u8 *out = (u8 *)map->work_buf;
    // Packs 12 register bits and 20 value bits into 4 bytes, the middle byte pair sharing both:
    // register 0x123 with value 0x45678 gives 12 34 56 78.
    out[0] = reg >> 4;
    out[1] = (reg << 4) | (val >> 16);
    out[2] = val >> 8;
    out[3] = val;
}

// Register in the top 2 bits, value in the low 6. The value is not masked, so it must fit its
// field or it would alter the register number.
static void regmap_format_2_6_write(regmap *map, unsigned int reg, unsigned int val)
{
    u8 *out = (u8 *)map->work_buf;
    *out = (reg << 6) | val;
}

// Stores the high byte first whatever the CPU's order, as the 16-bit packed formats need.
static void put_be16(void *buf, u16 v)
{
    u8 *b = (u8 *)buf;
    b[0] = v >> 8;
    b[1] = v;
}

// Register 0x3 with value 0xabc becomes 0x3abc, sent as 3a bc.
static void regmap_format_4_12_write(regmap *map, unsigned int reg, unsigned int val)
{
    put_be16(map->work_buf, (u16)((reg << 12) | val));
}

// Register 0x1a with value 0x123 becomes 0x3400 | 0x123 = 0x3523, sent as 35 23.
static void regmap_format_7_9_write(regmap *map, unsigned int reg, unsigned int val)
{
    put_be16(map->work_buf, (u16)((reg << 9) | val));
}

// The value's 17th bit shares the first byte with the register: register 0x1a with value 0x12345
// gives 35 23 45.
static void regmap_format_7_17_write(regmap *map, unsigned int reg, unsigned int val)
{
    u8 *out = (u8 *)map->work_buf;
    out[2] = val;
    out[1] = val >> 8;
    out[0] = (val >> 16) | (reg << 1);
}

// The register is split, its upper 8 bits in the first byte and its lower 2 on top of the second:
// register 0x155 with value 0x1234 gives 55 52 34.
static void regmap_format_10_14_write(regmap *map, unsigned int reg, unsigned int val)
{
    u8 *out = (u8 *)map->work_buf;
    out[2] = val;
    out[1] = (val >> 8) | (reg << 6);
    out[0] = reg >> 2;
}

// The shift moves a register number left past the padding bits; values are formatted with a shift
// of 0.
static void regmap_format_8(void *buf, unsigned int val, unsigned int shift) { *(u8 *)buf = val << shift; }

// Writes v byte by byte, so the result depends neither on the CPU's order nor on the alignment of
// buf. For u16 0x1234 with Big, the low byte 34 goes to b[1] and 12 to b[0].
template <typename T, bool Big> static void put_uint(void *buf, T v)
{
    u8 *b = (u8 *)buf;
    for (unsigned i = 0; i < sizeof(T); i++)
        b[Big ? sizeof(T) - 1 - i : i] = (u8)(v >> (8 * i));
}

// Inverse of put_uint.
template <typename T, bool Big> static T get_uint(const void *buf)
{
    const u8 *b = (const u8 *)buf;
    T v = 0;
    // The byte is widened to T before the shift, because for u64 the shift reaches 56 bits, more
    // than an int can hold.
    for (unsigned i = 0; i < sizeof(T); i++)
        v |= (T)b[Big ? sizeof(T) - 1 - i : i] << (8 * i);
    return v;
}

static void regmap_format_16_be(void *buf, unsigned int val, unsigned int shift)
{
    put_uint<u16, true>(buf, (u16)(val << shift));
}
static void regmap_format_16_le(void *buf, unsigned int val, unsigned int shift)
{
    put_uint<u16, false>(buf, (u16)(val << shift));
}
// The native variants copy with memcpy because buf may be unaligned: after an 8-bit register
// number the value starts at offset 1.
static void regmap_format_16_native(void *buf, unsigned int val, unsigned int shift)
{
    u16 v = (u16)(val << shift);
    memcpy(buf, &v, sizeof(v));
}
// Three bytes match no integer type, so this width is written out by hand, high byte first.
static void regmap_format_24_be(void *buf, unsigned int val, unsigned int shift)
{
    u8 *b = (u8 *)buf;
    val <<= shift;
    b[0] = val >> 16;
    b[1] = val >> 8;
    b[2] = val;
}
static void regmap_format_32_be(void *buf, unsigned int val, unsigned int shift)
{
    put_uint<u32, true>(buf, val << shift);
}
static void regmap_format_32_le(void *buf, unsigned int val, unsigned int shift)
{
    put_uint<u32, false>(buf, val << shift);
}
static void regmap_format_32_native(void *buf, unsigned int val, unsigned int shift)
{
    u32 v = val << shift;
    memcpy(buf, &v, sizeof(v));
}
// Widened before shifting, so bits pushed past bit 31 are kept and not lost.
static void regmap_format_64_be(void *buf, unsigned int val, unsigned int shift)
{
    put_uint<u64, true>(buf, (u64)val << shift);
}
static void regmap_format_64_le(void *buf, unsigned int val, unsigned int shift)
{
    put_uint<u64, false>(buf, (u64)val << shift);
}
static void regmap_format_64_native(void *buf, unsigned int val, unsigned int shift)
{
    u64 v = (u64)val << shift;
    memcpy(buf, &v, sizeof(v));
}

// For 8-bit and native-order values, whose buffer form already is the CPU form.
static void regmap_parse_inplace_noop(void *buf) {}
static unsigned int regmap_parse_8(const void *buf) { return *(const u8 *)buf; }
static unsigned int regmap_parse_16_be(const void *buf) { return get_uint<u16, true>(buf); }
static unsigned int regmap_parse_16_le(const void *buf) { return get_uint<u16, false>(buf); }
// The in-place parsers turn one value in a buffer from device order to CPU order, overwriting it
// with the same width. They work through a local copy, since source and destination are the same
// bytes.
static void regmap_parse_16_be_inplace(void *buf)
{
    u16 v = get_uint<u16, true>(buf);
    memcpy(buf, &v, sizeof(v));
}
static void regmap_parse_16_le_inplace(void *buf)
{
    u16 v = get_uint<u16, false>(buf);
    memcpy(buf, &v, sizeof(v));
}
static unsigned int regmap_parse_16_native(const void *buf)
{
    u16 v;
    memcpy(&v, buf, sizeof(v));
    return v;
}
// The result has its top byte clear, as three bytes fill 24 bits.
static unsigned int regmap_parse_24_be(const void *buf)
{
    const u8 *b = (const u8 *)buf;
    return (b[0] << 16) | (b[1] << 8) | b[2];
}
static unsigned int regmap_parse_32_be(const void *buf) { return get_uint<u32, true>(buf); }
static unsigned int regmap_parse_32_le(const void *buf) { return get_uint<u32, false>(buf); }
static void regmap_parse_32_be_inplace(void *buf)
{
    u32 v = get_uint<u32, true>(buf);
    memcpy(buf, &v, sizeof(v));
}
static void regmap_parse_32_le_inplace(void *buf)
{
    u32 v = get_uint<u32, false>(buf);
    memcpy(buf, &v, sizeof(v));
}
static unsigned int regmap_parse_32_native(const void *buf)
{
    u32 v;
    memcpy(&v, buf, sizeof(v));
    return v;
}
// A register value is 32 bits wide: 64-bit values keep their low word.
static unsigned int regmap_parse_64_be(const void *buf) { return (unsigned int)get_uint<u64, true>(buf); }
static unsigned int regmap_parse_64_le(const void *buf) { return (unsigned int)get_uint<u64, false>(buf); }
// Unlike regmap_parse_64_be this keeps the full 64 bits, because the result goes back into the
// buffer and not into an unsigned int.
static void regmap_parse_64_be_inplace(void *buf)
{
    u64 v = get_uint<u64, true>(buf);
    memcpy(buf, &v, sizeof(v));
}
static void regmap_parse_64_le_inplace(void *buf)
{
    u64 v = get_uint<u64, false>(buf);
    memcpy(buf, &v, sizeof(v));
}
static unsigned int regmap_parse_64_native(const void *buf)
{
    u64 v;
    memcpy(&v, buf, sizeof(v));
    return (unsigned int)v;
}

// ---- locks ----

static void regmap_lock_unlock_none(void *) {}

// Lock and unlock are separate callbacks, so neither function is balanced by itself; the attribute
// keeps the thread-safety analysis from objecting.
static void regmap_lock_mutex(void *arg) __no_thread_safety_analysis
{
    mutex_lock(&((regmap *)arg)->lock_mutex);
}
static void regmap_unlock_mutex(void *arg) __no_thread_safety_analysis
{
    mutex_unlock(&((regmap *)arg)->lock_mutex);
}

static void regmap_lock_spinlock(void *arg) __no_thread_safety_analysis
{
    regmap *map = (regmap *)arg;
    // The flags go into a local first, because map->spin_flags may be written only by the lock
    // holder. A waiter saving straight into the map could overwrite the state the current holder
    // needs for its unlock.
    unsigned long flags;
    spin_lock_irqsave(&map->spin, flags);
    map->spin_flags = flags;
}
static void regmap_unlock_spinlock(void *arg) __no_thread_safety_analysis
{
    regmap *map = (regmap *)arg;
    // The saved flags are read as an argument, while the lock is still held.
    spin_unlock_irqrestore(&map->spin, map->spin_flags);
}

// This system's spin locks do not differ from raw spin locks; the separate
// storage keeps the record's shape for maps that ask for one.
static void regmap_lock_raw_spinlock(void *arg) __no_thread_safety_analysis
{
    regmap *map = (regmap *)arg;
    unsigned long flags;
    spin_lock_irqsave(&map->raw_spin, flags);
    // Stored after the lock is taken, for the same reason as in regmap_lock_spinlock.
    map->raw_spin_flags = flags;
}
static void regmap_unlock_raw_spinlock(void *arg) __no_thread_safety_analysis
{
    regmap *map = (regmap *)arg;
    spin_unlock_irqrestore(&map->raw_spin, map->raw_spin_flags);
}

// ---- paged ranges ----

static bool _regmap_range_add(regmap *map, regmap_range_node *data)
{
    // Walks down by link pointer, so that at the end p is the empty slot to hang the new node in
    // and parent is the node above it.
    rb_node **p = &map->range_tree.rb_node, *parent = nullptr;
    while (*p) {
        regmap_range_node *t = rb_entry(*p, regmap_range_node, node);
        parent = *p;
        // Going left or right requires the intervals to be fully apart. Any overlap, even one
        // shared register, ends in false, and the node still belongs to the caller.
        if (data->range_max < t->range_min)
            p = &(*p)->rb_left;
        else if (data->range_min > t->range_max)
            p = &(*p)->rb_right;
        else
            return false;
    }
    rb_link_node(&data->node, parent, p);
    rb_insert_color(&data->node, &map->range_tree);
    return true;
}

// Returns the paged range holding reg, or null for a register that is addressed directly. Ranges
// in the tree never overlap, so there is at most one match.
regmap_range_node *_regmap_range_lookup(regmap *map, unsigned int reg)
{
    rb_node *n = map->range_tree.rb_node;
    while (n) {
        regmap_range_node *t = rb_entry(n, regmap_range_node, node);
        if (reg < t->range_min)
            n = n->rb_left;
        else if (reg > t->range_max)
            n = n->rb_right;
        else
            return t;
    }
    return nullptr;
}

// Frees the nodes and the selector buffer. It also serves a half-finished creation: an empty tree
// skips the loop, and kfree accepts a null buffer.
static void regmap_range_exit(regmap *map)
{
    rb_node *next = rb_first(&map->range_tree);
    while (next) {
        regmap_range_node *n = rb_entry(next, regmap_range_node, node);
        // The successor is fetched before the node is erased and freed.
        next = rb_next(&n->node);
        rb_erase(&n->node, &map->range_tree);
        kfree(n);
    }
    kfree(map->selector_work_buf);
    map->selector_work_buf = nullptr;
}

// Maps a virtual register to its place in the window and switches the page if needed, replacing
// *reg with the window address. The map lock must be held, since the work buffer is swapped
// meanwhile. On error *reg is unchanged.
int _regmap_select_page(regmap *map, unsigned int *reg, regmap_range_node *range, unsigned int val_num)
{
    // For a range starting at 0x100 with window 0x80 and length 0x20, register 0x145 has offset
    // 0x45 % 0x20 = 5 and page 0x45 / 0x20 = 2, so it is reached at 0x85. window_len is not zero,
    // as regmap_add_ranges checked.
    unsigned int win_offset = (*reg - range->range_min) % range->window_len;
    unsigned int win_page = (*reg - range->range_min) / range->window_len;

    if (val_num > 1) {
        // a run must stay within one page of the range
        if (*reg + val_num - 1 > range->range_max)
            return -EINVAL;
        // From offset 5 in a window of 0x20, at most 27 values fit before the page ends. The
        // subtraction cannot wrap, because the offset is less than the length.
        if (val_num > range->window_len - win_offset)
            return -EINVAL;
    }

    // The selector itself needs no page switch only when it is reached
    // through the page whose numbers coincide with the window.
    if (range->window_start + win_offset != range->selector_reg ||
        (range->selector_reg - range->window_start < range->window_len &&
         range->range_min + win_page * range->window_len != range->window_start)) {
        // The update below formats its own messages, and the work buffer may already hold the
        // value of the write that brought us here. The separate buffer keeps that value intact.
        void *orig_work_buf = map->work_buf;
        map->work_buf = map->selector_work_buf;
        bool change;
        // Reaches this function again when the selector itself lies in a paged range; the
        // condition above ends that recursion. With a cached selector already on the right page,
        // no write is sent.
        int ret = _regmap_update_bits(map, range->selector_reg, range->selector_mask,
                                      win_page << range->selector_shift, &change, false);
        // Restored before the result is tested, so a failed switch does not leave the map on the
        // selector buffer.
        map->work_buf = orig_work_buf;
        if (ret != 0)
            return ret;
    }
    *reg = range->window_start + win_offset;
    return 0;
}

// ---- bus adaptors ----

static void regmap_set_work_buf_flag_mask(regmap *map, int max_bytes, unsigned long mask)
{
    // Maps that pass numbers straight to callbacks have no work buffer and so nothing to mark.
    if (!mask || !map->work_buf)
        return;
    u8 *buf = (u8 *)map->work_buf;
    // The low byte of the mask goes to the first byte sent, whatever the register's byte order. A
    // mask of 0x80 sets the top bit of buf[0].
    for (int i = 0; i < max_bytes; i++)
        buf[i] |= (mask >> (8 * i)) & 0xff;
}

// Turns a map register number into the number the device sees: with a base of 0x100 and a shift of
// 1, register 0x10 becomes 0x110 >> 1 = 0x88.
static unsigned int regmap_reg_addr(regmap *map, unsigned int reg)
{
    return (reg + map->reg_base) >> map->format.reg_shift;
}

// Reads val_len bytes in device order without looking at the cache. The map lock must be held,
// because the register number is built in the shared work buffer.
int _regmap_raw_read(regmap *map, unsigned int reg, void *val, unsigned int val_len, bool noinc)
{
    if (!map->read)
        return -EINVAL;
    regmap_range_node *range = _regmap_range_lookup(map, reg);
    if (range) {
        // A noinc read stays on one register however long it is, so it counts as a single value
        // for the page check.
        int ret = _regmap_select_page(map, &reg, range, noinc ? 1 : val_len / map->format.val_bytes);
        if (ret != 0)
            return ret;
    }
    reg = regmap_reg_addr(map, reg);
    // Must follow the page selection, which changes reg. The flag bits come after the formatting,
    // which would otherwise overwrite them.
    map->format.format_reg(map->work_buf, reg, map->reg_shift);
    regmap_set_work_buf_flag_mask(map, map->format.reg_bytes, map->read_flag_mask);
    return map->read(map->bus_context, map->work_buf, map->format.reg_bytes + map->format.pad_bytes, val,
                     val_len);
}

// The reg_read callback for maps that exchange byte messages: one raw read followed by parsing
// into a CPU value.
static int _regmap_bus_read(void *context, unsigned int reg, unsigned int *val)
{
    regmap *map = (regmap *)context;
    // The value lands behind the register and padding bytes, so the outgoing address and the
    // incoming value do not overlap.
    void *work_val = (u8 *)map->work_buf + map->format.reg_bytes + map->format.pad_bytes;
    if (!map->format.parse_val)
        return -EINVAL;
    int ret = _regmap_raw_read(map, reg, work_val, map->format.val_bytes, false);
    if (ret == 0)
        *val = map->format.parse_val(work_val);
    return ret;
}

// Used for buses without message transfers, such as the memory-mapped one; the bus takes the
// number and value as plain integers.
static int _regmap_bus_reg_read(void *context, unsigned int reg, unsigned int *val)
{
    regmap *map = (regmap *)context;
    return map->bus->reg_read(map->bus_context, regmap_reg_addr(map, reg), val);
}

static int _regmap_bus_reg_write(void *context, unsigned int reg, unsigned int val)
{
    regmap *map = (regmap *)context;
    return map->bus->reg_write(map->bus_context, regmap_reg_addr(map, reg), val);
}

// The reg_write callback for packed formats, where register and value share bytes and the message
// must be built whole. Paging comes first, so the window address is what gets packed.
static int _regmap_bus_formatted_write(void *context, unsigned int reg, unsigned int val)
{
    regmap *map = (regmap *)context;
    regmap_range_node *range = _regmap_range_lookup(map, reg);
    if (range) {
        int ret = _regmap_select_page(map, &reg, range, 1);
        if (ret != 0)
            return ret;
    }
    reg = regmap_reg_addr(map, reg);
    map->format.format_write(map, reg, val);
    return map->write(map->bus_context, map->work_buf, map->format.buf_size);
}

// The value is formatted in the place it has in the final message, behind the register and padding
// bytes, and that spot is handed on as the data to send.
static int _regmap_bus_raw_write(void *context, unsigned int reg, unsigned int val)
{
    regmap *map = (regmap *)context;
    map->format.format_val((u8 *)map->work_buf + map->format.reg_bytes + map->format.pad_bytes, val, 0);
    return _regmap_raw_write(map, reg, (u8 *)map->work_buf + map->format.reg_bytes + map->format.pad_bytes,
                             map->format.val_bytes, false);
}

// The adaptors above expect the map as their context, while register callbacks taken from a
// configuration without a bus expect the driver's own bus_context.
static void *_regmap_map_get_context(regmap *map)
{
    return (map->bus || map->read) ? map : map->bus_context;
}

// ---- creation ----

regmap_endian regmap_get_val_endian(device *dev, const regmap_bus *bus, const regmap_config *config)
{
    // Sources are asked in order of precedence: the configuration, the firmware node, the bus
    // default, and finally big endian.
    if (config->val_format_endian != REGMAP_ENDIAN_DEFAULT)
        return (regmap_endian)config->val_format_endian;
    fwnode_handle *fwnode = dev ? dev_fwnode(dev) : nullptr;
    // A map may be created without a device, and a device may lack a firmware node; both fall
    // through to the bus default.
    if (fwnode) {
        if (fwnode_property_present(fwnode, "big-endian"))
            return REGMAP_ENDIAN_BIG;
        if (fwnode_property_present(fwnode, "little-endian"))
            return REGMAP_ENDIAN_LITTLE;
        if (fwnode_property_present(fwnode, "native-endian"))
            return REGMAP_ENDIAN_NATIVE;
    }
    if (bus && bus->val_format_endian_default)
        return (regmap_endian)bus->val_format_endian_default;
    return REGMAP_ENDIAN_BIG;
}

// Like the value order, but firmware properties are not consulted: they describe values and not
// register numbers.
static regmap_endian regmap_get_reg_endian(const regmap_bus *bus, const regmap_config *config)
{
    if (config->reg_format_endian != REGMAP_ENDIAN_DEFAULT)
        return (regmap_endian)config->reg_format_endian;
    if (bus && bus->reg_format_endian_default)
        return (regmap_endian)bus->reg_format_endian_default;
    return REGMAP_ENDIAN_BIG;
}

// Can run more than once on a map. A configuration without a name leaves the present name in
// place.
static int regmap_set_name(regmap *map, const regmap_config *config)
{
    if (!config->name)
        return 0;
    // A name in the image's constant data is referenced, any other copied,
    // so a map stays valid when its configuration lives in freed memory.
    const char *name = kstrdup_const(config->name, GFP_KERNEL);
    if (!name)
        return -ENOMEM;
    // The old name is released after the copy succeeded, so a failed allocation leaves the map
    // with its previous name.
    kfree_const(map->name);
    map->name = name;
    return 0;
}

// Chooses the register formatter; false for a combination without one.
static bool regmap_choose_reg_format(regmap *map, const regmap_config *config, regmap_endian reg_endian)
{
    regmap_format &f = map->format;
    // Padding that does not fill a byte counts towards the register field: 7 register bits and 1
    // padding bit select the 8-bit formatter, which shifts register 0x1a to 0x34.
    switch (config->reg_bits + map->reg_shift) {
    // The widths 2, 4, 7, 10 and 12 do not fill bytes, so they set format_write for the whole
    // message and work only with the value widths listed. The other widths set format_reg, and the
    // value is formatted separately.
    case 2:
        if (config->val_bits != 6)
            return false;
        f.format_write = regmap_format_2_6_write;
        return true;
    case 4:
        if (config->val_bits != 12)
            return false;
        f.format_write = regmap_format_4_12_write;
        return true;
    case 7:
        if (config->val_bits == 9)
            f.format_write = regmap_format_7_9_write;
        else if (config->val_bits == 17)
            f.format_write = regmap_format_7_17_write;
        else
            return false;
        return true;
    case 10:
        if (config->val_bits != 14)
            return false;
        f.format_write = regmap_format_10_14_write;
        return true;
    case 12:
        if (config->val_bits != 20)
            return false;
        f.format_write = regmap_format_12_20_write;
        return true;
    case 8:
        f.format_reg = regmap_format_8;
        return true;
    // Native is a choice of its own here; any other order yields null, which is reported as
    // unsupported.
    case 16:
        f.format_reg = reg_endian == REGMAP_ENDIAN_BIG      ? regmap_format_16_be
                       : reg_endian == REGMAP_ENDIAN_LITTLE ? regmap_format_16_le
                       : reg_endian == REGMAP_ENDIAN_NATIVE ? regmap_format_16_native
                                                            : nullptr;
        return f.format_reg != nullptr;
    case 24:
        if (reg_endian != REGMAP_ENDIAN_BIG)
            return false;
        f.format_reg = regmap_format_24_be;
        return true;
    case 32:
        f.format_reg = reg_endian == REGMAP_ENDIAN_BIG      ? regmap_format_32_be
                       : reg_endian == REGMAP_ENDIAN_LITTLE ? regmap_format_32_le
                       : reg_endian == REGMAP_ENDIAN_NATIVE ? regmap_format_32_native
                                                            : nullptr;
        return f.format_reg != nullptr;
    case 64:
        f.format_reg = reg_endian == REGMAP_ENDIAN_BIG      ? regmap_format_64_be
                       : reg_endian == REGMAP_ENDIAN_LITTLE ? regmap_format_64_le
                       : reg_endian == REGMAP_ENDIAN_NATIVE ? regmap_format_64_native
                                                            : nullptr;
        return f.format_reg != nullptr;
    default:
        return false;
    }
}

// Chooses the value formatter and parsers; a width without one leaves
// them unset, and creation then fails for non-packed formats.
static void regmap_choose_val_format(regmap *map, const regmap_config *config, regmap_endian val_endian)
{
    regmap_format &f = map->format;
    bool big = val_endian == REGMAP_ENDIAN_BIG, little = val_endian == REGMAP_ENDIAN_LITTLE,
         native = val_endian == REGMAP_ENDIAN_NATIVE;
    // format_val goes from CPU value to device bytes, parse_val goes back, and parse_inplace
    // converts a value within its buffer.
    switch (config->val_bits) {
    case 8:
        f.format_val = regmap_format_8;
        f.parse_val = regmap_parse_8;
        f.parse_inplace = regmap_parse_inplace_noop;
        break;
    case 16:
        if (big) {
            f.format_val = regmap_format_16_be;
            f.parse_val = regmap_parse_16_be;
            f.parse_inplace = regmap_parse_16_be_inplace;
        } else if (little) {
            f.format_val = regmap_format_16_le;
            f.parse_val = regmap_parse_16_le;
            f.parse_inplace = regmap_parse_16_le_inplace;
        } else if (native) {
            f.format_val = regmap_format_16_native;
            f.parse_val = regmap_parse_16_native;
            f.parse_inplace = regmap_parse_inplace_noop;
        }
        break;
    // Big endian is the only order for this width, and parse_inplace stays null, so code that uses
    // it has to test for that.
    case 24:
        if (big) {
            f.format_val = regmap_format_24_be;
            f.parse_val = regmap_parse_24_be;
        }
        break;
    case 32:
        if (big) {
            f.format_val = regmap_format_32_be;
            f.parse_val = regmap_parse_32_be;
            f.parse_inplace = regmap_parse_32_be_inplace;
        } else if (little) {
            f.format_val = regmap_format_32_le;
            f.parse_val = regmap_parse_32_le;
            f.parse_inplace = regmap_parse_32_le_inplace;
        } else if (native) {
            f.format_val = regmap_format_32_native;
            f.parse_val = regmap_parse_32_native;
            f.parse_inplace = regmap_parse_inplace_noop;
        }
        break;
    case 64:
        if (big) {
            f.format_val = regmap_format_64_be;
            f.parse_val = regmap_parse_64_be;
            f.parse_inplace = regmap_parse_64_be_inplace;
        } else if (little) {
            f.format_val = regmap_format_64_le;
            f.parse_val = regmap_parse_64_le;
            f.parse_inplace = regmap_parse_64_le_inplace;
        } else if (native) {
            f.format_val = regmap_format_64_native;
            f.parse_val = regmap_parse_64_native;
            f.parse_inplace = regmap_parse_inplace_noop;
        }
        break;
    }
}

// Checks the configured ranges and adds them to the tree. Nodes added before an error are not
// removed here; the caller's error path does that with regmap_range_exit. max_register and
// format.buf_size must be set beforehand.
static int regmap_add_ranges(regmap *map, const regmap_config *config)
{
    for (unsigned int i = 0; i < config->num_ranges; i++) {
        const regmap_range_cfg *r = &config->ranges[i];
        if (r->range_max < r->range_min) {
            dev_err(map->dev, "Invalid range %d: %u < %u\n", i, r->range_max, r->range_min);
            return -EINVAL;
        }
        // Virtual registers must lie below the limit too, so a paged map needs a nonzero
        // max_register.
        if (r->range_max > map->max_register) {
            dev_err(map->dev, "Invalid range %d: %u > %u\n", i, r->range_max, map->max_register);
            return -EINVAL;
        }
        if (r->selector_reg > map->max_register) {
            dev_err(map->dev, "Invalid range %d: selector out of map\n", i);
            return -EINVAL;
        }
        if (r->window_len == 0) {
            dev_err(map->dev, "Invalid range %d: window_len 0\n", i);
            return -EINVAL;
        }
        // Selectors and windows must not land inside another range's
        // virtual registers.
        for (unsigned int j = 0; j < config->num_ranges; j++) {
            // A range may contain its own window and selector, a case _regmap_select_page handles.
            // The tests below compare it with the other ranges.
            if (i == j)
                continue;
            unsigned int sel_reg = config->ranges[j].selector_reg;
            unsigned int win_min = config->ranges[j].window_start;
            // Inclusive end: a window at 0x10 with length 0x10 ends at 0x1f.
            unsigned int win_max = win_min + config->ranges[j].window_len - 1;
            if (r->range_min <= sel_reg && sel_reg <= r->range_max) {
                dev_err(map->dev, "Range %d: selector for %d in window\n", i, j);
                return -EINVAL;
            }
            // Two intervals overlap unless one ends before the other begins. An access to the
            // other range's window would otherwise be paged a second time.
            if (!(win_max < r->range_min || win_min > r->range_max)) {
                dev_err(map->dev, "Range %d: window for %d in window\n", i, j);
                return -EINVAL;
            }
        }
        regmap_range_node *node = (regmap_range_node *)kzalloc(sizeof(*node), GFP_KERNEL);
        if (!node)
            return -ENOMEM;
        node->map = map;
        node->name = r->name;
        node->range_min = r->range_min;
        node->range_max = r->range_max;
        node->selector_reg = r->selector_reg;
        node->selector_mask = r->selector_mask;
        node->selector_shift = r->selector_shift;
        node->window_start = r->window_start;
        node->window_len = r->window_len;
        // Refused when it overlaps a range added earlier. The node is not in the tree then, so it
        // is freed here.
        if (!_regmap_range_add(map, node)) {
            dev_err(map->dev, "Failed to add range %d\n", i);
            kfree(node);
            return -EINVAL;
        }
        // One buffer serves all ranges, since page switches run under the map lock. It is as large
        // as the normal work buffer because it replaces it.
        if (!map->selector_work_buf) {
            map->selector_work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
            if (!map->selector_work_buf)
                return -ENOMEM;
        }
    }
    return 0;
}

// A bus marked free_on_exit was allocated for this map and ends with it; other buses may be shared
// and are left alone.
static void regmap_free_bus(const regmap_bus *bus)
{
    if (bus && bus->free_on_exit)
        kfree((void *)bus);
}

// Builds a map in a fixed order: locking, geometry, access rules, transfer callbacks, formats,
// ranges, cache, device. Later steps read what earlier ones set. It returns an error pointer on
// failure, and bus_context then still belongs to the caller.
regmap *__regmap_init(device *dev, const regmap_bus *bus, void *bus_context, const regmap_config *config,
                      lock_class_key *lock_key, const char *lock_name)
{
    int ret;
    regmap_endian reg_endian, val_endian;
    bool formatted;
    if (!config) {
        ret = -EINVAL;
        goto err;
    }
    {
        regmap *map = (regmap *)kzalloc(sizeof(*map), GFP_KERNEL);
        if (!map) {
            ret = -ENOMEM;
            goto err;
        }
        ret = regmap_set_name(map, config);
        if (ret)
            goto err_map;

        ret = -EINVAL; // default from here: a configuration this map cannot serve
        // With locking disabled the caller must serialise its accesses, since the map's shared
        // work buffer has no other protection.
        if (config->disable_locking) {
            map->lock = map->unlock = regmap_lock_unlock_none;
            map->can_sleep = config->can_sleep;
            map->debugfs_disable = true;
        } else if (config->lock && config->unlock) {
            // Custom locking needs both callbacks; with one missing, the built-in choice below
            // applies.
            map->lock = config->lock;
            map->unlock = config->unlock;
            map->lock_arg = config->lock_arg;
            map->can_sleep = config->can_sleep;
        } else if (config->use_hwlock) {
            // No hardware spinlock provider exists on this system.
            ret = -ENODEV;
            goto err_name;
        } else {
            // Fast maps may be used where sleeping is forbidden, so they get a spin lock; the
            // others get a mutex, under which a slow transfer can sleep.
            if ((bus && bus->fast_io) || config->fast_io) {
                if (config->use_raw_spinlock) {
                    spin_lock_init(&map->raw_spin);
                    map->lock = regmap_lock_raw_spinlock;
                    map->unlock = regmap_unlock_raw_spinlock;
                } else {
                    spin_lock_init(&map->spin);
                    map->lock = regmap_lock_spinlock;
                    map->unlock = regmap_unlock_spinlock;
                }
            } else {
                __mutex_init(&map->lock_mutex, lock_name ? lock_name : "&map->mutex", lock_key);
                map->lock = regmap_lock_mutex;
                map->unlock = regmap_unlock_mutex;
                map->can_sleep = true;
            }
            map->lock_arg = map;
        }
        // Fast maps may allocate with the spin lock held, where a GFP_KERNEL allocation could
        // sleep.
        map->alloc_flags = ((bus && bus->fast_io) || config->fast_io) ? GFP_ATOMIC : GFP_KERNEL;

        map->format.reg_bytes = DIV_ROUND_UP(config->reg_bits, 8);
        map->format.pad_bytes = config->pad_bits / 8;
        map->format.reg_shift = config->reg_downshift;
        map->format.val_bytes = DIV_ROUND_UP(config->val_bits, 8);
        // Counts the bits together and not the rounded parts: 7 register bits and 9 value bits
        // make 2 bytes, although reg_bytes is 1 and val_bytes is 2.
        map->format.buf_size = DIV_ROUND_UP(config->reg_bits + config->val_bits + config->pad_bits, 8);
        // Whole padding bytes go into pad_bytes, and the remaining bits become a shift of the
        // register number. For 9 padding bits that is 1 byte and a shift of 1.
        map->reg_shift = config->pad_bits % 8;
        // A stride of at least 1 keeps the modulo in regmap_stride_ok from dividing by zero.
        map->reg_stride = config->reg_stride ? config->reg_stride : 1;
        // Base-2 logarithm of the stride, 2 for a stride of 4, or -1 when the stride is not a
        // power of two and shifting cannot replace division.
        map->reg_stride_order = is_power_of_2(map->reg_stride) ? ilog2(map->reg_stride) : -1;
        map->reg_base = config->reg_base;
        // Without a message read callback, values can be fetched only one register at a time,
        // whatever the configuration asks for.
        map->use_single_read = config->use_single_read || !(config->read || (bus && bus->read));
        map->use_single_write = config->use_single_write || !(config->write || (bus && bus->write));
        map->can_multi_write = config->can_multi_write && (config->write || (bus && bus->write));
        if (bus) {
            map->max_raw_read = bus->max_raw_read;
            map->max_raw_write = bus->max_raw_write;
        } else if (config->max_raw_read && config->max_raw_write) {
            map->max_raw_read = config->max_raw_read;
            map->max_raw_write = config->max_raw_write;
        }
        map->dev = dev;
        map->bus = bus;
        map->bus_context = bus_context;
        map->max_register = config->max_register;
        map->wr_table = config->wr_table;
        map->rd_table = config->rd_table;
        map->volatile_table = config->volatile_table;
        map->precious_table = config->precious_table;
        map->wr_noinc_table = config->wr_noinc_table;
        map->rd_noinc_table = config->rd_noinc_table;
        map->writeable_reg = config->writeable_reg;
        map->readable_reg = config->readable_reg;
        map->volatile_reg = config->volatile_reg;
        map->precious_reg = config->precious_reg;
        map->writeable_noinc_reg = config->writeable_noinc_reg;
        map->readable_noinc_reg = config->readable_noinc_reg;
        map->cache_type = config->cache_type;
        map->range_tree = RB_ROOT;

        spin_lock_init(&map->async_lock);
        INIT_LIST_HEAD(&map->async_list);
        INIT_LIST_HEAD(&map->async_free);
        __init_waitqueue_head(&map->async_waitq, "&map->async_waitq", nullptr);

        // Any of the three settings makes the configuration override the bus. zero_flag_mask on
        // its own serves to say that both masks really are 0, which would otherwise look unset and
        // pick up the bus's read mask.
        if (config->read_flag_mask || config->write_flag_mask || config->zero_flag_mask) {
            map->read_flag_mask = config->read_flag_mask;
            map->write_flag_mask = config->write_flag_mask;
        } else if (bus) {
            map->read_flag_mask = bus->read_flag_mask;
        }

        reg_endian = REGMAP_ENDIAN_BIG;
        val_endian = REGMAP_ENDIAN_BIG;
        formatted = true;
        // Message callbacks in the configuration take precedence over the bus, and both are
        // needed. They get numbers and values in CPU order.
        if (config->read && config->write) {
            map->reg_read = _regmap_bus_read;
            if (config->reg_update_bits)
                map->reg_update_bits = config->reg_update_bits;
            map->read = config->read;
            map->write = config->write;
            reg_endian = REGMAP_ENDIAN_NATIVE;
            val_endian = REGMAP_ENDIAN_NATIVE;
        } else if (!bus) {
            // Without a bus the driver's callbacks are called directly with bus_context, so there
            // is nothing to format.
            map->reg_read = config->reg_read;
            map->reg_write = config->reg_write;
            map->reg_update_bits = config->reg_update_bits;
            formatted = false;
        } else if (!bus->read || !bus->write) {
            // A bus lacking either message callback is served register by register. The
            // memory-mapped bus takes this branch.
            map->reg_read = _regmap_bus_reg_read;
            map->reg_write = _regmap_bus_reg_write;
            map->reg_update_bits = bus->reg_update_bits;
            formatted = false;
        } else {
            map->reg_read = _regmap_bus_read;
            map->reg_update_bits = bus->reg_update_bits;
            map->read = bus->read;
            map->write = bus->write;
            reg_endian = regmap_get_reg_endian(bus, config);
            val_endian = regmap_get_val_endian(dev, bus, config);
        }

        if (formatted) {
            if (!regmap_choose_reg_format(map, config, reg_endian))
                goto err_name;
            regmap_choose_val_format(map, config, val_endian);
            // The packed formats write their bytes high first, so another byte order cannot be
            // honoured and creation fails with -EINVAL.
            if (map->format.format_write) {
                if (reg_endian != REGMAP_ENDIAN_BIG || val_endian != REGMAP_ENDIAN_BIG)
                    goto err_name;
                // A packed message holds one register and one value, so writes cannot be joined.
                map->use_single_write = true;
            }
            // Unpacked formats need a formatter for both halves; an unsupported value width shows
            // up here as a null format_val.
            if (!map->format.format_write && !(map->format.format_reg && map->format.format_val))
                goto err_name;
            map->work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
            if (!map->work_buf) {
                ret = -ENOMEM;
                goto err_name;
            }
            if (map->format.format_write) {
                // _regmap_write itself updates the cache before the message is sent.
                map->defer_caching = false;
                map->reg_write = _regmap_bus_formatted_write;
            } else if (map->format.format_val) {
                // Tells _regmap_write to skip its own cache update and cache-only handling on this
                // path.
                map->defer_caching = true;
                map->reg_write = _regmap_bus_raw_write;
            }
        }

        map->range_tree = RB_ROOT;
        // From here ret no longer holds the -EINVAL default and carries the result of the latest
        // step.
        ret = regmap_add_ranges(map, config);
        if (ret)
            goto err_range;

        // Comes after the callbacks, formats and ranges, so the cache code is handed a map that
        // can already reach the device.
        ret = regcache_init(map, config);
        if (ret != 0)
            goto err_range;

        if (dev) {
            ret = regmap_attach_dev(dev, map, config);
            if (ret != 0)
                goto err_regcache;
        } else {
            regmap_debugfs_init(map);
        }
        return map;

    err_regcache:
        // The labels undo the steps in reverse, and a jump enters at the last step that completed.
        // The work buffer may be null for unformatted maps, which kfree accepts.
        regcache_exit(map);
    err_range:
        regmap_range_exit(map);
        kfree(map->work_buf);
    err_name:
        kfree_const(map->name);
    err_map:
        kfree(map);
    }
err:
    // A free_on_exit bus is used up even by a failed call, so the caller must not use it
    // afterwards.
    regmap_free_bus(bus);
    return (regmap *)ERR_PTR(ret);
}

// The managed record stores a pointer to the map, hence the double indirection.
static void devm_regmap_release(device *dev, void *res) { regmap_exit(*(regmap **)res); }

regmap *__devm_regmap_init(device *dev, const regmap_bus *bus, void *bus_context,
                           const regmap_config *config, lock_class_key *lock_key, const char *lock_name)
{
    // Allocated before the map, so that nothing can fail once the map exists and no teardown is
    // needed.
    regmap **ptr = (regmap **)devres_alloc(devm_regmap_release, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return (regmap *)ERR_PTR(-ENOMEM);
    regmap *map = __regmap_init(dev, bus, bus_context, config, lock_key, lock_name);
    if (!IS_ERR(map)) {
        *ptr = map;
        // From here the device owns the map and calls regmap_exit on it when its resources are
        // released.
        devres_add(dev, ptr);
    } else {
        devres_free(ptr);
    }
    return map;
}

// The lookup record dev_get_regmap finds; its release does nothing.
static void dev_get_regmap_release(device *dev, void *res) {}

// Match callback for dev_get_regmap: data is the wanted name, or null to accept any map of the
// device. A map without a name never matches a request for one.
static int dev_get_regmap_match(device *dev, void *res, void *data)
{
    regmap *r = *(regmap **)res;
    if (!r) {
        WARN_ON(!r);
        return 0;
    }
    if (data)
        return r->name && !strcmp(r->name, (const char *)data);
    return 1;
}

// Matches the lookup record of one map.
static int dev_get_regmap_match_map(device *dev, void *res, void *data) { return *(regmap **)res == data; }

// Ties a map to a device and makes it findable through dev_get_regmap. Creation calls it when a
// device is given; a map created without one can be attached later.
int regmap_attach_dev(device *dev, regmap *map, const regmap_config *config)
{
    map->dev = dev;
    int ret = regmap_set_name(map, config);
    if (ret)
        return ret;
    // The debugfs entries are rebuilt because the device and perhaps the name have changed.
    regmap_debugfs_exit(map);
    regmap_debugfs_init(map);

    // The record holds just a pointer and does not own the map; regmap_exit removes it when the
    // map goes first.
    regmap **m = (regmap **)devres_alloc(dev_get_regmap_release, sizeof(*m), GFP_KERNEL);
    if (!m) {
        regmap_debugfs_exit(map);
        return -ENOMEM;
    }
    *m = map;
    devres_add(dev, m);
    return 0;
}

// Returns null both for a missing device and when nothing matches. The caller gets no reference,
// so the map must outlive its use.
regmap *dev_get_regmap(device *dev, const char *name)
{
    if (!dev)
        return nullptr;
    regmap **r = (regmap **)devres_find(dev, dev_get_regmap_release, dev_get_regmap_match, (void *)name);
    return r ? *r : nullptr;
}

device *regmap_get_device(regmap *map) { return map->dev; }

// Replaces the cache and the access callbacks of a live map; the format, bus, ranges and access
// tables stay. No lock is taken, so the caller must keep other users away.
int regmap_reinit_cache(regmap *map, const regmap_config *config)
{
    // The old cache is torn down before cache_type and max_register change, while the map still
    // describes it.
    regcache_exit(map);
    regmap_debugfs_exit(map);

    map->max_register = config->max_register;
    map->writeable_reg = config->writeable_reg;
    map->readable_reg = config->readable_reg;
    map->volatile_reg = config->volatile_reg;
    map->precious_reg = config->precious_reg;
    map->writeable_noinc_reg = config->writeable_noinc_reg;
    map->readable_noinc_reg = config->readable_noinc_reg;
    map->cache_type = config->cache_type;

    int ret = regmap_set_name(map, config);
    if (ret)
        return ret;
    regmap_debugfs_init(map);
    // The new cache starts in normal mode, whatever mode the old one was left in.
    map->cache_bypass = false;
    map->cache_only = false;
    return regcache_init(map, config);
}

// Ends the map and what it owns. The caller must make sure that nobody still uses it.
void regmap_exit(regmap *map)
{
    // The lookup record goes first, so dev_get_regmap can no longer hand out a map that is being
    // taken apart.
    if (map->dev)
        (void)devres_release(map->dev, dev_get_regmap_release, dev_get_regmap_match_map, map);
    regcache_exit(map);
    regmap_debugfs_exit(map);
    regmap_range_exit(map);
    // For the memory-mapped bus this unprepares the clock and frees the context.
    if (map->bus && map->bus->free_context)
        map->bus->free_context(map->bus_context);
    kfree(map->work_buf);
    // These are finished asynchronous requests kept for reuse, each with a work buffer of its own.
    while (!list_empty(&map->async_free)) {
        regmap_async *async = list_first_entry(&map->async_free, regmap_async, list);
        list_del(&async->list);
        kfree(async->work_buf);
        kfree(async);
    }
    kfree_const(map->name);
    kfree(map->patch);
    // Must come after the free_context call above, which is reached through the bus structure.
    regmap_free_bus(map->bus);
    kfree(map);
}

// ---- single-register paths ----

int _regmap_read(regmap *map, unsigned int reg, unsigned int *val)
{
    // Requires the map lock. The cache is asked first, and the device only after a miss.
    void *context = _regmap_map_get_context(map);
    if (!map->cache_bypass) {
        if (regcache_read(map, reg, val) == 0)
            return 0;
    }
    // The cache had no value and the device may not be touched, so the read cannot be answered
    // now.
    if (map->cache_only)
        return -EBUSY;
    if (!regmap_readable(map, reg))
        return -EIO;
    int ret = map->reg_read(context, reg, val);
    // Stores the fresh value for later reads. A failure here is ignored, because the caller
    // already has a valid value.
    if (ret == 0 && !map->cache_bypass)
        (void)regcache_write(map, reg, *val);
    return ret;
}

// Requires the map lock. A refused register gives -EIO before either cache or device changes.
int _regmap_write(regmap *map, unsigned int reg, unsigned int val)
{
    void *context = _regmap_map_get_context(map);
    if (!regmap_writeable(map, reg))
        return -EIO;
    if (!map->cache_bypass && !map->defer_caching) {
        int ret = regcache_write(map, reg, val);
        if (ret != 0)
            return ret;
        // In cache-only mode the value stops here, and the dirty mark records that the device has
        // yet to receive it.
        if (map->cache_only) {
            map->cache_dirty = true;
            return 0;
        }
    }
    return map->reg_write(context, reg, val);
}

// Read-modify-write under the caller's lock, which makes it atomic towards other users of the map.
// *change tells whether a write was made, not whether the value differed.
int _regmap_update_bits(regmap *map, unsigned int reg, unsigned int mask, unsigned int val, bool *change,
                        bool force_write)
{
    int ret;
    if (change)
        *change = false;
    // A volatile register has no cached copy to keep in step, so the device's own update operation
    // can be used. It does not report the old value, so success counts as a change.
    if (regmap_volatile(map, reg) && map->reg_update_bits) {
        ret = map->reg_update_bits(map->bus_context, regmap_reg_addr(map, reg), mask, val);
        if (ret == 0 && change)
            *change = true;
        return ret;
    }
    unsigned int orig;
    ret = _regmap_read(map, reg, &orig);
    if (ret != 0)
        return ret;
    // With 0xf0 in the register, mask 0x0f and val 0x35, the result is 0xf5; bits of val outside
    // the mask are dropped.
    unsigned int tmp = (orig & ~mask) | (val & mask);
    // Compares the masked bits only: val 0x30 in the same example leaves the register equal, and
    // the write is skipped unless forced.
    if (force_write || (mask & (val ^ orig))) {
        ret = _regmap_write(map, reg, tmp);
        if (ret == 0 && change)
            *change = true;
    }
    return ret;
}

// With a stride of 4, registers 0, 4 and 8 pass and 6 is refused with -EINVAL by the callers.
static bool regmap_stride_ok(regmap *map, unsigned int reg) { return reg % map->reg_stride == 0; }

int regmap_write(regmap *map, unsigned int reg, unsigned int val)
{
    if (!regmap_stride_ok(map, reg))
        return -EINVAL;
    regmap_lock_map(map);
    int ret = _regmap_write(map, reg, val);
    regmap_unlock_map(map);
    return ret;
}

// The async flag lives in the map, so it is set and cleared under the lock; left set, it would
// apply to the next user's write.
int regmap_write_async(regmap *map, unsigned int reg, unsigned int val)
{
    if (!regmap_stride_ok(map, reg))
        return -EINVAL;
    regmap_lock_map(map);
    map->async = true;
    int ret = _regmap_write(map, reg, val);
    map->async = false;
    regmap_unlock_map(map);
    return ret;
}

// Takes the lock even when the cache can answer, since the cache shares the map's lock. *val is
// meaningful only when the result is 0.
int regmap_read(regmap *map, unsigned int reg, unsigned int *val)
{
    if (!regmap_stride_ok(map, reg))
        return -EINVAL;
    regmap_lock_map(map);
    int ret = _regmap_read(map, reg, val);
    regmap_unlock_map(map);
    return ret;
}

// Common base for the update variants. The lock covers both the read and the write, so no other
// update through this map can slip in between.
int regmap_update_bits_base(regmap *map, unsigned int reg, unsigned int mask, unsigned int val, bool *change,
                            bool async, bool force)
{
    regmap_lock_map(map);
    map->async = async;
    int ret = _regmap_update_bits(map, reg, mask, val, change, force);
    map->async = false;
    regmap_unlock_map(map);
    return ret;
}

// Returns 1 when all the given bits are set, 0 when at least one is clear, and a negative error if
// the read fails, so the result must not be used as a plain boolean.
int regmap_test_bits(regmap *map, unsigned int reg, unsigned int bits)
{
    unsigned int val;
    int ret = regmap_read(map, reg, &val);
    if (ret)
        return ret;
    // A value of 0x5 tested for 0x6 gives 0x4, which differs from 0x6, so the answer is 0.
    return (val & bits) == bits;
}

// ---- getters ----

int regmap_get_val_bytes(regmap *map)
{
    // In a packed format the value shares bytes with the register number and has no byte size of
    // its own.
    if (map->format.format_write)
        return -EINVAL;
    return (int)map->format.val_bytes;
}

// A stored 0 means no limit is known and is reported as an error, so it cannot be mistaken for a
// map whose last register is 0.
int regmap_get_max_register(regmap *map) { return map->max_register ? (int)map->max_register : -EINVAL; }
int regmap_get_reg_stride(regmap *map) { return map->reg_stride; }
size_t regmap_get_raw_read_max(regmap *map) { return map->max_raw_read; }
size_t regmap_get_raw_write_max(regmap *map) { return map->max_raw_write; }

// True only for maps with a message write and separately formatted halves. Packed formats lack
// format_reg, and register-wise buses lack write.
bool regmap_can_raw_write(regmap *map)
{
    return map->write && map->format.format_val && map->format.format_reg;
}

// Converts one value from device order, as found in a raw buffer, to a CPU integer. Maps without a
// value parser, such as those over the memory-mapped bus, give -EINVAL and leave *val alone.
int regmap_parse_val(regmap *map, const void *buf, unsigned int *val)
{
    if (!map->format.parse_val)
        return -EINVAL;
    *val = map->format.parse_val(buf);
    return 0;
}
