// The standard /proc/sys value handlers: text to and from integers, vectors
// of integers (plain, bounded, in jiffies), unsigned values, booleans,
// strings and large bitmaps, and the write-position policy they share.
//
// Each variable is read and written element by element with single loads and
// stores and no lock; a bounded write checks a temporary first, so readers
// never see a value outside the bounds.
#include <ovrel/sysctl.h>

#include <ovrel/bitmap.h>
#include <ovrel/compiler.h>
#include <ovrel/errno.h>
#include <ovrel/find.h>
#include <ovrel/gfp.h>
#include <ovrel/jiffies.h>
#include <ovrel/kstrtox.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>

// Turns the text of a read or write on a sysctl file into a rendering of, or a change to, the
// variable that a ctl_table entry points at. The exported handlers are thin: they choose a
// converter, pack any bounds from extra1 and extra2, and pass control to a shared loop for the
// data type. That loop walks the buffer with the small parse and print helpers, and on success
// *lenp tells how much of the buffer was used. Vector writes store element by element, so an error
// midway leaves earlier elements changed, while the bitmap handler parses into a private copy
// first.
int sysctl_writes_strict = SYSCTL_WRITES_STRICT;

// Handlers take their bounds by address, so a constant limit needs storage to point at. Code that
// points at an element depends on its position, so the order of the values matters.
const int sysctl_vals[] = {0, 1, 2, 3, 4, 100, 200, 1000, 3000, INT_MAX, 65535, -1};
// Kept apart from the int constants because the unsigned long handler dereferences its bounds as
// unsigned long; pointing it at an int would read the wrong width.
const unsigned long sysctl_long_vals[] = {0, 1, LONG_MAX};

// Characters that may follow a number of a numeric write.
static const char proc_wspace_sep[] = {' ', '\t', '\n'};

// The parse buffer of one number: 21 characters and the terminator.
#define SYSCTL_NUM_BUF 22

// This set is wider than proc_wspace_sep. A carriage return is skipped in front of a number but is
// not accepted right after one, so "5\r\n" is refused while "\r5\n" parses.
static bool sysctl_isspace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The size is tested before the character is read, because the buffer is bounded by its length and
// need not end in a zero byte. Pointer and remaining size must move together, as every later
// helper relies on both.
static void proc_skip_spaces(char **buf, size_t *size)
{
    while (*size && sysctl_isspace(**buf)) {
        (*buf)++;
        (*size)--;
    }
}

static void proc_skip_char(char **buf, size_t *size, char v)
{
    while (*size && **buf == v) {
        (*buf)++;
        (*size)--;
    }
}

// Parses one number (automatic base, optional minus sign) at *buf; the
// character after it, if any, must be one of `perm_tr`. Advances past the
// number only.
static int proc_get_long(char **buf, size_t *size, unsigned long *val, bool *neg, const char *perm_tr,
                         size_t perm_tr_len, char *tr)
{
    // Callers in the vector loops skip spaces and stop on an empty rest themselves; this still
    // catches a range such as "4-" in a bitmap, where nothing follows the dash.
    if (!*size)
        return -EINVAL;
    size_t len = *size;
    // At most 21 characters are copied, which leaves the last byte of tmp for the terminator that
    // the integer parser needs to stop at.
    if (len > SYSCTL_NUM_BUF - 1)
        len = SYSCTL_NUM_BUF - 1;
    char tmp[SYSCTL_NUM_BUF];
    memcpy(tmp, *buf, len);
    tmp[len] = 0;

    char *p = tmp;
    *neg = false;
    // A lone "-" is not taken as a sign, so it falls through to the digit test below and is
    // refused.
    if (*p == '-' && *size > 1) {
        *neg = true;
        p++;
    }
    // Checking for a digit here refuses a second sign or a plus, and guarantees that the radix
    // detection starts on a number.
    if (*p < '0' || *p > '9')
        return -EINVAL;
    unsigned int base = 0;
    // The prefix picks the base: "0x1f" is read as hexadecimal, "017" as octal and "17" as
    // decimal. The returned pointer is past a hexadecimal prefix, so the length below must be
    // measured from tmp, not from digits.
    const char *digits = _parse_integer_fixup_radix(p, &base);
    unsigned long long res;
    unsigned int rv = _parse_integer(digits, base, &res);
    // The return value carries the digit count with an overflow flag mixed in, so the flag has to
    // be tested before rv is used as an offset.
    if (rv & KSTRTOX_OVERFLOW)
        return -EINVAL;
    p = const_cast<char *>(digits) + rv;

    // Covers the sign and any prefix as well as the digits: for "-0x10 " it is 5, and the caller's
    // buffer moves on by exactly that much.
    len = (size_t)(p - tmp);
    // a number that fills the whole parse buffer may have been cut short
    if (len == SYSCTL_NUM_BUF - 1)
        return -EINVAL;
    // When len is less than *size, *p is a real input character and not the added terminator,
    // since len is at most 20 here. With "12a" the 'a' is not a permitted separator, so the whole
    // number is refused instead of being read as 12.
    if (len < *size && perm_tr_len && !memchr(perm_tr, *p, perm_tr_len))
        return -EINVAL;
    // tr is left untouched when the number ends the input, so a caller that looks at it must set
    // it beforehand.
    if (tr && len < *size)
        *tr = *p;
    *buf += len;
    *size -= len;
    *val = (unsigned long)res;
    return 0;
}

