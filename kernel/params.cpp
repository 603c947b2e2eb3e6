// Kernel and module parameters: the command-line parser and the setters and
// getters of the standard parameter types.
#define pr_fmt(fmt) fmt
#include <ovrel/moduleparam.h>
#include <ovrel/cmdline.h>
#include <ovrel/kstrtox.h>
#include <ovrel/kernel.h>
#include <ovrel/string.h>
#include <ovrel/sprintf.h>
#include <ovrel/printk.h>
#include <ovrel/panic.h>
#include <ovrel/slab.h>
#include <ovrel/list.h>
#include <ovrel/spinlock.h>
#include <ovrel/irqflags.h>

// Splits a command line into name and value pairs, finds each name in a table of parameters and
// stores the value through the set operation of that parameter's type. Control runs from
// parse_args to parse_one to the setter, which writes to the variable, string or array the table
// entry points at; getters turn the same storage back into newline-terminated text. Setters
// reached through parse_one run under one global lock. Strings copied for charp parameters are
// also kept on a list with its own lock, which tells them apart from strings that must not be
// freed. Names compare with '-' and '_' as equal.
static inline char dash2underscore(char c) { return c == '-' ? '_' : c; }

bool parameqn(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (dash2underscore(a[i]) != dash2underscore(b[i]))
            return false;
    return true;
}

// The length includes a's terminator, so a mere prefix does not match: "foo" against "foobar"
// differs at index 3, '\0' against 'b'. The comparison stops at the first difference and so does
// not run past the end of a shorter b.
bool parameq(const char *a, const char *b) { return parameqn(a, b, strlen(a) + 1); }

// Built-in parameters share one lock; module parameters have their module's
// (modules come with the module loader).
static DEFINE_SPINLOCK(param_lock_global);
// The module argument is ignored. parse_one holds this lock across the setter, and a spin lock
// does not nest, so a setter must not take it again.
void kernel_param_lock(module *mod) __acquires(param_lock_global) { spin_lock(&param_lock_global); }
void kernel_param_unlock(module *mod) __releases(param_lock_global) { spin_unlock(&param_lock_global); }

// Lockdown of hardware parameters belongs to the security framework; until it
// exists nothing is locked down.
static bool param_check_unsafe(const kernel_param *kp)
{
    // The taint is added before the setter runs, so it stays even if the value is then rejected.
    // add_taint can also panic here if panic_on_taint selects TAINT_USER.
    if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
        pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
        add_taint(TAINT_USER, LOCKDEP_STILL_OK);
    }
    return true;
}

// Handles one pair: the first table entry with a matching name decides the result, and the unknown
// handler is asked only when no entry matches.
static int parse_one(char *param, char *val, const char *doing, const kernel_param *params,
                     unsigned num_params, s16 min_level, s16 max_level, void *arg,
                     parse_unknown_fn handle_unknown)
{
    for (unsigned i = 0; i < num_params; i++) {
        if (!parameq(param, params[i].name))
            continue;
        // A known parameter outside the level range counts as success without being set, so a pass
        // over one range of levels does not report those of another as unknown.
        if (params[i].level < min_level || params[i].level > max_level)
            return 0;
        // A bare name without '=' reaches only setters that declare they accept a null value.
        if (!val && !(params[i].ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
            return -EINVAL;
        pr_debug("handling %s with %p\n", param, (void *)params[i].ops->set);
        kernel_param_lock(params[i].mod);
        int err = param_check_unsafe(&params[i]) ? params[i].ops->set(val, &params[i]) : -EPERM;
        kernel_param_unlock(params[i].mod);
        return err;
    }
    if (handle_unknown) {
        pr_debug("doing %s: %s='%s'\n", doing, param, val);
        return handle_unknown(param, val, doing, arg);
    }
    pr_debug("Unknown argument '%s'\n", param);
    return -ENOENT;
}

// Parses pair by pair until the text ends or a bare "--" is met. A failing parameter does not stop
// the parsing; the result is null, the text after "--", or an error pointer, and with several
// failures it is the last one.
char *parse_args(const char *doing, char *args, const kernel_param *params, unsigned num,
                 s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown)
{
    char *err = nullptr;
    args = skip_spaces(args);
    if (*args)
        pr_debug("doing %s, parsing ARGS: '%s'\n", doing, args);
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        // An earlier error takes precedence over the remaining text, so a caller must test for an
        // error pointer before using the result as a string.
        if (!val && !strcmp(param, "--"))
            return err ?: args;
        // Parsing may run with interrupts still disabled; the state is saved so that a setter
        // which turns them on is named in the warning.
        bool irq_was_disabled = irqs_disabled();
        int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
        if (irq_was_disabled && !irqs_disabled())
            pr_warn("%s: option '%s' enabled irq's!\n", doing, param);
        switch (ret) {
        case 0:
            // Goes on with the while loop, skipping the assignment to err below, so a later
            // success does not erase an earlier failure.
            continue;
        case -ENOENT:
            pr_err("%s: Unknown parameter `%s'\n", doing, param);
            break;
        case -ENOSPC:
            pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ?: "", param);
            break;
        default:
            pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ?: "", param);
            break;
        }
        err = (char *)ERR_PTR(ret);
    }
    return err;
}

