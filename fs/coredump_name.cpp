// Turning the core pattern into a file name or a helper command line: the
// % specifiers, escaping of name components, and the splitting of a pipe
// pattern into arguments. Pure string work: the dump gathers the values.
#include <ovrel/coredump.h>
#include <ovrel/kernel.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/sprintf.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>

int core_name_size = CORENAME_MAX_SIZE;

// Grows the buffer to at least size bytes.
static int expand_corename(core_name_buffer *cn, int size)
{
    char *corename = (char *)krealloc(cn->corename, (size_t)size, GFP_KERNEL);
    if (!corename)
        return -ENOMEM;
    // the allocator may give more than asked: use all of it
    size = (int)ksize(corename);
    if (size > core_name_size)
        core_name_size = size;
    cn->size = size;
    cn->corename = corename;
    return 0;
}

static __attribute__((format(printf, 2, 0))) int cn_vprintf(core_name_buffer *cn, const char *fmt,
                                                             va_list arg)
{
    for (;;) {
        int free = cn->size - cn->used;
        va_list copy;
        va_copy(copy, arg);
        int need = vsnprintf(cn->corename + cn->used, (size_t)free, fmt, copy);
        va_end(copy);
        if (need < free) {
            cn->used += need;
            return 0;
        }
        if (expand_corename(cn, cn->used + need + 1))
            return -ENOMEM;
    }
}

static __attribute__((format(printf, 2, 3))) int cn_printf(core_name_buffer *cn, const char *fmt, ...)
{
    va_list arg;
    va_start(arg, fmt);
    int ret = cn_vprintf(cn, fmt, arg);
    va_end(arg);
    return ret;
}

// Appends one name component: "." and ".." cannot name a directory, an
// empty one is "!", and '/' never splits it.
static __attribute__((format(printf, 2, 3))) int cn_esc_printf(core_name_buffer *cn, const char *fmt,
                                                               ...)
{
    int cur = cn->used;
    va_list arg;
    va_start(arg, fmt);
    int ret = cn_vprintf(cn, fmt, arg);
    va_end(arg);
    if (ret)
        return ret;
    char *s = cn->corename + cur;
    if ((cn->used - cur == 1 && s[0] == '.') ||
        (cn->used - cur == 2 && s[0] == '.' && s[1] == '.'))
        s[0] = '!';
    if (cn->used == cur)
        ret = cn_printf(cn, "!");
    for (char *p = cn->corename + cur; p < cn->corename + cn->used; p++)
        if (*p == '/')
            *p = '!';
    return ret;
}

// The executable's path (full) or the text after its last '/'.
static int cn_print_exe_file(core_name_buffer *cn, const core_name_source *src, bool name_only)
{
    // paths are bounded by the largest path a lookup returns
    const size_t len = 4096;
    char *buf = (char *)kmalloc(len, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    const char *path = src->exe_path ? src->exe_path(src, buf, len) : nullptr;
    int ret;
    if (!path) {
        ret = cn_esc_printf(cn, "%s (path unknown)", src->comm);
    } else if (IS_ERR(path)) {
        ret = (int)PTR_ERR(path);
    } else {
        if (name_only) {
            const char *slash = strrchr(path, '/');
            if (slash)
                path = slash + 1;
        }
        ret = cn_esc_printf(cn, "%s", path);
    }
    kfree(buf);
    return ret;
}

// The white space that separates helper arguments.
static bool core_isspace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0xa0;
}

int format_corename(core_name *out, const char *pattern, const core_name_source *src)
{
    core_name_buffer *cn = &out->cn;
    const char *pat_ptr = pattern;
    bool ispipe = *pattern == '|';
    bool was_space = false;
    bool pid_in_pattern = false;
    int err = 0;

    out->ispipe = ispipe;
    out->uses_pidfd = false;
    out->argc = 0;
    cn->used = 0;
    cn->corename = nullptr;
    cn->size = 0;
    if (expand_corename(cn, core_name_size))
        return -ENOMEM;
    cn->corename[0] = '\0';

    if (ispipe) {
        // a helper with no program to run
        if (!pattern[1])
            return -EINVAL;
        out->argv[out->argc++] = 0;
        ++pat_ptr;
    }

    while (*pat_ptr) {
        // splitting happens on the pattern, so an expansion with spaces
        // stays one argument
        if (ispipe) {
            if (core_isspace((unsigned char)*pat_ptr)) {
                if (cn->used != 0)
                    was_space = true;
                pat_ptr++;
                continue;
            } else if (was_space) {
                was_space = false;
                err = cn_printf(cn, "%c", '\0');
                if (err)
                    return err;
                if (out->argc == CORE_ARGV_MAX)
                    return -EINVAL; // more arguments than a helper takes
                out->argv[out->argc++] = cn->used;
            }
        }
        if (*pat_ptr != '%') {
            err = cn_printf(cn, "%c", *pat_ptr++);
        } else {
            switch (*++pat_ptr) {
            case '\0':
                // a lone '%' at the end is dropped
                goto out;
            case '%':
                err = cn_printf(cn, "%c", '%');
                break;
            case 'P':
                err = cn_printf(cn, "%d", src->tgid_init);
                break;
            case 'i':
                err = cn_printf(cn, "%d", src->tid);
                break;
            case 'I':
                err = cn_printf(cn, "%d", src->tid_init);
                break;
            case 'p':
                pid_in_pattern = true;
                err = cn_printf(cn, "%d", src->tgid);
                break;
            case 'u':
                err = cn_printf(cn, "%u", src->uid);
                break;
            case 'g':
                err = cn_printf(cn, "%u", src->gid);
                break;
            case 'd':
                err = cn_printf(cn, "%d", src->dumpable);
                break;
            case 's':
                err = cn_printf(cn, "%d", src->signo);
                break;
            case 't':
                err = cn_printf(cn, "%lld", src->time);
                break;
            case 'h': {
                char host[65] = {};
                if (src->hostname)
                    src->hostname(src, host, sizeof(host));
                err = cn_esc_printf(cn, "%s", host);
                break;
            }
            case 'e':
                err = cn_esc_printf(cn, "%.15s", src->comm);
                break;
            case 'f':
                err = cn_print_exe_file(cn, src, true);
                break;
            case 'E':
                err = cn_print_exe_file(cn, src, false);
                break;
            case 'c':
                err = cn_printf(cn, "%lu", src->core_limit);
                break;
            case 'F':
                // the helper finds the dumping process's descriptor here
                if (ispipe) {
                    out->uses_pidfd = true;
                    err = cn_printf(cn, "%d", 3);
                }
                break;
            default:
                // an unknown specifier vanishes with its '%'
                break;
            }
            ++pat_ptr;
        }
        if (err)
            return err;
    }
out:
    // the pid is appended once, and only to file names
    if (!ispipe && !pid_in_pattern && src->core_uses_pid)
        return cn_printf(cn, ".%d", src->tgid);
    return 0;
}