// Formats a number as far as it fits; the rest is silently cut.
static void proc_put_long(char **buf, size_t *size, unsigned long val, bool neg)
{
    // The longest 64-bit result is a minus sign and 20 digits, which with the terminator fills the
    // 22 bytes exactly.
    char tmp[SYSCTL_NUM_BUF];
    int n = snprintf(tmp, sizeof(tmp), "%s%lu", neg ? "-" : "", val);
    size_t len = n < 0 ? 0 : (size_t)n;
    if (len > *size)
        len = *size;
    memcpy(*buf, tmp, len);
    *size -= len;
    *buf += len;
}

static void proc_put_char(char **buf, size_t *size, char c)
{
    // With no room left the character is dropped, so callers can print separators without checking
    // the space first.
    if (*size) {
        **buf = c;
        (*buf)++;
        (*size)--;
    }
}

static void warn_sysctl_write(ctl_table *table)
{
    // Printed once in total, not once per entry, so the log names just the first process and
    // variable that got here.
    pr_warn_once("%s wrote to %s when file position was not 0!\n"
                 "This will not be supported in the future. To silence this\n"
                 "warning, set kernel.sysctl_writes_strict = -1\n",
                 current->comm, table->procname);
}

// True when a numeric write at a non-zero position is to be ignored.
static bool proc_first_pos_non_zero_ignore(loff_t *ppos, ctl_table *table)
{
    // Position 0 is the normal case and is accepted under each policy; the setting matters only
    // for later positions.
    if (!*ppos)
        return false;
    // The mode is itself a writable sysctl and can change during this call, so it is loaded once
    // for the decision.
    switch (READ_ONCE(sysctl_writes_strict)) {
    case SYSCTL_WRITES_STRICT:
        return true;
    case SYSCTL_WRITES_WARN:
        warn_sysctl_write(table);
        return false;
    default:
        return false;
    }
}

// ---- strings ----

