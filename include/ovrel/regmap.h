/*
 * Declares how a driver gets from a device description to register access: a regmap_config, with a
 * regmap_bus or the config's own callbacks, goes into an init call, and the resulting map pointer
 * is the first argument of the access and cache calls. The inline bit helpers differ just in the
 * mask, value and force flag they hand to regmap_update_bits_base. Register fields and interrupt
 * chips are layers on top: both are created from an existing map and then used through opaque
 * handles of their own. The init macros fill in a null lock key and turn the text of the config
 * argument into the lock's name.
 */
#pragma once
// Register maps: one interface to the registers of a device whatever bus
// carries them. A driver describes the device once in a regmap_config; the
// map formats every access for the bus, keeps a register cache, serialises
// accesses with its own lock and switches pages of indirectly addressed
// ranges. Functions whose names begin with an underscore expect the map's
// lock to be held; register numbers must be multiples of the map's stride.
#include <ovrel/types.h>
#include <ovrel/err.h>
#include <ovrel/list.h>

struct device;
struct device_node;
struct fwnode_handle;
struct irq_domain;
struct clk;
struct lock_class_key;
struct regmap;
struct regmap_async;

// Byte order of formatted registers and values.
enum regmap_endian {
    // Zero is the default so that a zero-filled regmap_config states no byte order; native has its
    // own value and must be asked for.
    REGMAP_ENDIAN_DEFAULT = 0,
    REGMAP_ENDIAN_BIG = 1,
    REGMAP_ENDIAN_LITTLE = 2,
    REGMAP_ENDIAN_NATIVE = 3,
};

// Cache kinds (cache_type of the configuration).
enum regcache_type {
    // A zero-filled configuration asks for no cache. The values have a gap at 2, so they must not
    // be used as indexes into a densely packed table.
    REGCACHE_NONE = 0,
    REGCACHE_RBTREE = 1,
    REGCACHE_FLAT = 3,
};

// One default value.
struct reg_default {
    unsigned int reg;
    unsigned int def;
};
// Two 4-byte members without padding; a member added here breaks the build instead of silently
// changing the layout of default tables.
static_assert(sizeof(reg_default) == 8);

// One register write of a list or patch, with a delay after it.
struct reg_sequence {
    unsigned int reg;
    unsigned int def;
    // An initialiser that gives just reg and def leaves this zero, so plain register lists need
    // not mention a delay.
    unsigned int delay_us;
};
static_assert(sizeof(reg_sequence) == 12);

// An inclusive range of register numbers.
struct regmap_range {
    unsigned int range_min;
    unsigned int range_max;
};
// Expands to a braced initialiser, not an expression, so it fits in a table of ranges but not in
// an assignment or a call. Both ends belong to the range: (0x10, 0x1f) covers 16 registers.
#define regmap_reg_range(low, high) { (low), (high) }

// Registers answering yes (unless they are in a no-range).
struct regmap_access_table {
    // The tables are plain pointers with separate counts, so a count must be kept in step with its
    // array. With a yes-range 0x00 to 0xff and a no-range 0x10 to 0x1f, register 0x18 is answered
    // no and 0x20 yes.
    const regmap_range *yes_ranges;
    unsigned int n_yes_ranges;
    const regmap_range *no_ranges;
    unsigned int n_no_ranges;
};

// An indirectly addressed range reached through a window and a page
// selector register.
struct regmap_range_cfg {
    const char *name;
    // range_min and range_max are the numbers callers use; window_start and window_len say where
    // the registers appear on the device. A range longer than the window takes several pages:
    // 0x100 to 0x13f with a window_len of 16 is 64 registers on four pages.
    unsigned int range_min;
    unsigned int range_max;
    unsigned int selector_reg;
    unsigned int selector_mask;
    int selector_shift;
    unsigned int window_start;
    unsigned int window_len;
};

// Neither lock callback returns anything, so a custom lock has no way to report that it could not
// be taken.
typedef void (*regmap_lock)(void *);
typedef void (*regmap_unlock)(void *);
typedef bool (*regmap_access_fn)(device *dev, unsigned int reg);

// What a driver tells about its device; zero means not given everywhere.
struct regmap_config {
    const char *name;
    int reg_bits;
    int reg_stride;
    int reg_downshift;
    unsigned int reg_base;
    int pad_bits;
    int val_bits;

