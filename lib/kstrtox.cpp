// Text to integer conversion: one radix detector and digit accumulator under
// the strict kstrto* family, its from-user twins and the lenient simple_strto*
// family.
#include <ovrel/kernel.h>
#include <ovrel/kstrtox.h>
#include <ovrel/cmdline.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
#include "libmisc_ctype.h"

// Settles the radix of a number, accumulates its digits and then applies the rules of the family
// that was called. The strict functions funnel into _kstrtoull, which demands that the whole
// string be a number, and the narrower types add a range check on the wide result. The from-user
// variants first copy the text into a small stack buffer and call their strict counterpart. The
// lenient functions go through simple_strntoull, which takes what digits it finds, wraps on
// overflow and reports where it stopped.
const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
    // Base 0 asks for detection: "0x1f" gives 16, "017" gives 8 and "17" gives 10. "0xg" has no
    // hex digit after the x, so it becomes octal 0 followed by an unparsed "xg".
    if (*base == 0) {
        if (s[0] == '0') {
            if (lm_tolower(s[1]) == 'x' && lm_isxdigit(s[2]))
                *base = 16;
            else
                *base = 8;
        } else {
            *base = 10;
        }
    }
    // Reached with a detected or an explicit base 16, so callers that pass 16 may still write the
    // prefix.
    if (*base == 16 && s[0] == '0' && lm_tolower(s[1]) == 'x')
        s += 2;
    return s;
}

// Returns the number of digits consumed, with KSTRTOX_OVERFLOW or-ed in when the value did not
// fit, so callers must test or mask that bit before using the count. Zero means no digit was
// found.
unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *p,
                                  size_t max_chars)
{
    unsigned long long res = 0;
    unsigned int rv = 0;

    while (max_chars--) {
        char c = *s;
        char lc = lm_tolower(c);
        unsigned int val;

        if (c >= '0' && c <= '9')
            val = c - '0';
        else if (lc >= 'a' && lc <= 'f')
            val = lc - 'a' + 10;
        else
            break;
        if (val >= base)
            break;
        // Dividing costs; only values with one of the top 4 bits set can
        // overflow on the next digit for any base up to 16.
        if (unlikely(res & (~0ULL << 60))) {
            // Tests res * base + val > ~0ULL without computing it. In base 10 with res
            // 1844674407370955161, a 5 gives the limit 1844674407370955161 and passes, while a 6
            // gives 1844674407370955160 and sets the flag.
            if (res > (~0ULL - val) / base)
                rv |= KSTRTOX_OVERFLOW;
        }
        // Goes on after an overflow, with the value wrapped, so that the count still covers the
        // whole run of digits.
        res = res * base + val;
        rv++;
        s++;
    }
    *p = res;
    return rv;
}

unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *p)
{
    return _parse_integer_limit(s, base, p, INT_MAX);
}

static int _kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
    unsigned long long r;
    unsigned int rv;

    s = _parse_integer_fixup_radix(s, &base);
    rv = _parse_integer(s, base, &r);
    // Comes before the count is used, since the flag bit would throw off the pointer step below.
    if (rv & KSTRTOX_OVERFLOW)
        return -ERANGE;
    if (rv == 0)
        return -EINVAL;
    s += rv;
    // One final newline is tolerated, as in text written by echo; whatever else follows the digits
    // makes the string invalid.
    if (*s == '\n')
        s++;
    if (*s)
        return -EINVAL;
    *res = r;
    return 0;
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
    // The plus sign is taken here and not in _kstrtoull, which kstrtoll calls directly after a
    // minus, so "-+5" is refused.
    if (s[0] == '+')
        s++;
    return _kstrtoull(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
    unsigned long long tmp;
    int rv;

    if (s[0] == '-') {
        rv = _kstrtoull(s + 1, base, &tmp);
        if (rv < 0)
            return rv;
        // Accepts magnitudes up to 2^63: negating 2^63 gives the most negative value, which is not
        // above 0, whereas 2^63 + 1 turns into the positive 2^63 - 1 and is out of range.
        if ((long long)-tmp > 0)
            return -ERANGE;
        *res = -tmp;
    } else {
        rv = kstrtoull(s, base, &tmp);
        if (rv < 0)
            return rv;
        if ((long long)tmp < 0)
            return -ERANGE;
        *res = tmp;
    }
    return 0;
}