static int _proc_do_string(char *data, int maxlen, int write, char *buffer, size_t *lenp, loff_t *ppos)
{
    // A maxlen of zero must be stopped here, as max - 1 below would otherwise wrap around to a
    // huge limit.
    if (!data || maxlen <= 0 || !*lenp) {
        *lenp = 0;
        return 0;
    }
    size_t max = (size_t)maxlen;
    size_t len;
    if (write) {
        // In strict mode the file position is an offset into the stored string, so consecutive
        // writes append. With "abc" stored, writing "de" at position 3 gives "abcde". In the other
        // modes each write starts over at the first byte.
        if (READ_ONCE(sysctl_writes_strict) == SYSCTL_WRITES_STRICT) {
            len = strnlen(data, max);
            if (len > max - 1)
                len = max - 1;
            // A write that would leave a gap after the current string changes nothing. *lenp keeps
            // its value, so the caller still sees the full length as written.
            if (*ppos > (loff_t)len)
                return 0;
            len = (size_t)*ppos;
        } else {
            len = 0;
        }
        *ppos += (loff_t)*lenp;
        char *p = buffer;
        // The limit max - 1 keeps one byte free for the terminator. Text beyond it is dropped,
        // although *ppos has already moved by the full length.
        while ((size_t)(p - buffer) < *lenp && len < max - 1) {
            char c = *(p++);
            // A newline ends the value, so the one that echo adds is not stored.
            if (c == 0 || c == '\n')
                break;
            data[len++] = c;
        }
        data[len] = 0;
    } else {
        len = strnlen(data, max);
        // A position equal to len is still let through, because the closing newline may be
        // pending. With "abc" and a 3-byte buffer, the first read returns the text, the second
        // returns just the newline and the third, at position 4, returns nothing.
        if (*ppos > (loff_t)len) {
            *lenp = 0;
            return 0;
        }
        data += *ppos;
        len -= (size_t)*ppos;
        if (len > *lenp)
            len = *lenp;
        if (len)
            memcpy(buffer, data, len);
        if (len < *lenp) {
            buffer[len] = '\n';
            len++;
        }
        *lenp = len;
        *ppos += (loff_t)len;
    }
    return 0;
}

int proc_dostring(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // The result is dropped because _proc_do_string applies the strict mode in its own way; the
    // call is made for the warning.
    if (write)
        (void)proc_first_pos_non_zero_ignore(ppos, table); // strings only warn here
    return _proc_do_string((char *)table->data, table->maxlen, write, (char *)buffer, lenp, ppos);
}

// ---- vectors of ints ----

typedef int (*dointvec_conv_t)(bool *negp, unsigned long *lvalp, int *valp, int write, void *data);

// Default converter between a sign plus magnitude and an int. The same function serves both
// directions: a write reads *negp and *lvalp, while a read fills them in.
static int do_proc_dointvec_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
    if (write) {
        if (*negp) {
            // The negative range is one larger, so 2147483648 with a minus sign is accepted as
            // INT_MIN. Negating as a long avoids overflow at that value.
            if (*lvalp > (unsigned long)INT_MAX + 1)
                return -EINVAL;
            WRITE_ONCE(*valp, (int)-(long)*lvalp);
        } else {
            if (*lvalp > (unsigned long)INT_MAX)
                return -EINVAL;
            WRITE_ONCE(*valp, (int)*lvalp);
        }
    } else {
        int val = READ_ONCE(*valp);
        if (val < 0) {
            *negp = true;
            *lvalp = -(unsigned long)(long)val;
        } else {
            *negp = false;
            *lvalp = (unsigned long)val;
        }
    }
    return 0;
}

// Shared loop for int-sized elements. conv does the unit change and range check for one element,
// and a nonzero return of any kind reaches the caller as -EINVAL. A null conv selects the plain
// int conversion.
static int __do_proc_dointvec(void *tbl_data, ctl_table *table, int write, void *buffer, size_t *lenp,
                              loff_t *ppos, dointvec_conv_t conv, void *data)
{
    // A read at a non-zero position reports end of file. The whole vector is therefore delivered
    // by the first read, and what did not fit its buffer is not continued.
    if (!tbl_data || !table->maxlen || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    int *i = (int *)tbl_data;
    int vleft = table->maxlen / (int)sizeof(*i);
    size_t left = *lenp;
    char *p = (char *)buffer;
    bool first = true;
    int err = 0;
    if (!conv)
        conv = do_proc_dointvec_conv;

    if (write) {
        // An ignored write jumps past the length update, so it reports success for all its bytes
        // and moves the position, but stores nothing.
        if (proc_first_pos_non_zero_ignore(ppos, table))
            goto out;
        if (left > SYSCTL_WRITE_MAX)
            left = SYSCTL_WRITE_MAX;
    }
    // Fewer numbers than elements leave the rest as they were: writing "1 2" over {5, 6, 7} gives
    // {1, 2, 7}. first stays true until one element has been fully handled.
    for (; left && vleft-- > 0; i++, first = false) {
        unsigned long lval;
        bool neg;
        if (write) {
            proc_skip_spaces(&p, &left);
            if (!left)
                break;
            err = proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
            if (err)
                break;
            if (conv(&neg, &lval, i, 1, data)) {
                err = -EINVAL;
                break;
            }
        } else {
            if (conv(&neg, &lval, i, 0, data)) {
                err = -EINVAL;
                break;
            }
            if (!first)
                proc_put_char(&p, &left, '\t');
            proc_put_long(&p, &left, lval, neg);
        }
    }
    if (!write && !first && left && !err)
        proc_put_char(&p, &left, '\n');
    // Trailing blanks count as used, but surplus numbers do not. Writing "1 2" to a single int
    // stores 1 and ends with one byte left, so *lenp becomes 2.
    if (write && !err && left)
        proc_skip_spaces(&p, &left);
    // A write that stored nothing is an error even when it held just blanks. This returns before
    // *lenp and *ppos are touched.
    if (write && first)
        return err ? err : -EINVAL;
    *lenp -= left;
out:
    *ppos += (loff_t)*lenp;
    return err;
}

static int do_proc_dointvec(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
                            dointvec_conv_t conv, void *data)
{
    return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, conv, data);
}