    // Six yes-or-no questions about a register. Each can also be described as data by the matching
    // table below, from wr_table for writeable_reg to rd_noinc_table for readable_noinc_reg; a
    // callback suits rules that ranges express badly.
    regmap_access_fn writeable_reg;
    regmap_access_fn readable_reg;
    regmap_access_fn volatile_reg;
    regmap_access_fn precious_reg;
    regmap_access_fn writeable_noinc_reg;
    regmap_access_fn readable_noinc_reg;

    // With the map's locking disabled, serialising accesses falls to the callers. A custom lock
    // and unlock belong together, and lock_arg is the place for the pointer they take.
    bool disable_locking;
    regmap_lock lock;
    regmap_unlock unlock;
    void *lock_arg;

    // Two styles of access for a device without a separate bus record. The reg_ callbacks get
    // register and value as plain numbers, while read and write get buffers already formatted for
    // the device; write has a single buffer, so register and value travel in it together.
    int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
    int (*reg_write)(void *context, unsigned int reg, unsigned int val);
    int (*reg_update_bits)(void *context, unsigned int reg, unsigned int mask, unsigned int val);
    int (*read)(void *context, const void *reg_buf, size_t reg_size, void *val_buf, size_t val_size);
    int (*write)(void *context, const void *data, size_t count);
    size_t max_raw_read;
    size_t max_raw_write;

    bool fast_io;
    bool io_port;

    // Since zero means not given, a device whose sole register is number 0 cannot state that limit
    // here.
    unsigned int max_register;
    const regmap_access_table *wr_table;
    const regmap_access_table *rd_table;
    const regmap_access_table *volatile_table;
    const regmap_access_table *precious_table;
    const regmap_access_table *wr_noinc_table;
    const regmap_access_table *rd_noinc_table;
    // Each entry names its own register, so the array may leave out registers without a known
    // default; num_reg_defaults counts entries, not registers up to the highest.
    const reg_default *reg_defaults;
    unsigned int num_reg_defaults;
    int cache_type; // regcache_type
    const void *reg_defaults_raw;
    unsigned int num_reg_defaults_raw;

    unsigned long read_flag_mask;
    unsigned long write_flag_mask;
    // Zero masks would otherwise read as not given, and a bus can bring a read_flag_mask of its
    // own; this flag states that zero masks are really meant.
    bool zero_flag_mask;

    bool use_single_read;
    bool use_single_write;
    bool use_relaxed_mmio;
    bool can_multi_write;

    // Stored as plain ints; zero is REGMAP_ENDIAN_DEFAULT, which leaves the choice open. The bus
    // record has defaults for both orders, and regmap_get_val_endian takes device, bus and
    // configuration to settle the order of values.
    int reg_format_endian; // regmap_endian
    int val_format_endian; // regmap_endian

    const regmap_range_cfg *ranges;
    unsigned int num_ranges;

    // A separate flag is needed because hwlock_id 0 could not be told from an id that was not
    // given.
    bool use_hwlock;
    bool use_raw_spinlock;
    unsigned int hwlock_id;
    unsigned int hwlock_mode;

    bool can_sleep;
};

typedef int (*regmap_hw_write)(void *context, const void *data, size_t count);
// Takes register and value as two buffers, so a bus that can send both in one transfer spares the
// copy into the single buffer that regmap_hw_write needs.
typedef int (*regmap_hw_gather_write)(void *context, const void *reg, size_t reg_len, const void *val,
                                      size_t val_len);
// The return value can tell just whether the transfer was started. Its outcome is reported later
// by passing the same async record to regmap_async_complete_cb.
typedef int (*regmap_hw_async_write)(void *context, const void *reg, size_t reg_len, const void *val,
                                     size_t val_len, regmap_async *async);
typedef int (*regmap_hw_read)(void *context, const void *reg_buf, size_t reg_size, void *val_buf,
                              size_t val_size);
typedef int (*regmap_hw_reg_read)(void *context, unsigned int reg, unsigned int *val);
typedef int (*regmap_hw_reg_noinc_read)(void *context, unsigned int reg, void *val, size_t val_count);
typedef int (*regmap_hw_reg_write)(void *context, unsigned int reg, unsigned int val);
typedef int (*regmap_hw_reg_noinc_write)(void *context, unsigned int reg, const void *val, size_t val_count);
typedef int (*regmap_hw_reg_update_bits)(void *context, unsigned int reg, unsigned int mask, unsigned int val);
typedef regmap_async *(*regmap_hw_async_alloc)(void);
typedef void (*regmap_hw_free_context)(void *context);

