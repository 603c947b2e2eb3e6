// Pure rules of program execution (also compiled for the host tests).
#include <ovrel/binfmts.h>
#include <ovrel/errno.h>
#include "exec_rules.h"

unsigned long exec_arg_limit(unsigned long rlim_stack_cur)
{
    unsigned long limit = rlim_stack_cur / 4;
    if (limit > ARG_MAX_LIMIT)
        limit = ARG_MAX_LIMIT;
    if (limit < ARG_MIN_LIMIT)
        limit = ARG_MIN_LIMIT;
    return limit;
}

unsigned long exec_str_floor(unsigned long top, unsigned long rlim_stack_cur, int argc, int envc)
{
    unsigned long limit = exec_arg_limit(rlim_stack_cur);
    // the pointers the loader will lay out count against the same limit;
    // an empty argv still gets one (empty) argument
    unsigned long ptr_size = ((unsigned long)(argc > 1 ? argc : 1) + (unsigned long)envc) * sizeof(void *);
    if (ptr_size >= limit)
        return 0;
    return top - limit + ptr_size;
}

int exec_count_strings(bool present, int (*read)(void *ctx, unsigned long i, const void **out), void *ctx,
                       long max, bool (*stop)(void *ctx))
{
    if (!present)
        return 0;
    int i = 0;
    for (;;) {
        const void *p = nullptr;
        int err = read(ctx, (unsigned long)i, &p);
        if (err)
            return err;
        if (!p)
            break;
        if (i >= max)
            return -E2BIG;
        ++i;
        if (stop && stop(ctx))
            return -ERESTARTNOHAND;
    }
    return i;
}

static bool script_space(char c) { return c == ' ' || c == '\t'; }
static bool script_term(char c) { return script_space(c) || c == '\0'; }

int script_parse_line(const char *buf, unsigned int size, script_line *out)
{
    if (size < 3 || buf[0] != '#' || buf[1] != '!')
        return -ENOEXEC;

    unsigned int end = 0;
    for (unsigned int i = 0; i < size; i++)
        if (buf[i] == '\n') {
            end = i;
            break;
        }
    if (!end) {
        // No newline in the buffer: the line may be cut. Accept it only
        // when the interpreter path ends inside the buffer.
        unsigned int i = 2;
        while (i < size - 1 && script_space(buf[i]))
            i++;
        if (i >= size - 1 && script_space(buf[i]))
            return -ENOEXEC; // nothing but whitespace
        while (i < size - 1 && !script_term(buf[i]))
            i++;
        if (!script_term(buf[i]))
            return -ENOEXEC; // the path itself is cut
        end = size - 1;
        // the last byte is the end of the (possibly cut) argument; the
        // caller writes a NUL there
    }
    // trim trailing whitespace
    while (end > 2 && script_space(buf[end - 1]))
        end--;

    unsigned int name = 2;
    while (name < end && script_space(buf[name]))
        name++;
    if (name >= end || buf[name] == '\0')
        return -ENOEXEC;

    unsigned int sep = name;
    while (sep < end && !script_term(buf[sep]))
        sep++;
    unsigned int arg = 0;
    if (sep < end && buf[sep] != '\0') {
        unsigned int a = sep;
        while (a < end && script_space(buf[a]))
            a++;
        if (a < end && buf[a] != '\0')
            arg = a;
    }
    out->name = name;
    out->name_end = sep;
    out->arg = arg;
    out->line_end = end;
    return 0;
}

int exec_search_allowed(unsigned int searches)
{
    return searches > BINPRM_MAX_SEARCHES ? -ELOOP : 0;
}