// --- standard types ------------------------------------------------------------

#define STANDARD_PARAM(name, type, fmt, strtolfn)                                        \
    int param_set_##name(const char *val, const kernel_param *kp)                        \
    {                                                                                    \
        if (!val)                                                                        \
            return -EINVAL;                                                              \
        return strtolfn(val, 0, (type *)kp->arg);                                        \
    }                                                                                    \
    int param_get_##name(char *buffer, const kernel_param *kp)                           \
    {                                                                                    \
        return scnprintf(buffer, 4096, fmt "\n", *((type *)kp->arg));                    \
    }                                                                                    \
    const kernel_param_ops param_ops_##name = {0, param_set_##name, param_get_##name, nullptr};

// Base 0 lets the prefix choose the radix: "0x10" gives 16 and "010" gives 8. The newline each
// getter appends is relied on by param_array_get, which turns it into a comma.
STANDARD_PARAM(byte, unsigned char, "%hhu", kstrtou8)
STANDARD_PARAM(short, short, "%hi", kstrtos16)
STANDARD_PARAM(ushort, unsigned short, "%hu", kstrtou16)
STANDARD_PARAM(int, int, "%i", kstrtoint)
STANDARD_PARAM(uint, unsigned int, "%u", kstrtouint)
STANDARD_PARAM(long, long, "%li", kstrtol)
STANDARD_PARAM(ulong, unsigned long, "%lu", kstrtoul)
STANDARD_PARAM(ullong, unsigned long long, "%llu", kstrtoull)

int param_set_hexint(const char *val, const kernel_param *kp) { return param_set_uint(val, kp); }
static int param_get_hexint(char *buffer, const kernel_param *kp)
{
    // The width of 8 includes the "0x" prefix, so 255 reads back as 0x0000ff.
    return scnprintf(buffer, 4096, "%#08x\n", *((unsigned int *)kp->arg));
}
const kernel_param_ops param_ops_hexint = {0, param_set_hexint, param_get_hexint, nullptr};

int param_set_uint_minmax(const char *val, const kernel_param *kp, unsigned int min,
                          unsigned int max)
{
    if (!val)
        return -EINVAL;
    // Parsed into a local first, so a malformed or out-of-range number leaves the variable
    // unchanged. Both bounds are inclusive.
    unsigned int num;
    int ret = kstrtouint(val, 0, &num);
    if (ret)
        return ret;
    if (num < min || num > max)
        return -EINVAL;
    *((unsigned int *)kp->arg) = num;
    return 0;
}

