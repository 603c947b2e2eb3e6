// Position-aware copies between buffers and user memory, and the one-number
// control file on its state record.
#include <ovrel/simple_attr.h>
#include <ovrel/uaccess.h>
#include <ovrel/string.h>
#include <ovrel/sprintf.h>
#include <ovrel/kstrtox.h>
#include <ovrel/errno.h>

// Serves reads and writes at a file position from a bounded kernel buffer, and builds the
// one-number file on top. The copy helpers share one pattern: refuse a negative position, return 0
// at or past the end, cut the count to what is left, then advance *ppos by the bytes really
// copied. The state functions hold the record's mutex over both the callback and the text buffers,
// so concurrent calls on one record take turns.
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from,
                                size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if ((size_t)pos >= available || !count)
        return 0;
    // With available 10 and a position of 7, a request for 8 is cut to 3. The position is below
    // available here, so the subtraction cannot wrap.
    if (count > available - (size_t)pos)
        count = available - (size_t)pos;
    // The return value is the number of bytes not copied. If 1 of 3 is left over, the call returns
    // 2 and the position moves by 2; only a copy that moved nothing is an error.
    size_t ret = copy_to_user(to, (const char *)from + pos, count);
    if (ret == count)
        return -EFAULT;
    count -= ret;
    *ppos = pos + (loff_t)count;
    return (ssize_t)count;
}

ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void __user *from,
                               size_t count)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if ((size_t)pos >= available || !count)
        return 0;
    if (count > available - (size_t)pos)
        count = available - (size_t)pos;
    // copy_from_user zero-fills the tail it could not copy
    size_t res = copy_from_user((char *)to + pos, from, count);
    if (res == count)
        return -EFAULT;
    count -= res;
    *ppos = pos + (loff_t)count;
    return (ssize_t)count;
}

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
                                size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if ((size_t)pos >= available)
        return 0;
    if (count > available - (size_t)pos)
        count = available - (size_t)pos;
    // Both sides are kernel memory, so there is no partial copy to account for. A count of 0 needs
    // no test of its own: it copies nothing and returns 0.
    memcpy(to, (const char *)from + pos, count);
    *ppos = pos + (loff_t)count;
    return (ssize_t)count;
}

void simple_attr_state_init(struct simple_attr_state *attr, int (*get)(void *, u64 *),
                            int (*set)(void *, u64), const char *fmt, void *data)
{
    memset(attr, 0, sizeof(*attr));
    attr->get = get;
    attr->set = set;
    attr->data = data;
    attr->fmt = fmt;
    mutex_init(&attr->mutex);
}

ssize_t simple_attr_state_read(struct simple_attr_state *attr, char __user *buf, size_t len,
                               loff_t *ppos)
{
    if (!attr->get)
        return -EACCES;
    if (mutex_lock_interruptible(&attr->mutex))
        return -EINTR;
    ssize_t ret;
    size_t size;
    // Calling get again in mid-text could splice two different values together for a reader using
    // small chunks. At position 0 the value is always fetched afresh.
    if (*ppos && attr->get_buf[0]) {
        // a continued read goes on with the text of the first
        size = strlen(attr->get_buf);
    } else {
        u64 val;
        ret = attr->get(attr->data, &val);
        if (ret)
            goto out;
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
        // scnprintf returns the length really stored, without the terminator, so size never passes
        // the buffer. With the format "%llu\n" and the value 123, size is 4; the next read, at
        // position 4, returns 0 and ends the file.
        size = (size_t)scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, (unsigned long long)val);
#pragma clang diagnostic pop
    }
    ret = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
out:
    mutex_unlock(&attr->mutex);
    return ret;
}

ssize_t simple_attr_state_write(struct simple_attr_state *attr, const char __user *buf, size_t len,
                                loff_t *ppos, bool is_signed)
{
    if (!attr->set)
        return -EACCES;
    if (mutex_lock_interruptible(&attr->mutex))
        return -EINTR;
    ssize_t ret = -EFAULT;
    // One byte is held back for the terminator that the number parsers need. Longer input is cut
    // to fit, and only the part that was kept is parsed.
    size_t size = len < sizeof(attr->set_buf) - 1 ? len : sizeof(attr->set_buf) - 1;
    if (copy_from_user(attr->set_buf, buf, size))
        goto out;
    attr->set_buf[size] = '\0';
    u64 val;
    // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8. A signed "-1" reaches
    // set as a u64 with all bits on, while the unsigned parser rejects the minus sign.
    if (is_signed)
        ret = kstrtoll(attr->set_buf, 0, (long long *)&val);
    else
        ret = kstrtoull(attr->set_buf, 0, (unsigned long long *)&val);
    if (ret)
        goto out;
    ret = attr->set(attr->data, val);
    if (ret == 0)
        ret = (ssize_t)len; // the whole input counts as taken
out:
    mutex_unlock(&attr->mutex);
    return ret;
}
