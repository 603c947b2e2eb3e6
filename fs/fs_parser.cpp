// Matching one mount parameter against a file system's table of
// fs_parameter_spec, and the value checks of the table's types.
#include <ovrel/fs_parser.h>
#include <ovrel/fs_context.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/kstrtox.h>
#include <ovrel/string.h>

// Checks one parameter against a table and converts its value. fs_parse passes the context's log
// to __fs_parse, which picks an entry through fs_lookup_key; a flag is answered there, while
// another entry's type function, such as the fs_param_is_ checks here, fills the fs_parse_result.
// Success returns the entry's opt, and -ENOPARAM means the table has no such key. Tables end at
// the first entry with a null name.
const constant_table bool_names[] = {
    { "0", false }, { "1", true }, { "false", false }, { "no", false }, { "true", true }, { "yes", true },
    {},
};

// Returns the entry rather than its value, so a caller can tell a missing name from whatever
// number is stored. The comparison is exact and case-sensitive.
static const constant_table *__lookup_constant(const constant_table *tbl, const char *name)
{
    for (; tbl->name; tbl++)
        if (strcmp(name, tbl->name) == 0)
            return tbl;
    return nullptr;
}

// not_found should be a number the table does not hold: fs_param_is_bool passes -1 because 0 is a
// real value there.
int lookup_constant(const constant_table *tbl, const char *name, int not_found)
{
    const constant_table *p = __lookup_constant(tbl, name);
    return p ? p->value : not_found;
}

// An entry without a type function takes no value.
static inline bool is_flag(const fs_parameter_spec *p) { return p->type == nullptr; }

// The entry for the key: an exact kind match wins over an entry of the same
// name but the other kind (flag versus valued); "no<name>" finds a
// negatable flag.
static const fs_parameter_spec *fs_lookup_key(const fs_parameter_spec *p, fs_parameter *param, bool *negated)
{
    const fs_parameter_spec *other = nullptr;
    bool want_flag = param->type == fs_value_is_flag;
    *negated = false;
    for (const fs_parameter_spec *s = p; s->name; s++) {
        if (strcmp(s->name, param->key) != 0)
            continue;
        if (is_flag(s) == want_flag)
            return s;
        // Kept as a fallback, so that a table may list one name both as a flag and with a value,
        // in either order.
        if (!other)
            other = s;
    }
    // Tried only when no entry has the literal name. "noacl" looks up "acl"; a bare "no" is
    // excluded by the test of the third character.
    if (!other && want_flag && param->key[0] == 'n' && param->key[1] == 'o' && param->key[2]) {
        for (const fs_parameter_spec *s = p; s->name; s++) {
            if ((s->flags & fs_param_neg_with_no) && strcmp(s->name, param->key + 2) == 0) {
                *negated = true;
                return s;
            }
        }
    }
    // May be an entry of the wrong kind. __fs_parse then reports an unexpected value for a flag,
    // or leaves the refusal to the type function.
    return other;
}

int __fs_parse(p_log *log, const fs_parameter_spec *desc, fs_parameter *param, fs_parse_result *result)
{
    // Zeroed up front because the checks accept a permitted empty value without storing anything.
    result->uint_64 = 0;
    const fs_parameter_spec *p = fs_lookup_key(desc, param, &result->negated);
    if (!p)
        return -ENOPARAM;
    if (p->flags & fs_param_deprecated)
        warn_plog(log, "Deprecated parameter '%s'", param->key);
    if (is_flag(p)) {
        if (param->type != fs_value_is_flag)
            return inval_plog(log, "Unexpected value for '%s'", param->key);
        // For "noacl" matched to "acl", negated is true and the result is false.
        result->boolean = !result->negated;
    } else {
        int ret = p->type(log, p, param, result);
        if (ret)
            return ret;
    }
    return p->opt;
}

int fs_parse(fs_context *fc, const fs_parameter_spec *desc, fs_parameter *param, fs_parse_result *result)
{
    return __fs_parse(&fc->log, desc, param, result);
}

static int fs_param_bad_value(p_log *log, fs_parameter *param)
{
    return inval_plog(log, "Bad value for '%s'", param->key);
}

// Whether the parameter is an empty string that the entry accepts as such.
static bool empty_allowed(const fs_parameter_spec *p, fs_parameter *param)
{
    // Reads the string, so callers must have checked that the parameter is a string first.
    return (p->flags & fs_param_can_be_empty) && param->string[0] == '\0';
}

