#pragma once
// The register map record and what the core, the caches, the buses, the
// interrupt chip and the debugfs files share of it.
//
// Locking: every public operation brackets its work with map->lock /
// map->unlock; functions with a leading underscore expect it held.
// async_lock (a spin lock) protects async_list, async_free and async_ret and
// nests inside the map's lock. debugfs_cache_lock protects the printable-block
// list of the debugfs files.
#include <ovrel/regmap.h>
#include <ovrel/mutex.h>
#include <ovrel/spinlock.h>
#include <ovrel/rbtree.h>
#include <ovrel/wait.h>
#include <ovrel/gfp.h>
#include <ovrel/types.h>

struct dentry;
struct regcache_ops;

// Formatting operations chosen at creation.
struct regmap_format {
    size_t buf_size;
    size_t reg_bytes;
    size_t pad_bytes;
    size_t val_bytes;
    s8 reg_shift; // right shift of register numbers before formatting
    void (*format_write)(regmap *map, unsigned int reg, unsigned int val);
    void (*format_reg)(void *buf, unsigned int reg, unsigned int shift);
    void (*format_val)(void *buf, unsigned int val, unsigned int shift);
    unsigned int (*parse_val)(const void *buf);
    void (*parse_inplace)(void *buf);
};

// One paged range in the map's range tree.
struct regmap_range_node {
    rb_node node;
    const char *name;
    regmap *map;
    unsigned int range_min;
    unsigned int range_max;
    unsigned int selector_reg;
    unsigned int selector_mask;
    int selector_shift;
    unsigned int window_start;
    unsigned int window_len;
};

// One block of consecutive printable registers in the debugfs "registers"
// file: the byte offsets of its lines and its registers.
struct regmap_debugfs_off_cache {
    list_head list;
    loff_t min;
    loff_t max;
    unsigned int base_reg;
    unsigned int max_reg;
};

struct regmap {
    union {
        mutex lock_mutex;
        struct {
            struct spinlock spin;
            unsigned long spin_flags;
        };
        struct {
            struct spinlock raw_spin;
            unsigned long raw_spin_flags;
        };
    };
    regmap_lock lock;
    regmap_unlock unlock;
    void *lock_arg;
    gfp_t alloc_flags;
    unsigned int reg_base;

    device *dev;
    void *work_buf; // scratch buffer of the formatted register and value
    regmap_format format;
    const regmap_bus *bus;
    void *bus_context;
    const char *name; // a constant or a private copy (kfree_const)

    bool async;
    struct spinlock async_lock;
    wait_queue_head async_waitq;
    list_head async_list;
    list_head async_free;
    int async_ret;

    // debugfs state
    bool debugfs_disable;
    dentry *debugfs;
    const char *debugfs_name;
    unsigned int debugfs_reg_len;
    unsigned int debugfs_val_len;
    unsigned int debugfs_tot_len;
    list_head debugfs_off_cache;
    mutex cache_lock;

    unsigned int max_register;
    regmap_access_fn writeable_reg;
    regmap_access_fn readable_reg;
    regmap_access_fn volatile_reg;
    regmap_access_fn precious_reg;
    regmap_access_fn writeable_noinc_reg;
    regmap_access_fn readable_noinc_reg;
    const regmap_access_table *wr_table;
    const regmap_access_table *rd_table;
    const regmap_access_table *volatile_table;
    const regmap_access_table *precious_table;
    const regmap_access_table *wr_noinc_table;
    const regmap_access_table *rd_noinc_table;

    int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
    int (*reg_write)(void *context, unsigned int reg, unsigned int val);
    int (*reg_update_bits)(void *context, unsigned int reg, unsigned int mask, unsigned int val);
    int (*read)(void *context, const void *reg_buf, size_t reg_size, void *val_buf, size_t val_size);
    int (*write)(void *context, const void *data, size_t count);

    bool defer_caching;
    unsigned long read_flag_mask;
    unsigned long write_flag_mask;

    // cache state
    int reg_shift;
    int reg_stride;
    int reg_stride_order;
    bool use_single_read;
    bool use_single_write;
    bool can_multi_write;
    size_t max_raw_read;
    size_t max_raw_write;

    const regcache_ops *cache_ops;
    int cache_type;
    unsigned int cache_size_raw;
    unsigned int cache_word_size;
    unsigned int num_reg_defaults;
    unsigned int num_reg_defaults_raw;
    bool cache_only;
    bool cache_bypass;
    bool cache_free;
    reg_default *reg_defaults;
    const void *reg_defaults_raw;
    void *cache;
    bool cache_dirty;
    bool no_sync_defaults;