int proc_dointvec(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, nullptr, nullptr);
}

// Any nonzero number stores true and the sign is ignored. The int pointer is just how the shared
// loop passes the address; it must be cast back so that a single bool is accessed.
static int do_proc_dobool_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
    bool *b = (bool *)valp;
    if (write) {
        WRITE_ONCE(*b, *lvalp != 0);
    } else {
        *negp = false;
        *lvalp = READ_ONCE(*b) ? 1 : 0;
    }
    return 0;
}

int proc_dobool(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dobool_conv, nullptr);
}

// Bounds for one call, built on the handler's stack and passed through the loop's data pointer. A
// null pointer means that side is not limited, and both bounds are inclusive.
struct do_proc_dointvec_minmax_conv_param {
    int *min;
    int *max;
};

static int do_proc_dointvec_minmax_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
    do_proc_dointvec_minmax_conv_param *param = (do_proc_dointvec_minmax_conv_param *)data;
    if (!write)
        return do_proc_dointvec_conv(negp, lvalp, valp, 0, nullptr);
    int tmp;
    // Converting into tmp reuses the int range check and keeps the live variable untouched until
    // the bounds have passed too.
    int ret = do_proc_dointvec_conv(negp, lvalp, &tmp, 1, nullptr);
    if (ret)
        return ret;
    if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
        return -EINVAL;
    WRITE_ONCE(*valp, tmp);
    return 0;
}

int proc_dointvec_minmax(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // extra1 and extra2 are untyped, so a table entry using this handler must point them at ints
    // or leave them null.
    do_proc_dointvec_minmax_conv_param param = {(int *)table->extra1, (int *)table->extra2};
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_minmax_conv, &param);
}

// Real-time tasks are not told apart here; the entry behaves as a bounded int.
int proc_dointvec_minmax_warn_RT_change(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

// The text is in whole seconds and the variable in jiffies. Reading divides and drops the
// remainder, so a value of one and a half seconds set elsewhere shows as 1.
static int do_proc_dointvec_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
    if (write) {
        // Checking against INT_MAX / HZ first keeps the product within an int. With HZ at 250, for
        // example, 8589934 is the largest accepted number. The return of 1 becomes -EINVAL in the
        // loop.
        if (*lvalp > (unsigned long)(INT_MAX / HZ))
            return 1;
        long v = (long)(*lvalp * HZ);
        WRITE_ONCE(*valp, (int)(*negp ? -v : v));
    } else {
        int val = READ_ONCE(*valp);
        unsigned long lval;
        if (val < 0) {
            *negp = true;
            lval = -(unsigned long)(long)val;
        } else {
            *negp = false;
            lval = (unsigned long)val;
        }
        *lvalp = lval / HZ;
    }
    return 0;
}

