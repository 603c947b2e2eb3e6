#pragma once
// Dynamic debug: every debug message is a site with a static descriptor in
// the "__dyndbg" section. Sites are off by default and are switched at run
// time by queries ("module foo +p"); a disabled site costs one test of its
// flags byte.
#include <ovrel/compiler.h>
#include <ovrel/list.h>

// Site flags, in the order of their letters "pmflt".
#define _DPRINTK_FLAGS_NONE 0
#define _DPRINTK_FLAGS_PRINT (1 << 0)
#define _DPRINTK_FLAGS_INCL_MODNAME (1 << 1)
#define _DPRINTK_FLAGS_INCL_FUNCNAME (1 << 2)
#define _DPRINTK_FLAGS_INCL_LINENO (1 << 3)
#define _DPRINTK_FLAGS_INCL_TID (1 << 4)
#define _DPRINTK_FLAGS_INCL_ANY \
    (_DPRINTK_FLAGS_INCL_MODNAME | _DPRINTK_FLAGS_INCL_FUNCNAME | _DPRINTK_FLAGS_INCL_LINENO | \
     _DPRINTK_FLAGS_INCL_TID)

// Class id of sites that belong to no class.
#define _DPRINTK_CLASS_DFLT 63
#define _DPRINTK_CLASS_BITS 6

struct _ddebug {
    const char *modname;
    const char *function;
    const char *filename;
    const char *format;
    unsigned int lineno : 18;
    unsigned int class_id : 6;
    unsigned int flags : 8;
} __aligned(8);

enum class_map_type {
    DD_CLASS_TYPE_DISJOINT_BITS, // bit i switches class i
    DD_CLASS_TYPE_LEVEL_NUM,     // level L switches classes 0..L-1 on
    DD_CLASS_TYPE_DISJOINT_NAMES,
    DD_CLASS_TYPE_LEVEL_NAMES,
};

// Classes declared by a subsystem: class i (base + i) is named class_names[i].
struct ddebug_class_map {
    list_head link;
    void *mod;
    const char *mod_name;
    const char **class_names;
    int length;
    int base;
    enum class_map_type map_type;
};

// The argument of a class parameter (see param_ops_dyndbg_classes).
struct ddebug_class_param {
    union {
        unsigned long *bits;
        int *lvl;
    };
    char flags[8];
    const ddebug_class_map *map;
};

struct device;
struct kernel_param;
struct net_device;
struct ib_device;

__printf(2, 3) void __dynamic_pr_debug(_ddebug *descriptor, const char *fmt, ...);
// A debug message about a device: the prefix, the driver's and the device's
// names, then the message (device messages carry the device in the record).
__printf(3, 4) void __dynamic_dev_dbg(_ddebug *descriptor, const device *dev, const char *fmt, ...);

int ddebug_exec_queries(char *query, const char *modname);
[[nodiscard]] int ddebug_add_module(_ddebug *tab, unsigned int n, ddebug_class_map *classes,
                                    unsigned int num_classes, const char *modname);
int ddebug_remove_module(const char *mod_name);
int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *modname);
int ddebug_dyndbg_boot_param_cb(char *param, char *val, const char *unused, void *arg);
int ddebug_proc_write(const char __user *ubuf, size_t len, long long *offs);
// Renders the control file's listing into buf (at most size bytes, always
// terminated); answers the length it needed.
size_t ddebug_proc_show_all(char *buf, size_t size);
int dynamic_debug_init(void);
int dynamic_debug_init_control(void);
// Level of informational messages of the engine itself ("dynamic_debug.verbose").
extern int ddebug_verbose;

// Builds the prefix the m, f, l and t flags ask for into buf (64 bytes).
char *__dynamic_emit_prefix(const _ddebug *desc, char *buf);
// Applies the "dyndbg" parameters found on a command line (a copy: it is
// cut up); start-up hands it the saved command line.
void ddebug_apply_boot_params(char *cmdline);

// Class parameters: the set and get halves of param_ops_dyndbg_classes,
// over the parameter's argument and its name as messages show it.
int ddebug_class_param_set(const char *instr, const ddebug_class_param *dcp, const char *name);
int ddebug_class_param_get(char *buffer, const ddebug_class_param *dcp);
int ddebug_apply_class_bitmap(const ddebug_class_param *dcp, const unsigned long *new_bits,
                              unsigned long *old_bits, const char *query_modname);

// The module name of sites in this file: a file sets DDEBUG_MODNAME before
// including this header (built-in files default to "kernel").
#ifndef DDEBUG_MODNAME
#define DDEBUG_MODNAME "kernel"
#endif

// The byte that holds the flags bit-field (the top byte of the packed word).
static inline u8 *__dd_flags_byte(_ddebug *d) { return (u8 *)&d->format + sizeof(d->format) + 3; }

#define DEFINE_DYNAMIC_DEBUG_METADATA_CLS(name, cls, fmt)                                 \
    static _ddebug name __attribute__((section("__dyndbg"), used)) = {                   \
        DDEBUG_MODNAME, __func__, __FILE__, (fmt), __LINE__, (cls), _DPRINTK_FLAGS_NONE}

#define dynamic_dev_dbg(dev, fmt, ...)                                                 \
    do {                                                                                \
        DEFINE_DYNAMIC_DEBUG_METADATA_CLS(__dd_site, _DPRINTK_CLASS_DFLT, fmt);         \
        if (unlikely(__atomic_load_n((volatile u8 *)__dd_flags_byte(&__dd_site),        \
                                     __ATOMIC_RELAXED) & _DPRINTK_FLAGS_PRINT))          \
            __dynamic_dev_dbg(&__dd_site, dev, fmt, ##__VA_ARGS__);                     \
    } while (0)

#define dynamic_pr_debug(fmt, ...)                                                     \
    do {                                                                                \
        DEFINE_DYNAMIC_DEBUG_METADATA_CLS(__dd_site, _DPRINTK_CLASS_DFLT, fmt);         \
        if (unlikely(__atomic_load_n((volatile u8 *)__dd_flags_byte(&__dd_site),        \
                                     __ATOMIC_RELAXED) & _DPRINTK_FLAGS_PRINT))          \
            __dynamic_pr_debug(&__dd_site, fmt, ##__VA_ARGS__);                         \
    } while (0)

