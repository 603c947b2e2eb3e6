/*
 * Turns ordinary variables into named settings by describing each one with a kernel_param record
 * in a dedicated linker section. The module_param and core_param macros build the record from a
 * name, the variable's address and the ops table picked by the type word, and the section's start
 * and stop symbols expose the records as one array. parse_args takes such an array with its length
 * and the text to parse. The set and get callbacks receive the record itself, and through its
 * union they reach the variable.
 */
#pragma once
// Parameters: named, typed settings declared in a table ("__param") and set
// from the command line, module loading and sysfs.
#include <ovrel/compiler.h>
#include <ovrel/types.h>

struct module;
struct kernel_param;

struct kernel_param_ops {
    unsigned int flags; // KERNEL_PARAM_OPS_FL_NOARG: may be given without a value
    int (*set)(const char *val, const kernel_param *kp);
    // No buffer size is passed, so the caller must provide enough room for the text.
    int (*get)(char *buffer, const kernel_param *kp);
    void (*free)(void *arg);
};
#define KERNEL_PARAM_OPS_FL_NOARG (1 << 0)
// Shares its bit value with KERNEL_PARAM_OPS_FL_NOARG without clashing, because that one lives in
// the ops table's flags and this one in the record's.
#define KERNEL_PARAM_FL_UNSAFE (1 << 0)
#define KERNEL_PARAM_FL_HWPARAM (1 << 1)

struct param_string_desc {
    unsigned int maxlen;
    char *string;
};
struct param_array_desc {
    unsigned int max;
    unsigned int elemsize;
    unsigned int *num;
    const kernel_param_ops *ops;
    void *elem;
};

struct kernel_param {
    const char *name;
    module *mod;
    const kernel_param_ops *ops;
    u16 perm;
    s8 level;
    u8 flags;
    // Nothing in the record tags the active member; ops must match what was stored.
    union {
        void *arg;
        const param_string_desc *str;
        const param_array_desc *arr;
    };
};
// The section is walked as a plain array, so the stride matters: three pointers (24), perm, level
// and flags (4), padding (4) and the union (8) make 40.
static_assert(sizeof(kernel_param) == 40);

extern const kernel_param_ops param_ops_byte, param_ops_short, param_ops_ushort, param_ops_int,
    param_ops_uint, param_ops_hexint, param_ops_long, param_ops_ulong, param_ops_ullong,
    param_ops_charp, param_ops_string, param_ops_bool, param_ops_bool_enable_only,
    param_ops_invbool, param_ops_bint, param_array_ops;

int param_set_byte(const char *val, const kernel_param *kp);
int param_set_short(const char *val, const kernel_param *kp);
int param_set_ushort(const char *val, const kernel_param *kp);
int param_set_int(const char *val, const kernel_param *kp);
int param_set_uint(const char *val, const kernel_param *kp);
int param_set_hexint(const char *val, const kernel_param *kp);
int param_set_long(const char *val, const kernel_param *kp);
int param_set_ulong(const char *val, const kernel_param *kp);
int param_set_ullong(const char *val, const kernel_param *kp);
int param_set_charp(const char *val, const kernel_param *kp);
int param_set_copystring(const char *val, const kernel_param *kp);
int param_set_bool(const char *val, const kernel_param *kp);
int param_set_bool_enable_only(const char *val, const kernel_param *kp);
int param_set_invbool(const char *val, const kernel_param *kp);
int param_set_bint(const char *val, const kernel_param *kp);
// The two extra bounds keep this from fitting the set callback directly; a setter with the usual
// signature has to wrap it and supply them.
int param_set_uint_minmax(const char *val, const kernel_param *kp, unsigned int min,
                          unsigned int max);
int param_get_int(char *buffer, const kernel_param *kp);
int param_get_uint(char *buffer, const kernel_param *kp);
int param_get_bool(char *buffer, const kernel_param *kp);
int param_get_string(char *buffer, const kernel_param *kp);
int param_get_charp(char *buffer, const kernel_param *kp);

bool parameq(const char *a, const char *b);
bool parameqn(const char *a, const char *b, size_t n);

typedef int (*parse_unknown_fn)(char *param, char *val, const char *doing, void *arg);
// Answers nullptr (all done), the text after "--", or an error pointer.
[[nodiscard]] char *parse_args(const char *doing, char *args, const kernel_param *params,
                               unsigned num, s16 level_min, s16 level_max, void *arg,
                               parse_unknown_fn unknown);

void kernel_param_lock(module *mod);
void kernel_param_unlock(module *mod);

// The kernel's own parameter table.
extern "C" const kernel_param __start___param[], __stop___param[];

#ifdef VMOVREL_HOST
#define __module_param_call(prefix, name, ops, arg, perm, level, flags)
#else
// The record is static and nothing names it, so the used attribute keeps the compiler from
// dropping it. The cast discards the variable's type, so a mismatch with ops goes undiagnosed.
#define __module_param_call(prefix, name, ops, arg, perm, level, flags)                     \
    static const char __param_str_##name[] = prefix #name;                                    \
    [[gnu::used]] static const kernel_param __param_##name                                    \
        __attribute__((section("__param"), aligned(8))) = {                                   \
            __param_str_##name, nullptr, &ops, perm, level, flags, {(void *)&arg}}
#endif

// Parameters of built-in code are named "<component>.<name>"; the component
// name comes from the including file's MODULE_PARAM_PREFIX.
#ifndef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX ""
#endif
// With prefix "foo." and name debug the parameter is called "foo.debug".
#define module_param_named(name, value, type, perm) \
    __module_param_call(MODULE_PARAM_PREFIX, name, param_ops_##type, value, perm, -1, 0)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define core_param(name, var, type, perm) \
    __module_param_call("", name, param_ops_##type, var, perm, -1, 0)