// The text counts USER_HZ clock ticks and the variable holds jiffies. A read splits off the sign
// first, as the conversion works on an unsigned magnitude.
static int do_proc_dointvec_userhz_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write,
                                                void *data)
{
    if (write) {
        if (*lvalp > (unsigned long)LONG_MAX / HZ * USER_HZ)
            return 1;
        // below the bound the product cannot overflow
        long j = (long)(*lvalp * HZ / USER_HZ);
        WRITE_ONCE(*valp, (int)(*negp ? -j : j));
    } else {
        int val = READ_ONCE(*valp);
        unsigned long lval;
        if (val < 0) {
            *negp = true;
            lval = -(unsigned long)(long)val;
        } else {
            *negp = false;
            lval = (unsigned long)val;
        }
        *lvalp = (unsigned long)jiffies_to_clock_t(lval);
    }
    return 0;
}

// Milliseconds to jiffies, rounded up; false when the result does not fit an int.
static bool sysctl_ms_to_jiffies(bool neg, unsigned long v, int *out)
{
    // A negative number such as -5 wraps to 4294967291 here, which is above INT_MAX and so refused
    // by the next test.
    unsigned int ms = (unsigned int)(neg ? -v : v);
    if (ms > (unsigned int)INT_MAX)
        return false;
    unsigned long jif = msecs_to_jiffies(ms);
    if (jif > (unsigned long)INT_MAX)
        return false;
    *out = (int)jif;
    return true;
}

// Because writes round up, a value may read back larger than it was written. With HZ at 100,
// writing 1 stores one jiffy, which is shown as 10.
static int do_proc_dointvec_ms_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
    if (write) {
        int jif;
        if (!sysctl_ms_to_jiffies(*negp, *lvalp, &jif))
            return 1;
        WRITE_ONCE(*valp, jif);
    } else {
        int val = READ_ONCE(*valp);
        unsigned long lval;
        if (val < 0) {
            *negp = true;
            lval = -(unsigned long)(long)val;
        } else {
            *negp = false;
            lval = (unsigned long)val;
        }
        *lvalp = jiffies_to_msecs(lval);
    }
    return 0;
}

static int do_proc_dointvec_ms_jiffies_minmax_conv(bool *negp, unsigned long *lvalp, int *valp, int write,
                                                   void *data)
{
    do_proc_dointvec_minmax_conv_param *param = (do_proc_dointvec_minmax_conv_param *)data;
    if (!write)
        return do_proc_dointvec_ms_jiffies_conv(negp, lvalp, valp, 0, nullptr);
    int tmp;
    if (!sysctl_ms_to_jiffies(*negp, *lvalp, &tmp))
        return -EINVAL;
    // The comparison happens after the conversion, so *min and *max must be given in jiffies
    // although the user writes milliseconds.
    if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
        return -EINVAL;
    WRITE_ONCE(*valp, tmp);
    return 0;
}

int proc_dointvec_jiffies(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_jiffies_conv, nullptr);
}

int proc_dointvec_userhz_jiffies(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_userhz_jiffies_conv, nullptr);
}

int proc_dointvec_ms_jiffies(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_ms_jiffies_conv, nullptr);
}

int proc_dointvec_ms_jiffies_minmax(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    do_proc_dointvec_minmax_conv_param param = {(int *)table->extra1, (int *)table->extra2};
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_ms_jiffies_minmax_conv, &param);
}

// ---- one unsigned int ----

typedef int (*douintvec_conv_t)(unsigned long *lvalp, unsigned int *valp, int write, void *data);

static int do_proc_douintvec_conv(unsigned long *lvalp, unsigned int *valp, int write, void *data)
{
    if (write) {
        if (*lvalp > UINT_MAX)
            return -EINVAL;
        WRITE_ONCE(*valp, (unsigned int)*lvalp);
    } else {
        *lvalp = READ_ONCE(*valp);
    }
    return 0;
}