// Strings allocated for charp parameters, so that exactly those are freed.
struct kmalloced_param {
    // The list link and the text share one allocation. The variable holds the address of val, and
    // that address is what identifies the entry when it is freed.
    list_head list;
    char val[];
};
static LIST_HEAD(kmalloced_params);
static DEFINE_SPINLOCK(kmalloced_params_lock);
extern bool slab_is_available(void);

// Frees the string only if its address is on the list. A null pointer, a literal default or a
// pointer into the command line is not found and is left alone.
static void maybe_kfree_parameter(void *param)
{
    spin_lock(&kmalloced_params_lock);
    kmalloced_param *p;
    list_for_each_entry(p, &kmalloced_params, list) {
        if (p->val == param) {
            list_del(&p->list);
            kfree(p);
            break;
        }
    }
    spin_unlock(&kmalloced_params_lock);
}

int param_set_charp(const char *val, const kernel_param *kp)
{
    if (!val)
        return -EINVAL;
    if (strlen(val) > 1024) {
        pr_err("%s: string parameter too long\n", kp->name);
        return -ENOSPC;
    }
    // The old value is released only once the new one is in place: a
    // failed copy leaves the variable as it was.
    char *old = *(char **)kp->arg;
    // Before the allocator is up, the variable points straight into val, so that text must outlive
    // the parameter. Later values are copied, and the caller may reuse its buffer.
    if (slab_is_available()) {
        size_t len = strlen(val) + 1;
        kmalloced_param *p = (kmalloced_param *)kmalloc(sizeof(*p) + len, GFP_KERNEL);
        if (!p)
            return -ENOMEM;
        memcpy(p->val, val, len);
        spin_lock(&kmalloced_params_lock);
        list_add(&p->list, &kmalloced_params);
        spin_unlock(&kmalloced_params_lock);
        *(char **)kp->arg = p->val;
    } else {
        *(const char **)kp->arg = val;
    }
    maybe_kfree_parameter(old);
    return 0;
}
int param_get_charp(char *buffer, const kernel_param *kp)
{
    return scnprintf(buffer, 4096, "%s\n", *((char **)kp->arg) ?: "(null)");
}
static void param_free_charp(void *arg) { maybe_kfree_parameter(*((char **)arg)); }
const kernel_param_ops param_ops_charp = {0, param_set_charp, param_get_charp, param_free_charp};

int param_set_copystring(const char *val, const kernel_param *kp)
{
    const param_string_desc *kps = kp->str;
    if (!val)
        return -EINVAL;
    // maxlen counts the terminator: with maxlen 16, 15 characters fit and 16 are refused before
    // anything is written.
    if (strlen(val) + 1 > kps->maxlen) {
        pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
        return -ENOSPC;
    }
    strcpy(kps->string, val);
    return 0;
}
int param_get_string(char *buffer, const kernel_param *kp)
{
    return scnprintf(buffer, 4096, "%s\n", kp->str->string);
}
const kernel_param_ops param_ops_string = {0, param_set_copystring, param_get_string, nullptr};

int param_set_bool(const char *val, const kernel_param *kp)
{
    if (!val)
        val = "1";
    return kstrtobool(val, (bool *)kp->arg);
}
int param_get_bool(char *buffer, const kernel_param *kp)
{
    return sprintf(buffer, "%c\n", *(bool *)kp->arg ? 'Y' : 'N');
}
const kernel_param_ops param_ops_bool = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool,
                                         param_get_bool, nullptr};

// A switch that can be turned on but not off again. The value is parsed into v through a copy of
// the parameter, so the real variable is untouched until the change is known to be allowed;
// writing false while it is already false succeeds.
int param_set_bool_enable_only(const char *val, const kernel_param *kp)
{
    bool *var = (bool *)kp->arg, v;
    kernel_param tmp = *kp;
    tmp.arg = &v;
    int err = param_set_bool(val, &tmp);
    if (err)
        return err;
    if (!v && *var)
        return -EROFS;
    if (v)
        *var = true;
    return 0;
}
const kernel_param_ops param_ops_bool_enable_only = {KERNEL_PARAM_OPS_FL_NOARG,
                                                     param_set_bool_enable_only, param_get_bool,
                                                     nullptr};