int fs_param_is_bool(p_log *log, const fs_parameter_spec *p, fs_parameter *param, fs_parse_result *result)
{
    if (param->type != fs_value_is_string)
        return fs_param_bad_value(log, param);
    if (empty_allowed(p, param))
        return 0;
    // "yes" gives 1 and "no" gives 0; a word outside the table, such as "on", gives -1 and is
    // refused.
    int b = lookup_constant(bool_names, param->string, -1);
    if (b == -1)
        return fs_param_bad_value(log, param);
    result->boolean = b;
    return 0;
}

int fs_param_is_u32(p_log *log, const fs_parameter_spec *p, fs_parameter *param, fs_parse_result *result)
{
    // The data pointer carries the number base itself, not an address. With base 8, "755" becomes
    // 493; base 0 lets the prefix decide, so "0x10" becomes 16.
    unsigned int base = (unsigned long)p->data;
    if (param->type != fs_value_is_string)
        return fs_param_bad_value(log, param);
    if (empty_allowed(p, param))
        return 0;
    if (kstrtouint(param->string, base, &result->uint_32) < 0)
        return fs_param_bad_value(log, param);
    return 0;
}

int fs_param_is_s32(p_log *log, const fs_parameter_spec *p, fs_parameter *param, fs_parse_result *result)
{
    if (param->type != fs_value_is_string)
        return fs_param_bad_value(log, param);
    if (empty_allowed(p, param))
        return 0;
    if (kstrtoint(param->string, 0, &result->int_32) < 0)
        return fs_param_bad_value(log, param);
    return 0;
}

int fs_param_is_u64(p_log *log, const fs_parameter_spec *p, fs_parameter *param, fs_parse_result *result)
{
    if (param->type != fs_value_is_string)
        return fs_param_bad_value(log, param);
    if (empty_allowed(p, param))
        return 0;
    // kstrtoull needs an unsigned long long to write to, so the result is assigned only after the
    // parse succeeds.
    unsigned long long v;
    if (kstrtoull(param->string, 0, &v) < 0)
        return fs_param_bad_value(log, param);
    result->uint_64 = v;
    return 0;
}

int fs_param_is_enum(p_log *log, const fs_parameter_spec *p, fs_parameter *param, fs_parse_result *result)
{
    if (param->type != fs_value_is_string)
        return fs_param_bad_value(log, param);
    if (empty_allowed(p, param))
        return 0;
    // Here data points to a constant_table that must end with an empty entry.
    const constant_table *c = __lookup_constant((const constant_table *)p->data, param->string);
    if (!c)
        return fs_param_bad_value(log, param);
    result->uint_32 = c->value;
    return 0;
}

int fs_param_is_string(p_log *log, const fs_parameter_spec *p, fs_parameter *param, fs_parse_result *result)
{
    // The type test comes first, since the string may be read only for a string parameter. Nothing
    // is stored in the result; the text stays in param->string.
    if (param->type != fs_value_is_string || (!*param->string && !(p->flags & fs_param_can_be_empty)))
        return fs_param_bad_value(log, param);
    return 0;
}

int fs_param_is_blob(p_log *log, const fs_parameter_spec *p, fs_parameter *param, fs_parse_result *result)
{
    if (param->type != fs_value_is_blob)
        return fs_param_bad_value(log, param);
    return 0;
}

int fs_param_is_fd(p_log *log, const fs_parameter_spec *p, fs_parameter *param, fs_parse_result *result)
{
    switch (param->type) {
    case fs_value_is_string:
        if (empty_allowed(p, param))
            return 0;
        if (kstrtouint(param->string, 0, &result->uint_32) < 0)
            break;
        // Descriptors are signed ints, so "2147483647" passes while "2147483648" parses but is
        // refused.
        if (result->uint_32 <= 0x7fffffffU)
            return 0;
        break;
    case fs_value_is_file:
        // For a file parameter the descriptor number is in dirfd. It is stored before the sign
        // test, so the result counts only when 0 is returned.
        result->uint_32 = param->dirfd;
        if (param->dirfd >= 0)
            return 0;
        break;
    default:
        break;
    }
    return fs_param_bad_value(log, param);
}

// Accepts a parameter of whatever kind; fs_lookup_param makes the block-device test when called
// with want_bdev.
int fs_param_is_blockdev(p_log *log, const fs_parameter_spec *p, fs_parameter *param, fs_parse_result *result)
{
    return 0;
}

// Accepts a parameter of whatever kind too; fs_lookup_param refuses those that are neither a
// string nor a filename.
int fs_param_is_path(p_log *log, const fs_parameter_spec *p, fs_parameter *param, fs_parse_result *result)
{
    return 0;
}