// The operations of a bus.
struct regmap_bus {
    bool fast_io;
    regmap_hw_write write;
    regmap_hw_gather_write gather_write;
    regmap_hw_async_write async_write;
    regmap_hw_reg_write reg_write;
    regmap_hw_reg_noinc_write reg_noinc_write;
    regmap_hw_reg_update_bits reg_update_bits;
    regmap_hw_read read;
    regmap_hw_reg_read reg_read;
    regmap_hw_reg_noinc_read reg_noinc_read;
    regmap_hw_free_context free_context;
    regmap_hw_async_alloc async_alloc;
    // One byte wide, unlike the unsigned long mask of the configuration, so a bus default can
    // reach just a single byte of the formatted register.
    u8 read_flag_mask;
    int reg_format_endian_default;
    int val_format_endian_default;
    size_t max_raw_read;
    size_t max_raw_write;
    // May be set just for a record that was allocated for this one map; on a static or shared bus
    // record it would free memory that is still in use or was not allocated.
    bool free_on_exit; // the record itself is freed with the map
};

// One asynchronous transfer; a bus may embed it in a larger record.
struct regmap_async {
    // A bus that embeds this in a larger record hands out the address of this member from
    // async_alloc and can get back to its own record with container_of.
    list_head list;
    regmap *map;
    void *work_buf;
};

// A bit range of a register, possibly replicated id_size times id_offset
// apart.
struct reg_field {
    // The bit numbers are inclusive: lsb 4 and msb 6 describe three bits, register mask 0x70. With
    // reg 0x10 and id_offset 4, the copy with id 2 lies in register 0x18.
    unsigned int reg;
    unsigned int lsb;
    unsigned int msb;
    unsigned int id_size;
    unsigned int id_offset;
};
// Leaves id_size and id_offset zero, so it describes a field without copies; a replicated field
// has to be initialised member by member.
#define REG_FIELD(_reg, _lsb, _msb) { .reg = (_reg), .lsb = (_lsb), .msb = (_msb) }

struct regmap_field;

// Creation and teardown.
regmap *__regmap_init(device *dev, const regmap_bus *bus, void *bus_context, const regmap_config *config,
                      lock_class_key *lock_key, const char *lock_name);
// The devm_ variants tie the map to the device's lifetime, so a driver does not call regmap_exit
// on such a map.
regmap *__devm_regmap_init(device *dev, const regmap_bus *bus, void *bus_context,
                           const regmap_config *config, lock_class_key *lock_key, const char *lock_name);
// The #config argument becomes the lock's name as written: passing &foo_config yields the string
// "&foo_config".
#define regmap_init(dev, bus, ctx, config) __regmap_init(dev, bus, ctx, config, nullptr, #config)
#define devm_regmap_init(dev, bus, ctx, config) __devm_regmap_init(dev, bus, ctx, config, nullptr, #config)
[[nodiscard]] int regmap_attach_dev(device *dev, regmap *map, const regmap_config *config);
void regmap_exit(regmap *map);
[[nodiscard]] int regmap_reinit_cache(regmap *map, const regmap_config *config);
regmap *dev_get_regmap(device *dev, const char *name);
device *regmap_get_device(regmap *map);

// Memory-mapped registers.
regmap *__regmap_init_mmio_clk(device *dev, const char *clk_id, void __iomem *regs,
                               const regmap_config *config, lock_class_key *lock_key, const char *lock_name);
regmap *__devm_regmap_init_mmio_clk(device *dev, const char *clk_id, void __iomem *regs,
                                    const regmap_config *config, lock_class_key *lock_key,
                                    const char *lock_name);
