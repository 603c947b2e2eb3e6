// Option-token matching for option strings such as mount options.
#include <ovrel/parser.h>
#include <ovrel/kernel.h>
#include <ovrel/kstrtox.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include "libmisc_ctype.h"

// Does s match pattern p as a whole? Captured arguments go to args.
static bool match_one(char *s, const char *p, substring_t args[])
{
    int argc = 0;

    // A null pattern matches everything; this is what ends the loop in match_token.
    if (!p)
        return true;
    for (;;) {
        // Reset for each directive; -1 means that no width was given.
        long len = -1;
        const char *meta = strchr(p, '%');

        // With no directive left, the rest must be equal, so surplus text fails the match.
        if (!meta)
            return strcmp(p, s) == 0;
        if (strncmp(p, s, meta - p))
            return false;
        s += meta - p;
        p = meta + 1;

        if (lm_isdigit(*p)) {
            len = simple_strtoul(p, (char **)&p, 10);
        } else if (*p == '%') {
            // A doubled percent sign in the pattern stands for one literal percent sign and
            // captures nothing.
            if (*s++ != '%')
                return false;
            p++;
            continue;
        }
        if (argc >= MAX_OPT_ARGS)
            return false;

        // Captures point into s and are not copied, so they are usable only as long as that string
        // is.
        args[argc].from = s;
        switch (*p++) {
        case 's': {
            size_t str_len = strlen(s);
            if (str_len == 0)
                return false;
            // The width is an upper limit. Without one, %s takes the whole remainder, so only a
            // width lets more pattern follow: "%3sx" matches "abcx" and captures "abc".
            if (len < 0 || (size_t)len > str_len)
                len = str_len;
            args[argc].to = s + len;
            break;
        }
        case 'd':
            // Base 0 accepts prefixes, so 0x10 is read as hexadecimal and 010 as octal. Only the
            // end position is kept; the value is parsed again by the match_ helpers.
            simple_strtol(s, &args[argc].to, 0);
            goto num;
        case 'u':
            simple_strtoul(s, &args[argc].to, 0);
            goto num;
        case 'o':
            simple_strtoul(s, &args[argc].to, 8);
            goto num;
        case 'x':
            simple_strtoul(s, &args[argc].to, 16);
        num:
            // No character was consumed, so there is no number here.
            if (args[argc].to == args[argc].from)
                return false;
            break;
        default:
            return false;
        }
        s = args[argc].to;
        argc++;
    }
}

// The first matching entry wins, so specific patterns must precede general ones. The table must
// end with a null pattern, whose token is the result for unknown options.
int match_token(char *s, const struct match_token *table, substring_t args[])
{
    const struct match_token *p;

    for (p = table; !match_one(s, p->pattern, args); p++)
        ;
    return p->token;
}

// Returns a terminated copy that the caller must kfree, or null when allocation fails.
char *match_strdup(const substring_t *s)
{
    size_t len = s->to - s->from;
    char *buf = (char *)kmalloc(len + 1, GFP_KERNEL);

    if (buf) {
        memcpy(buf, s->from, len);
        buf[len] = '\0';
    }
    return buf;
}

// Works on a copy because the capture has no terminator of its own. *result is written only on
// success.
static int match_number(substring_t *s, int *result, int base)
{
    char *endp;
    char *buf = match_strdup(s);
    long val;
    int ret = 0;

    if (!buf)
        return -ENOMEM;
    val = simple_strtol(buf, &endp, base);
    if (endp == buf)
        ret = -EINVAL;
    else if (val < (long)INT_MIN || val > (long)INT_MAX)
        ret = -ERANGE;
    else
        *result = (int)val;
    kfree(buf);
    return ret;
}

int match_int(substring_t *s, int *result) { return match_number(s, result, 0); }
int match_octal(substring_t *s, int *result) { return match_number(s, result, 8); }
int match_hex(substring_t *s, int *result) { return match_number(s, result, 16); }

// Decimal only, and kstrtouint also refuses trailing characters and values that do not fit.
int match_uint(substring_t *s, unsigned int *result)
{
    char *buf = match_strdup(s);
    int ret;

    if (!buf)
        return -ENOMEM;
    ret = kstrtouint(buf, 10, result);
    kfree(buf);
    return ret;
}

int match_u64(substring_t *s, u64 *result)
{
    char *buf = match_strdup(s);
    int ret;

    if (!buf)
        return -ENOMEM;
    ret = kstrtoull(buf, 0, (unsigned long long *)result);
    kfree(buf);
    return ret;
}

bool match_wildcard(const char *pattern, const char *str)
{
    const char *s = str, *p = pattern;
    bool star = false;

    while (*s) {
        switch (*p) {
        case '?':
            s++;
            p++;
            break;
        case '*':
            star = true;
            // Remembers where the star's match currently ends, and below where the pattern
            // resumes, so that a later mismatch can retry from here.
            str = s;
            if (!*++p)
                return true;
            pattern = p;
            break;
        default:
            if (*s == *p) {
                s++;
                p++;
            } else {
                if (!star)
                    return false;
                // Lets the last star absorb one more character and retries. For "a*bc" on "abbc",
                // c fails against the second b, so the star takes the first b and bc then matches.
                str++;
                s = str;
                p = pattern;
            }
            break;
        }
    }
    // The text is used up, so whatever remains of the pattern may only be stars.
    while (*p == '*')
        p++;
    return !*p;
}

// Returns the full capture length, so a result of at least size means truncation: five characters
// into size 4 copies three and returns 5. With size 0, dest is not touched.
size_t match_strlcpy(char *dest, const substring_t *src, size_t size)
{
    size_t ret = src->to - src->from;

    if (size) {
        size_t len = ret >= size ? size - 1 : ret;
        memcpy(dest, src->from, len);
        dest[len] = '\0';
    }
    return ret;
}