// Handles a write of one unsigned number. Unlike the int loop, it turns every failure into -EINVAL
// and leaves *lenp as it came in.
static int do_proc_douintvec_w(unsigned int *tbl_data, ctl_table *table, void *buffer, size_t *lenp,
                               loff_t *ppos, douintvec_conv_t conv, void *data)
{
    size_t left = *lenp;
    char *p = (char *)buffer;
    unsigned long lval;
    bool neg;
    if (proc_first_pos_non_zero_ignore(ppos, table)) {
        *ppos += (loff_t)*lenp;
        return 0;
    }
    if (left > SYSCTL_WRITE_MAX)
        left = SYSCTL_WRITE_MAX;
    proc_skip_spaces(&p, &left);
    if (!left)
        return -EINVAL;
    int err = proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
    // Any minus sign is refused, even in "-0", since conv has no way to receive a sign.
    if (err || neg)
        return -EINVAL;
    if (conv(&lval, tbl_data, 1, data))
        return -EINVAL;
    // the whole write counts as consumed; anything after the number is ignored
    return 0;
}

static int do_proc_douintvec_r(unsigned int *tbl_data, void *buffer, size_t *lenp, loff_t *ppos,
                               douintvec_conv_t conv, void *data)
{
    size_t left = *lenp;
    char *p = (char *)buffer;
    unsigned long lval;
    int err = 0;
    // If conv fails, left still equals *lenp, so the length returned is zero and the position
    // stays put.
    if (conv(&lval, tbl_data, 0, data)) {
        err = -EINVAL;
    } else {
        proc_put_long(&p, &left, lval, false);
        if (left)
            proc_put_char(&p, &left, '\n');
    }
    *lenp -= left;
    *ppos += (loff_t)*lenp;
    return err;
}