    reg_sequence *patch;
    int patch_regs;

    rb_root range_tree;
    void *selector_work_buf; // scratch buffer of page selector writes

    bool can_sleep;
};

// The operations of one cache kind.
struct regcache_ops {
    const char *name;
    int type;
    int (*init)(regmap *map);
    int (*exit)(regmap *map);
    void (*debugfs_init)(regmap *map);
    int (*read)(regmap *map, unsigned int reg, unsigned int *value);
    int (*write)(regmap *map, unsigned int reg, unsigned int value);
    int (*sync)(regmap *map, unsigned int min, unsigned int max);
    int (*drop)(regmap *map, unsigned int min, unsigned int max);
};

extern const regcache_ops regcache_rbtree_ops;
extern const regcache_ops regcache_flat_ops;
struct seq_file;
// The rbtree cache's debugfs file: created in the map's directory, shown by
// regcache_rbtree_show.
void regcache_rbtree_debugfs_init(regmap *map);
int regcache_rbtree_show(seq_file *s, void *ignored);

bool regmap_cached(regmap *map, unsigned int reg);
bool regmap_writeable(regmap *map, unsigned int reg);
bool regmap_readable(regmap *map, unsigned int reg);
bool regmap_volatile(regmap *map, unsigned int reg);
bool regmap_precious(regmap *map, unsigned int reg);

[[nodiscard]] int _regmap_write(regmap *map, unsigned int reg, unsigned int val);
[[nodiscard]] int _regmap_read(regmap *map, unsigned int reg, unsigned int *val);
[[nodiscard]] int _regmap_update_bits(regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
                                      bool *change, bool force_write);
[[nodiscard]] int _regmap_raw_write(regmap *map, unsigned int reg, const void *val, size_t val_len,
                                    bool noinc);
[[nodiscard]] int _regmap_raw_read(regmap *map, unsigned int reg, void *val, unsigned int val_len,
                                   bool noinc);
[[nodiscard]] int _regmap_multi_reg_write(regmap *map, const reg_sequence *regs, size_t num_regs);
[[nodiscard]] int _regmap_select_page(regmap *map, unsigned int *reg, regmap_range_node *range,
                                      unsigned int val_num);
regmap_range_node *_regmap_range_lookup(regmap *map, unsigned int reg);
void regmap_async_complete_cb(regmap_async *async, int ret);

// Offset of the index-th register of a run from its first register.
static inline unsigned int regmap_get_offset(const regmap *map, unsigned int index)
{
    if (map->reg_stride_order >= 0)
        return index << map->reg_stride_order;
    return index * map->reg_stride;
}
static inline unsigned int regcache_get_index_by_order(const regmap *map, unsigned int reg)
{
    return reg >> map->reg_stride_order;
}

// Cache.
[[nodiscard]] int regcache_init(regmap *map, const regmap_config *config);
void regcache_exit(regmap *map);
[[nodiscard]] int regcache_read(regmap *map, unsigned int reg, unsigned int *value);
[[nodiscard]] int regcache_write(regmap *map, unsigned int reg, unsigned int value);
[[nodiscard]] int regcache_sync_block(regmap *map, void *block, unsigned long *cache_present,
                                      unsigned int block_base, unsigned int start, unsigned int end);
[[nodiscard]] int regcache_default_sync(regmap *map, unsigned int min, unsigned int max);
static inline const void *regcache_get_val_addr(regmap *map, const void *base, unsigned int idx)
{
    return (const u8 *)base + map->cache_word_size * idx;
}
unsigned int regcache_get_val(regmap *map, const void *base, unsigned int idx);
bool regcache_set_val(regmap *map, void *base, unsigned int idx, unsigned int val);
int regcache_lookup_reg(regmap *map, unsigned int reg);
bool regcache_reg_present(const unsigned long *cache_present, unsigned int idx);

// debugfs (no-ops where debugfs is not part of the build).
void regmap_debugfs_init(regmap *map);
void regmap_debugfs_exit(regmap *map);
bool regmap_printable(regmap *map, unsigned int reg);

// Locking helpers.
static inline void regmap_lock_map(regmap *map) { map->lock(map->lock_arg); }
static inline void regmap_unlock_map(regmap *map) { map->unlock(map->lock_arg); }
