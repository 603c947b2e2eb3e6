#pragma once
// Mount-parameter parser: file systems describe their parameters with a
// static table of fs_parameter_spec; __fs_parse matches one incoming
// parameter against it, checks and converts the value and answers the
// entry's result code (or -ENOPARAM when no entry matches).
#include <ovrel/types.h>

struct file;
struct filename;
struct fs_context;
struct path;

// Kinds of values an incoming parameter carries.
enum fs_value_type : u8 {
    fs_value_is_undefined = 0,
    fs_value_is_flag = 1,     // no value
    fs_value_is_string = 2,   // NUL-terminated, size = its length
    fs_value_is_blob = 3,     // binary block of size bytes
    fs_value_is_filename = 4, // a filename record
    fs_value_is_file = 5,     // an open file (dirfd holds its number)
};

// One incoming parameter; a parser that keeps the value sets it to null.
struct fs_parameter {
    const char *key;
    fs_value_type type;
    union {
        char *string;
        void *blob;
        filename *name;
        file *file;
    };
    size_t size;
    int dirfd;
};

// Where parse messages go: a prefix (the type's name) and the context's log
// ring (null: the kernel log).
struct fc_log;
struct p_log {
    const char *prefix;
    fc_log *log;
};

// The converted value of a parameter.
struct fs_parse_result {
    bool negated; // the key was "no" + a name with fs_param_neg_with_no
    union {
        bool boolean;
        int int_32;
        unsigned int uint_32;
        u64 uint_64;
    };
};

struct fs_parameter_spec;
// A check: 0, or -EINVAL after logging "Bad value for '%s'".
typedef int fs_param_type(p_log *log, const fs_parameter_spec *spec, fs_parameter *param,
                          fs_parse_result *result);

#define fs_param_neg_with_no 0x0002 // "no<name>" is accepted as a negation
#define fs_param_can_be_empty 0x0004
#define fs_param_deprecated 0x0008

// One table entry; a table ends with an entry whose name is null.
struct fs_parameter_spec {
    const char *name;
    fs_param_type *type; // null: a pure flag
    u8 opt;              // result code answered on a match
    unsigned short flags;
    const void *data;    // constant table (enum) or number base (u32)
};

// A table of (name, value) pairs ended by a null name.
struct constant_table {
    const char *name;
    int value;
};
extern const constant_table bool_names[];

// The value of the entry named name, else not_found.
int lookup_constant(const constant_table *tbl, const char *name, int not_found);

fs_param_type fs_param_is_bool, fs_param_is_u32, fs_param_is_s32, fs_param_is_u64, fs_param_is_enum,
    fs_param_is_string, fs_param_is_blob, fs_param_is_blockdev, fs_param_is_path, fs_param_is_fd;

// The entry's result code (>= 0), -ENOPARAM when no entry matches, or the
// check's error.
[[nodiscard]] int __fs_parse(p_log *log, const fs_parameter_spec *desc, fs_parameter *param,
                             fs_parse_result *result);
// The same through the context's log.
[[nodiscard]] int fs_parse(fs_context *fc, const fs_parameter_spec *desc, fs_parameter *param,
                           fs_parse_result *result);
// Resolves a string or filename parameter as a path: 0 or an error.
[[nodiscard]] int fs_lookup_param(fs_context *fc, fs_parameter *param, bool want_bdev, unsigned int flags,
                                  path *out);

// Table-entry builders.
#define __fsparam(TYPE, NAME, OPT, FLAGS, DATA) { .name = NAME, .type = TYPE, .opt = OPT, .flags = FLAGS, .data = DATA }
#define fsparam_flag(NAME, OPT) __fsparam(nullptr, NAME, OPT, 0, nullptr)
#define fsparam_flag_no(NAME, OPT) __fsparam(nullptr, NAME, OPT, fs_param_neg_with_no, nullptr)
#define fsparam_bool(NAME, OPT) __fsparam(fs_param_is_bool, NAME, OPT, 0, nullptr)
#define fsparam_u32(NAME, OPT) __fsparam(fs_param_is_u32, NAME, OPT, 0, nullptr)
#define fsparam_u32oct(NAME, OPT) __fsparam(fs_param_is_u32, NAME, OPT, 0, (const void *)8)
#define fsparam_u32hex(NAME, OPT) __fsparam(fs_param_is_u32, NAME, OPT, 0, (const void *)16)
#define fsparam_s32(NAME, OPT) __fsparam(fs_param_is_s32, NAME, OPT, 0, nullptr)
#define fsparam_u64(NAME, OPT) __fsparam(fs_param_is_u64, NAME, OPT, 0, nullptr)
#define fsparam_enum(NAME, OPT, ARRAY) __fsparam(fs_param_is_enum, NAME, OPT, 0, ARRAY)
#define fsparam_string(NAME, OPT) __fsparam(fs_param_is_string, NAME, OPT, 0, nullptr)
#define fsparam_blob(NAME, OPT) __fsparam(fs_param_is_blob, NAME, OPT, 0, nullptr)
#define fsparam_bdev(NAME, OPT) __fsparam(fs_param_is_blockdev, NAME, OPT, 0, nullptr)
#define fsparam_path(NAME, OPT) __fsparam(fs_param_is_path, NAME, OPT, 0, nullptr)
#define fsparam_fd(NAME, OPT) __fsparam(fs_param_is_fd, NAME, OPT, 0, nullptr)