// The null clk_id says that no clock is to be looked up for the register accesses.
#define regmap_init_mmio(dev, regs, config) __regmap_init_mmio_clk(dev, nullptr, regs, config, nullptr, #config)
#define regmap_init_mmio_clk(dev, clk, regs, config) \
    __regmap_init_mmio_clk(dev, clk, regs, config, nullptr, #config)
#define devm_regmap_init_mmio(dev, regs, config) \
    __devm_regmap_init_mmio_clk(dev, nullptr, regs, config, nullptr, #config)
#define devm_regmap_init_mmio_clk(dev, clk, regs, config) \
    __devm_regmap_init_mmio_clk(dev, clk, regs, config, nullptr, #config)
[[nodiscard]] int regmap_mmio_attach_clk(regmap *map, clk *clk);
void regmap_mmio_detach_clk(regmap *map);

// Single registers.
[[nodiscard]] int regmap_write(regmap *map, unsigned int reg, unsigned int val);
// A result of 0 does not yet mean that the device took the value; regmap_async_complete waits for
// outstanding transfers and returns their error.
[[nodiscard]] int regmap_write_async(regmap *map, unsigned int reg, unsigned int val);
[[nodiscard]] int regmap_read(regmap *map, unsigned int reg, unsigned int *val);
// Bits outside mask keep their value: 0xa5 updated with mask 0x0f and value 0x03 becomes 0xa3. A
// null change is accepted, as the wrappers below show, when the caller does not care whether the
// register changed.
[[nodiscard]] int regmap_update_bits_base(regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
                                          bool *change, bool async, bool force);
[[nodiscard]] static inline int regmap_update_bits(regmap *map, unsigned int reg, unsigned int mask,
                                                   unsigned int val)
{
    return regmap_update_bits_base(map, reg, mask, val, nullptr, false, false);
}
// Differs from regmap_update_bits just in passing force as true, so the write is issued even when
// the bits already have the wanted value. This matters for registers where the act of writing has
// an effect.
[[nodiscard]] static inline int regmap_write_bits(regmap *map, unsigned int reg, unsigned int mask,
                                                  unsigned int val)
{
    return regmap_update_bits_base(map, reg, mask, val, nullptr, false, true);
}
// The bits serve as both mask and value: setting 0x0c in 0x21 gives 0x2d, and the other bits stay
// as they were.
[[nodiscard]] static inline int regmap_set_bits(regmap *map, unsigned int reg, unsigned int bits)
{
    return regmap_update_bits(map, reg, bits, bits);
}
// Value 0 under the mask clears exactly those bits: clearing 0x0c in 0x2d gives 0x21.
[[nodiscard]] static inline int regmap_clear_bits(regmap *map, unsigned int reg, unsigned int bits)
{
    return regmap_update_bits(map, reg, bits, 0);
}
// The int carries an error as well as the answer. A negative error is also nonzero, so test for it
// before using the result as a truth value.
[[nodiscard]] int regmap_test_bits(regmap *map, unsigned int reg, unsigned int bits);

// Runs of registers.
[[nodiscard]] int regmap_raw_write(regmap *map, unsigned int reg, const void *val, size_t val_len);
[[nodiscard]] int regmap_raw_write_async(regmap *map, unsigned int reg, const void *val, size_t val_len);
[[nodiscard]] int regmap_raw_read(regmap *map, unsigned int reg, void *val, size_t val_len);
[[nodiscard]] int regmap_bulk_write(regmap *map, unsigned int reg, const void *val, size_t val_count);
[[nodiscard]] int regmap_bulk_read(regmap *map, unsigned int reg, void *val, size_t val_count);
// The whole buffer goes to the one register reg, as for a FIFO, instead of to consecutive
// registers.
[[nodiscard]] int regmap_noinc_write(regmap *map, unsigned int reg, const void *val, size_t val_len);
[[nodiscard]] int regmap_noinc_read(regmap *map, unsigned int reg, void *val, size_t val_len);
[[nodiscard]] int regmap_multi_reg_write(regmap *map, const reg_sequence *regs, int num_regs);
[[nodiscard]] int regmap_multi_reg_write_bypassed(regmap *map, const reg_sequence *regs, int num_regs);
[[nodiscard]] int regmap_register_patch(regmap *map, const reg_sequence *regs, int num_regs);
int regmap_async_complete(regmap *map);
void regmap_async_complete_cb(regmap_async *async, int ret);

// Questions and getters.
bool regmap_writeable(regmap *map, unsigned int reg);
bool regmap_readable(regmap *map, unsigned int reg);
bool regmap_volatile(regmap *map, unsigned int reg);
bool regmap_precious(regmap *map, unsigned int reg);
bool regmap_writeable_noinc(regmap *map, unsigned int reg);
bool regmap_readable_noinc(regmap *map, unsigned int reg);
bool regmap_cached(regmap *map, unsigned int reg);
bool regmap_check_range_table(regmap *map, unsigned int reg, const regmap_access_table *table);
bool regmap_reg_in_ranges(unsigned int reg, const regmap_range *ranges, unsigned int nranges);
// Both ends are included: for 0x10 to 0x1f, 0x1f is inside and 0x20 is not. A range whose minimum
// exceeds its maximum contains nothing.
static inline bool regmap_reg_in_range(unsigned int reg, const regmap_range *range)
{
    return reg >= range->range_min && reg <= range->range_max;
}
int regmap_get_val_bytes(regmap *map);
int regmap_get_max_register(regmap *map);
int regmap_get_reg_stride(regmap *map);
size_t regmap_get_raw_read_max(regmap *map);
size_t regmap_get_raw_write_max(regmap *map);
bool regmap_can_raw_write(regmap *map);
[[nodiscard]] int regmap_parse_val(regmap *map, const void *buf, unsigned int *val);
regmap_endian regmap_get_val_endian(device *dev, const regmap_bus *bus, const regmap_config *config);

// Register cache control.
[[nodiscard]] int regcache_sync(regmap *map);
[[nodiscard]] int regcache_sync_region(regmap *map, unsigned int min, unsigned int max);
[[nodiscard]] int regcache_drop_region(regmap *map, unsigned int min, unsigned int max);
// Meant for times when the device cannot be reached: writes then stop at the cache and have to be
// synced later. Bypass is the opposite, reaching the device and leaving the cache untouched.
void regcache_cache_only(regmap *map, bool enable);
void regcache_cache_bypass(regmap *map, bool enable);
void regcache_mark_dirty(regmap *map);

// Register fields.
regmap_field *regmap_field_alloc(regmap *map, reg_field reg_field);
regmap_field *devm_regmap_field_alloc(device *dev, regmap *map, reg_field reg_field);
void regmap_field_free(regmap_field *field);
void devm_regmap_field_free(device *dev, regmap_field *field);
[[nodiscard]] int regmap_field_bulk_alloc(regmap *map, regmap_field **rm_field, const reg_field *reg_field,
                                          int num_fields);
[[nodiscard]] int devm_regmap_field_bulk_alloc(device *dev, regmap *map, regmap_field **rm_field,
                                               const reg_field *reg_field, int num_fields);
// Takes no count: pass the first pointer that the bulk allocation stored, which stands for the
// whole group. Fields from the single allocator belong to regmap_field_free instead.
void regmap_field_bulk_free(regmap_field *field);
void devm_regmap_field_bulk_free(device *dev, regmap_field *field);
[[nodiscard]] int regmap_field_read(regmap_field *field, unsigned int *val);
// The id picks one copy of a replicated field and must be below the field's id_size.
[[nodiscard]] int regmap_fields_read(regmap_field *field, unsigned int id, unsigned int *val);
[[nodiscard]] int regmap_field_update_bits_base(regmap_field *field, unsigned int mask, unsigned int val,
                                                bool *change, bool async, bool force);
[[nodiscard]] int regmap_fields_update_bits_base(regmap_field *field, unsigned int id, unsigned int mask,
                                                 unsigned int val, bool *change, bool async, bool force);
// The all-ones mask covers a field of whatever width, so callers need not know it. The value
// counts from the field's own lowest bit: 5 written to a field at bits 4 to 6 appears in the
// register as 0x50.
[[nodiscard]] static inline int regmap_field_write(regmap_field *field, unsigned int val)
{
    return regmap_field_update_bits_base(field, ~0U, val, nullptr, false, false);
}
[[nodiscard]] int regmap_field_test_bits(regmap_field *field, unsigned int bits);

// Interrupt chips over register maps.
struct regmap_irq_type {
    unsigned int type_reg_offset;
    unsigned int type_reg_mask;
    unsigned int type_rising_val;
    unsigned int type_falling_val;
    unsigned int type_level_low_val;
    unsigned int type_level_high_val;
    unsigned int types_supported;
};

// One interrupt: its bits in the register reg_offset from each base.
struct regmap_irq {
    unsigned int reg_offset;
    unsigned int mask;
    regmap_irq_type type;
};
// Nine 4-byte members, two here and seven in the nested type, with no padding.
static_assert(sizeof(regmap_irq) == 36);
// The array designator makes the position in the table the interrupt's number. Numbers left out in
// between become zero entries with an empty mask, and type stays zero.
#define REGMAP_IRQ_REG(_irq, _off, _mask) [_irq] = { .reg_offset = (_off), .mask = (_mask) }
// For interrupts packed one bit each in consecutive registers: id 10 with 8-bit registers gives
// reg_offset 1 and mask 0x04. _reg_bits must not be zero or above 32, or the division or the shift
// is undefined.
#define REGMAP_IRQ_REG_LINE(_id, _reg_bits) \
    [_id] = { .reg_offset = (_id) / (_reg_bits), .mask = 1U << ((_id) % (_reg_bits)) }

struct regmap_irq_sub_irq_map {
    unsigned int num_regs;
    unsigned int *offset;
};

struct regmap_irq_chip_data;

struct regmap_irq_chip {
    const char *name;

    unsigned int main_status;
    unsigned int num_main_status_bits;
    const regmap_irq_sub_irq_map *sub_reg_offsets;
    int num_main_regs;

    unsigned int status_base;
    unsigned int mask_base;
    unsigned int unmask_base;
    unsigned int ack_base;
    unsigned int wake_base;
    unsigned int type_base;
    const unsigned int *virt_reg_base;
    const unsigned int *config_base;
    unsigned int irq_reg_stride;
    unsigned int init_ack_masked : 1;
    unsigned int mask_invert : 1;
    unsigned int mask_unmask_non_inverted : 1;
    // Register 0 is a possible acknowledge register, but an ack_base of 0 looks like one not
    // given; this bit says that ack_base counts even when it is zero.
    unsigned int use_ack : 1;
    unsigned int ack_invert : 1;
    unsigned int clear_ack : 1;
    unsigned int wake_invert : 1;
    unsigned int runtime_pm : 1;
    unsigned int type_invert : 1;
    unsigned int type_in_mask : 1;
    unsigned int clear_on_unmask : 1;
    unsigned int not_fixed_stride : 1;
    unsigned int status_invert : 1;

    int num_regs;

    const regmap_irq *irqs;
    int num_irqs;

    int num_type_reg;
    int num_virt_regs;
    int num_config_bases;
    int num_config_regs;

    int (*handle_pre_irq)(void *irq_drv_data);
    int (*handle_post_irq)(void *irq_drv_data);
    // Both type hooks get a table of row pointers, so they can change the buffered register values
    // in place.
    int (*set_type_virt)(unsigned int **buf, unsigned int type, unsigned long hwirq, int reg);
    int (*set_type_config)(unsigned int **buf, unsigned int type, const regmap_irq *irq_data, int idx);
    // regmap_irq_get_irq_reg_linear has this signature and regmap_irq_set_type_config_simple that
    // of set_type_config, so both can be assigned here directly.
    unsigned int (*get_irq_reg)(regmap_irq_chip_data *data, unsigned int base, int index);
    void *irq_drv_data;
};

// On success *data receives the handle that the getters and regmap_del_irq_chip need. The irq
// argument is the parent line the chip is attached to, and the same number has to be given again
// on removal.
[[nodiscard]] int regmap_add_irq_chip_fwnode(fwnode_handle *fwnode, regmap *map, int irq, int irq_flags,
                                             int irq_base, const regmap_irq_chip *chip,
                                             regmap_irq_chip_data **data);
[[nodiscard]] int regmap_add_irq_chip(regmap *map, int irq, int irq_flags, int irq_base,
                                      const regmap_irq_chip *chip, regmap_irq_chip_data **data);
[[nodiscard]] int devm_regmap_add_irq_chip_fwnode(device *dev, fwnode_handle *fwnode, regmap *map, int irq,
                                                  int irq_flags, int irq_base, const regmap_irq_chip *chip,
                                                  regmap_irq_chip_data **data);
[[nodiscard]] int devm_regmap_add_irq_chip(device *dev, regmap *map, int irq, int irq_flags, int irq_base,
                                           const regmap_irq_chip *chip, regmap_irq_chip_data **data);
void regmap_del_irq_chip(int irq, regmap_irq_chip_data *data);
void devm_regmap_del_irq_chip(device *dev, int irq, regmap_irq_chip_data *data);
int regmap_irq_chip_get_base(regmap_irq_chip_data *data);
// Translates an index into the chip's irqs table to the interrupt number used by the rest of the
// system, which is what a consumer requests.
int regmap_irq_get_virq(regmap_irq_chip_data *data, int irq);
irq_domain *regmap_irq_get_domain(regmap_irq_chip_data *data);
unsigned int regmap_irq_get_irq_reg_linear(regmap_irq_chip_data *data, unsigned int base, int index);
int regmap_irq_set_type_config_simple(unsigned int **buf, unsigned int type, const regmap_irq *irq_data,
                                      int idx);