// Stores the opposite of what is written: "y" stores false, and the getter inverts again, so it
// reads back as Y. Unlike param_set_bool, a value is required.
int param_set_invbool(const char *val, const kernel_param *kp)
{
    if (!val)
        return -EINVAL;
    bool v;
    int err = kstrtobool(val, &v);
    if (!err)
        *(bool *)kp->arg = !v;
    return err;
}
static int param_get_invbool(char *buffer, const kernel_param *kp)
{
    return sprintf(buffer, "%c\n", (*(bool *)kp->arg) ? 'N' : 'Y');
}
const kernel_param_ops param_ops_invbool = {0, param_set_invbool, param_get_invbool, nullptr};

// Accepts boolean spellings but stores 0 or 1 in an int, which is why its operations pair it with
// the int getter.
int param_set_bint(const char *val, const kernel_param *kp)
{
    if (!val)
        val = "1";
    bool v;
    int err = kstrtobool(val, &v);
    if (!err)
        *(int *)kp->arg = v;
    return err;
}
const kernel_param_ops param_ops_bint = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bint,
                                         param_get_int, nullptr};

// --- arrays -----------------------------------------------------------------

static int param_array_set(const char *val, const kernel_param *kp)
{
    const param_array_desc *arr = kp->arr;
    // Without a counter in the descriptor a local one serves for this call, and the getter and the
    // free operation then cover all max elements.
    unsigned int temp_num, *num = arr->num ? arr->num : &temp_num;
    if (!val)
        return -EINVAL;
    *num = 0;
    char *p = (char *)val;
    char save;
    do {
        // Checked before storing: with max 2, "1,2,3" fails at the third item, when the first two
        // are already stored and the count is 2.
        if (*num == arr->max) {
            pr_err("%s: can only take %i arguments\n", kp->name, arr->max);
            return -EINVAL;
        }
        size_t len = strcspn(p, ",");
        save = p[len];
        // Cuts the item out in place, so val must be writable. For "1,2", the comma at index 1
        // becomes a terminator, the element setter sees "1", and the saved comma makes the loop go
        // on with "2". An empty item, as in "1,,2", is passed on as an empty string.
        p[len] = 0;
        kernel_param elem = *kp;
        elem.arg = (char *)arr->elem + arr->elemsize * *num;
        int ret = arr->ops->set(p, &elem);
        if (ret)
            return ret;
        (*num)++;
        p += len + 1;
    } while (save == ',');
    if (*num < 1) {
        pr_err("%s: needs at least %i arguments\n", kp->name, 1);
        return -EINVAL;
    }
    return 0;
}

static int param_array_get(char *buffer, const kernel_param *kp)
{
    const param_array_desc *arr = kp->arr;
    unsigned int n = arr->num ? *arr->num : arr->max;
    int off = 0;
    for (unsigned i = 0; i < n; i++) {
        // Overwrites the newline that ended the previous element: "1\n" followed by "2\n" becomes
        // "1,2\n".
        if (i)
            buffer[off - 1] = ',';
        kernel_param elem = *kp;
        elem.arg = (char *)arr->elem + arr->elemsize * i;
        int ret = arr->ops->get(buffer + off, &elem);
        if (ret < 0)
            return ret;
        off += ret;
    }
    buffer[off] = 0;
    return off;
}

static void param_array_free(void *arg)
{
    // Here arg is the array descriptor itself, while the element operation receives the address of
    // each element, as param_free_charp expects.
    const param_array_desc *arr = (const param_array_desc *)arg;
    if (!arr->ops->free)
        return;
    unsigned int n = arr->num ? *arr->num : arr->max;
    for (unsigned i = 0; i < n; i++)
        arr->ops->free((char *)arr->elem + arr->elemsize * i);
}
const kernel_param_ops param_array_ops = {0, param_array_set, param_array_get, param_array_free};
