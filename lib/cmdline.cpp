// Option-string helpers for boot parameters and subsystems that accept
// option lists: integer lists with ranges, sizes, name=value words.
#include <ovrel/cmdline.h>
#include <ovrel/kernel.h>
#include <ovrel/kstrtox.h>
#include <ovrel/string.h>
#include "libmisc_ctype.h"

int get_option(char **str, int *pint)
{
    char *cur = *str;
    int value;

    if (!cur || !*cur)
        return 0;
    if (*cur == '-')
        value = (int)-simple_strtoull(++cur, str, 0);
    else
        value = (int)simple_strtoull(cur, str, 0);
    if (pint)
        *pint = value;
    if (cur == *str)
        return 0;
    if (**str == ',') {
        (*str)++;
        return 2;
    }
    if (**str == '-')
        return 3;
    return 1;
}

// Fills up to n slots with the values from *pint up to (not including) the
// upper bound after the '-', and answers the width of the range.
static long get_range(char **str, int *pint, int n)
{
    long lower = *pint;
    long upper;

    (*str)++;
    upper = simple_strtol(*str, nullptr, 0);
    // the bound is an int like every other value of the list
    upper = (int)upper;
    for (long x = lower; n && x < upper; x++, n--)
        *pint++ = (int)x;
    return upper - lower;
}

char *get_options(const char *str, int nints, int *ints)
{
    bool validate = nints == 0;
    long i = 1;

    while (i < nints || validate) {
        int *pint = validate ? ints : ints + i;
        int res = get_option((char **)&str, pint);

        if (res == 0)
            break;
        if (res == 3) {
            int n = validate ? 0 : (int)(nints - i);
            long range_nums = get_range((char **)&str, pint, n);
            if (range_nums < 0)
                break;
            // the upper bound itself is read by the next round
            i += range_nums - 1;
        }
        i++;
        if (res == 1)
            break;
        if (validate && i > INT_MAX)
            break;
    }
    // A range may reach past the slots given; report only what was stored so
    // that callers never walk past the end of ints.
    if (!validate && i > nints)
        i = nints;
    ints[0] = (int)min<long>(i - 1, INT_MAX);
    return (char *)str;
}

unsigned long long memparse(const char *ptr, char **retptr)
{
    char *endptr;
    unsigned long long ret = simple_strtoull(ptr, &endptr, 0);

    switch (*endptr) {
    case 'E': case 'e':
        ret <<= 10;
        fallthrough;
    case 'P': case 'p':
        ret <<= 10;
        fallthrough;
    case 'T': case 't':
        ret <<= 10;
        fallthrough;
    case 'G': case 'g':
        ret <<= 10;
        fallthrough;
    case 'M': case 'm':
        ret <<= 10;
        fallthrough;
    case 'K': case 'k':
        ret <<= 10;
        endptr++;
        fallthrough;
    default:
        break;
    }
    if (retptr)
        *retptr = endptr;
    return ret;
}

char *next_arg(char *args, char **param, char **val)
{
    long i, equals = -1;
    bool in_quote = false, quoted = false;

    if (*args == '"') {
        args++;
        in_quote = true;
        quoted = true;
    }
    for (i = 0; args[i]; i++) {
        if (lm_isspace(args[i]) && !in_quote)
            break;
        // an equals sign in first place is part of the name
        if (equals < 0 && i > 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }

    *param = args;
    if (equals < 0) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        // the value's quotes are not part of it
        if (**val == '"') {
            (*val)++;
            if (args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';

    if (args[i]) {
        args[i] = '\0';
        args += i + 1;
    } else {
        args += i;
    }
    while (lm_isspace(*args))
        args++;
    return args;
}

bool parse_option_str(const char *str, const char *option)
{
    size_t len = strlen(option);

    while (*str) {
        if (!strncmp(str, option, len)) {
            str += len;
            if (!*str || *str == ',')
                return true;
        }
        while (*str && *str != ',')
            str++;
        if (*str == ',')
            str++;
    }
    return false;
}