// Stores without a range check, which relies on unsigned long being as wide as unsigned long long.
int _kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
    unsigned long long tmp;
    int rv = kstrtoull(s, base, &tmp);
    if (rv < 0)
        return rv;
    *res = tmp;
    return 0;
}

int _kstrtol(const char *s, unsigned int base, long *res)
{
    long long tmp;
    int rv = kstrtoll(s, base, &tmp);
    if (rv < 0)
        return rv;
    *res = tmp;
    return 0;
}

// The value must survive a round trip through the narrow type: "300" as u8 becomes 44, differs and
// gives -ERANGE.
#define KSTRTO_UNSIGNED(name, type)                                      \
    int name(const char *s, unsigned int base, type *res)               \
    {                                                                    \
        unsigned long long tmp;                                          \
        int rv = kstrtoull(s, base, &tmp);                               \
        if (rv < 0)                                                      \
            return rv;                                                   \
        if (tmp != (type)tmp)                                            \
            return -ERANGE;                                              \
        *res = (type)tmp;                                                \
        return 0;                                                        \
    }
// Same round trip on a signed value: for s8, "-128" survives while "200" turns into -56 and is
// refused.
#define KSTRTO_SIGNED(name, type)                                        \
    int name(const char *s, unsigned int base, type *res)               \
    {                                                                    \
        long long tmp;                                                   \
        int rv = kstrtoll(s, base, &tmp);                                \
        if (rv < 0)                                                      \
            return rv;                                                   \
        if (tmp != (type)tmp)                                            \
            return -ERANGE;                                              \
        *res = (type)tmp;                                                \
        return 0;                                                        \
    }
KSTRTO_UNSIGNED(kstrtouint, unsigned int)
KSTRTO_SIGNED(kstrtoint, int)
KSTRTO_UNSIGNED(kstrtou16, u16)
KSTRTO_SIGNED(kstrtos16, s16)
KSTRTO_UNSIGNED(kstrtou8, u8)
KSTRTO_SIGNED(kstrtos8, s8)

int kstrtobool(const char *s, bool *res)
{
    if (!s)
        return -EINVAL;
    // Only the first character counts, so "yes" and "y" are alike; an 'o' needs the second one to
    // tell "on" from "off".
    switch (s[0]) {
    case 'y': case 'Y': case 't': case 'T': case '1':
        *res = true;
        return 0;
    case 'n': case 'N': case 'f': case 'F': case '0':
        *res = false;
        return 0;
    case 'o': case 'O':
        switch (s[1]) {
        case 'n': case 'N':
            *res = true;
            return 0;
        case 'f': case 'F':
            *res = false;
            return 0;
        default:
            break;
        }
        break;
    default:
        break;
    }
    return -EINVAL;
}

// Room for a sign, every binary digit of the type and a newline; the local
// buffer has one more byte for the terminator.
#define KSTRTO_FROM_USER(name, fn, type, limit)                                         \
    int name(const char __user *s, size_t count, unsigned int base, type *res)         \
    {                                                                                   \
        char buf[(limit) + 1];                                                          \
        count = min(count, sizeof(buf) - 1);                                            \
        if (copy_from_user(buf, s, count))                                              \
            return -EFAULT;                                                             \
        buf[count] = '\0';                                                              \
        return fn(buf, base, res);                                                      \
    }