static int __do_proc_douintvec(void *tbl_data, ctl_table *table, int write, void *buffer, size_t *lenp,
                               loff_t *ppos, douintvec_conv_t conv, void *data)
{
    if (!tbl_data || !table->maxlen || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    // vectors of unsigned ints are not supported
    if (table->maxlen / (int)sizeof(unsigned int) != 1) {
        *lenp = 0;
        return -EINVAL;
    }
    if (!conv)
        conv = do_proc_douintvec_conv;
    if (write)
        return do_proc_douintvec_w((unsigned int *)tbl_data, table, buffer, lenp, ppos, conv, data);
    return do_proc_douintvec_r((unsigned int *)tbl_data, buffer, lenp, ppos, conv, data);
}

// Visible outside this file so that other code can supply its own conv. That function must handle
// both directions and check ranges itself; passing null selects the plain conversion.
int do_proc_douintvec(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
                      int (*conv)(unsigned long *lvalp, unsigned int *valp, int write, void *data), void *data)
{
    return __do_proc_douintvec(table->data, table, write, buffer, lenp, ppos, conv, data);
}

int proc_douintvec(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return do_proc_douintvec(table, write, buffer, lenp, ppos, do_proc_douintvec_conv, nullptr);
}

struct do_proc_douintvec_minmax_conv_param {
    unsigned int *min;
    unsigned int *max;
};

// Same scheme as the signed version: convert into tmp, compare, then store. The bounds are
// compared as unsigned ints, so a bound of -1 would act as the largest value.
static int do_proc_douintvec_minmax_conv(unsigned long *lvalp, unsigned int *valp, int write, void *data)
{
    do_proc_douintvec_minmax_conv_param *param = (do_proc_douintvec_minmax_conv_param *)data;
    if (!write)
        return do_proc_douintvec_conv(lvalp, valp, 0, nullptr);
    unsigned int tmp;
    int ret = do_proc_douintvec_conv(lvalp, &tmp, 1, nullptr);
    if (ret)
        return ret;
    if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
        return -EINVAL;
    WRITE_ONCE(*valp, tmp);
    return 0;
}

int proc_douintvec_minmax(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    do_proc_douintvec_minmax_conv_param param = {(unsigned int *)table->extra1, (unsigned int *)table->extra2};
    return do_proc_douintvec(table, write, buffer, lenp, ppos, do_proc_douintvec_minmax_conv, &param);
}

// Runs the unsigned int path on a widened copy of the byte. The bounds in extra1 and extra2 must
// point to unsigned ints, not bytes, and a bound above 255 makes reads and writes fail.
int proc_dou8vec_minmax(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    unsigned int min = 0, max = 255U;
    u8 *data = (u8 *)table->data;
    if (table->maxlen != (int)sizeof(u8))
        return -EINVAL;
    if (table->extra1) {
        min = *(unsigned int *)table->extra1;
        if (min > 255U)
            return -EINVAL;
    }
    if (table->extra2) {
        max = *(unsigned int *)table->extra2;
        if (max > 255U)
            return -EINVAL;
    }
    do_proc_douintvec_minmax_conv_param param = {&min, &max};
    // Preloading the current value matters for writes as well: if the policy ignores the write,
    // val is unchanged and the store at the end puts the same byte back.
    unsigned int val = READ_ONCE(*data);
    ctl_table tmp = *table;
    tmp.maxlen = sizeof(val);
    tmp.data = &val;
    int res = do_proc_douintvec(&tmp, write, buffer, lenp, ppos, do_proc_douintvec_minmax_conv, &param);
    if (res)
        return res;
    // The narrowing loses nothing, because max is at most 255 and the converter has already
    // rejected anything larger.
    if (write)
        WRITE_ONCE(*data, (u8)val);
    return 0;
}

// ---- vectors of unsigned longs ----

static int __do_proc_doulongvec_minmax(void *data, ctl_table *table, int write, void *buffer, size_t *lenp,
                                       loff_t *ppos, unsigned long convmul, unsigned long convdiv)
{
    if (!data || !table->maxlen || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    unsigned long *i = (unsigned long *)data;
    const unsigned long *min = (const unsigned long *)table->extra1;
    const unsigned long *max = (const unsigned long *)table->extra2;
    int vleft = table->maxlen / (int)sizeof(unsigned long);
    size_t left = *lenp;
    char *p = (char *)buffer;
    bool first = true;
    int err = 0;

    if (write) {
        if (proc_first_pos_non_zero_ignore(ppos, table))
            goto out;
        if (left > SYSCTL_WRITE_MAX)
            left = SYSCTL_WRITE_MAX;
    }
    for (; left && vleft-- > 0; i++, first = false) {
        unsigned long val;
        if (write) {
            bool neg;
            proc_skip_spaces(&p, &left);
            if (!left)
                break;
            err = proc_get_long(&p, &left, &val, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
            // neg alone comes with err still 0, so the error code has to be set explicitly before
            // leaving the loop.
            if (err || neg) {
                err = -EINVAL;
                break;
            }
            // Converts to the stored unit and rounds down. With HZ at 100 in the millisecond
            // handler, 1500 is stored as 150 jiffies, while 5 is stored as 0. The bounds are
            // compared after this step, so they are in the stored unit.
            val = convmul * val / convdiv;
            if ((min && val < *min) || (max && val > *max)) {
                err = -EINVAL;
                break;
            }
            WRITE_ONCE(*i, val);
        } else {
            val = convdiv * READ_ONCE(*i) / convmul;
            if (!first)
                proc_put_char(&p, &left, '\t');
            proc_put_long(&p, &left, val, false);
        }
    }
    if (!write && !first && left && !err)
        proc_put_char(&p, &left, '\n');
    if (write && !err)
        proc_skip_spaces(&p, &left);
    if (write && first)
        return err ? err : -EINVAL;
    *lenp -= left;
out:
    *ppos += (loff_t)*lenp;
    return err;
}

int proc_doulongvec_minmax(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // A ratio of 1 to 1 leaves the numbers as they are, so this is the plain handler.
    return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, 1l, 1l);
}

int proc_doulongvec_ms_jiffies_minmax(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, HZ, 1000l);
}

// ---- large bitmaps ----

// The text is a list of bit numbers and ranges ("1-3,5"). `data` points to
// the bitmap pointer and `maxlen` is the number of bits. A write at position
// 0 replaces the bitmap; a later piece of the same write is OR-ed into it.
int proc_do_large_bitmap(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int err = 0;
    size_t left = *lenp;
    unsigned long bitmap_len = (unsigned long)table->maxlen;
    // The entry holds the address of the bitmap pointer, so the bitmap can be allocated after the
    // table is defined; until then the pointer is null and the file reads as empty.
    unsigned long *bitmap = table->data ? *(unsigned long **)table->data : nullptr;
    unsigned long *tmp_bitmap = nullptr;
    // The first number may be followed by a dash and the second may not, so "1-3-5" is refused.
    static const char tr_a[] = {'-', ',', '\n'};
    static const char tr_b[] = {',', '\n', 0};
    char *p = (char *)buffer;

    if (!bitmap || table->maxlen <= 0 || !left || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    if (write) {
        size_t skipped = 0;
        if (left > SYSCTL_WRITE_MAX) {
            left = SYSCTL_WRITE_MAX;
            skipped = *lenp - left;
        }
        // Text is parsed into this zeroed copy, so a mistake late in the list leaves the live
        // bitmap as it was.
        tmp_bitmap = bitmap_zalloc((unsigned int)bitmap_len, GFP_KERNEL);
        if (!tmp_bitmap)
            return -ENOMEM;
        proc_skip_char(&p, &left, '\n');
        while (!err && left) {
            unsigned long val_a, val_b;
            bool neg;
            char c = 0;
            // Remembers where the current item starts. If the item is cut off, left is put back to
            // this value so that the whole item, including the first half of a range, counts as
            // unread.
            size_t saved_left = left;
            err = proc_get_long(&p, &left, &val_a, &neg, tr_a, sizeof(tr_a), &c);
            // a number cut by the end of this piece is parsed with the next one
            if (left <= 1 && skipped) {
                left = saved_left;
                break;
            }
            if (err)
                break;
            if (val_a >= bitmap_len || neg) {
                err = -EINVAL;
                break;
            }
            val_b = val_a;
            if (left) {
                p++;
                left--;
            }
            if (c == '-') {
                c = 0;
                err = proc_get_long(&p, &left, &val_b, &neg, tr_b, sizeof(tr_b), &c);
                if (!left && skipped) {
                    left = saved_left;
                    // A piece that ends right after the dash makes proc_get_long fail on empty
                    // input. That is no user error while more text follows, so the code is
                    // cleared.
                    err = 0;
                    break;
                }
                if (err)
                    break;
                if (val_b >= bitmap_len || neg || val_a > val_b) {
                    err = -EINVAL;
                    break;
                }
                if (left) {
                    p++;
                    left--;
                }
            }
            // Both ends of a range are included, hence the plus one: "3-5" sets three bits, and a
            // single number has val_b equal to val_a and sets one.
            bitmap_set(tmp_bitmap, (unsigned int)val_a, (unsigned int)(val_b - val_a + 1));
            proc_skip_char(&p, &left, '\n');
        }
        // Bytes beyond the size limit count as left over, so *lenp reports a short write and the
        // caller can send the rest at the new position.
        left += skipped;
    } else {
        unsigned long bit_a, bit_b = 0;
        bool first = true;
        while (left) {
            bit_a = find_next_bit(bitmap, bitmap_len, bit_b);
            if (bit_a >= bitmap_len)
                break;
            // Finds the end of the run of set bits. With bits 1, 2, 3 and 5 set, the first zero
            // after 1 is at 4, so the run is "1-3"; the next search starts at 4 and yields "5". A
            // run up to the last bit ends at bitmap_len - 1.
            bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;
            if (!first)
                proc_put_char(&p, &left, ',');
            proc_put_long(&p, &left, bit_a, false);
            if (bit_a != bit_b) {
                proc_put_char(&p, &left, '-');
                proc_put_long(&p, &left, bit_b, false);
            }
            first = false;
            bit_b++;
        }
        proc_put_char(&p, &left, '\n');
    }
    if (!err) {
        if (write) {
            // An empty list at position 0, such as a single newline, copies the zeroed bitmap and
            // so clears every bit.
            if (*ppos)
                bitmap_or(bitmap, bitmap, tmp_bitmap, (unsigned int)bitmap_len);
            else
                bitmap_copy(bitmap, tmp_bitmap, (unsigned int)bitmap_len);
        }
        *lenp -= left;
        *ppos += (loff_t)*lenp;
    }
    bitmap_free(tmp_bitmap);
    return err;
}