// The limits are the type's bits plus two, such as 64 + 2 = 66. Longer input is cut to that length
// before it is parsed.
KSTRTO_FROM_USER(kstrtoull_from_user, kstrtoull, unsigned long long, 66)
KSTRTO_FROM_USER(kstrtoll_from_user, kstrtoll, long long, 66)
KSTRTO_FROM_USER(kstrtoul_from_user, kstrtoul, unsigned long, 66)
KSTRTO_FROM_USER(kstrtol_from_user, kstrtol, long, 66)
KSTRTO_FROM_USER(kstrtouint_from_user, kstrtouint, unsigned int, 34)
KSTRTO_FROM_USER(kstrtoint_from_user, kstrtoint, int, 34)
KSTRTO_FROM_USER(kstrtou16_from_user, kstrtou16, u16, 18)
KSTRTO_FROM_USER(kstrtos16_from_user, kstrtos16, s16, 18)
KSTRTO_FROM_USER(kstrtou8_from_user, kstrtou8, u8, 10)
KSTRTO_FROM_USER(kstrtos8_from_user, kstrtos8, s8, 10)

int kstrtobool_from_user(const char __user *s, size_t count, bool *res)
{
    // Three characters and a terminator are enough, as kstrtobool looks at no more than two.
    char buf[4];
    count = min(count, sizeof(buf) - 1);
    if (copy_from_user(buf, s, count))
        return -EFAULT;
    buf[count] = '\0';
    return kstrtobool(buf, res);
}

unsigned long long simple_strntoull(const char *startp, size_t max_chars, char **endp,
                                    unsigned int base)
{
    const char *cp = _parse_integer_fixup_radix(startp, &base);
    unsigned long long result = 0;
    size_t prefix_chars = cp - startp;

    // The prefix counts against max_chars: "0x1f" with a limit of 3 leaves one digit and gives 1,
    // and with a limit of 2 gives 0 with the end just after the prefix.
    if (prefix_chars < max_chars) {
        unsigned int rv = _parse_integer_limit(cp, base, &result, max_chars - prefix_chars);
        // overflow is ignored: the lenient family wraps
        cp += rv & ~KSTRTOX_OVERFLOW;
    } else {
        cp = startp + max_chars;
        result = 0;
    }
    if (endp)
        *endp = (char *)cp;
    return result;
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
    return simple_strntoull(cp, INT_MAX, endp, base);
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
    return simple_strtoull(cp, endp, base);
}

static long long simple_strntoll(const char *cp, size_t max_chars, char **endp, unsigned int base)
{
    // unsigned negation: the most negative value must not overflow
    if (*cp == '-' && max_chars > 0)
        return (long long)(0ULL - simple_strntoull(cp + 1, max_chars - 1, endp, base));
    return simple_strntoull(cp, max_chars, endp, base);
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
    return simple_strntoll(cp, INT_MAX, endp, base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
    if (*cp == '-')
        return (long)(0UL - simple_strtoul(cp + 1, endp, base));
    return simple_strtoul(cp, endp, base);
}

// On success *array belongs to the caller, who must kfree it; on failure it is not written.
int parse_int_array_user(const char __user *from, size_t count, int **array)
{
    int *ints, nints;
    char *buf;
    int ret = 0;

    buf = (char *)memdup_user_nul(from, count);
    if (IS_ERR(buf))
        return PTR_ERR(buf);

    // A size of 0 makes get_options only count. The second pass fills the array, whose element 0
    // holds the count, hence nints + 1: "1,2,3" becomes {3, 1, 2, 3}.
    get_options(buf, 0, &nints);
    if (!nints) {
        ret = -ENOENT;
        goto free_buf;
    }
    ints = (int *)kcalloc(nints + 1, sizeof(*ints), GFP_KERNEL);
    if (!ints) {
        ret = -ENOMEM;
        goto free_buf;
    }
    get_options(buf, nints + 1, ints);
    *array = ints;
free_buf:
    kfree(buf);
    return ret;
}
