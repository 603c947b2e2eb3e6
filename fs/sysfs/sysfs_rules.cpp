// Buffer rules of sysfs attribute files and the show-buffer formatters.
#include "sysfs_rules.h"
#include <ovrel/errno.h>
#include <ovrel/string.h>
#include <ovrel/sprintf.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>

ssize_t sysfs_show_count(ssize_t len, bool *bad)
{
    *bad = false;
    if (len >= (ssize_t)SYSFS_SHOW_SIZE) {
        *bad = true;
        return SYSFS_SHOW_SIZE - 1;
    }
    return len;
}

ssize_t sysfs_show_window(char *buf, ssize_t len, loff_t pos, size_t count)
{
    if (pos > 0) {
        if (len <= pos)
            return 0;
        len -= pos;
        memmove(buf, buf + pos, (size_t)len);
    }
    return (size_t)len < count ? len : (ssize_t)count;
}

int sysfs_bin_bound(loff_t size, loff_t pos, size_t *count, bool write)
{
    if (!write && !*count)
        return 0;
    if (size) {
        if (pos >= size)
            return write ? -EFBIG : 0;
        if ((loff_t)*count > size - pos)
            *count = (size_t)(size - pos);
    }
    if (!*count)
        return 0;
    return 1;
}

// A show buffer is a whole page handed to show: anything else is a caller
// writing to some other buffer, which the limit below would not protect.
static bool sysfs_show_buf_ok(const char *buf)
{
    return buf && !((uintptr_t)buf & (SYSFS_SHOW_SIZE - 1));
}

int sysfs_emit(char *buf, const char *fmt, ...)
{
    if (WARN(!sysfs_show_buf_ok(buf), "invalid sysfs_emit: buf:%p\n", buf))
        return 0;
    va_list args;
    va_start(args, fmt);
    int len = vscnprintf(buf, SYSFS_SHOW_SIZE, fmt, args);
    va_end(args);
    return len;
}

int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
    if (WARN(!sysfs_show_buf_ok(buf) || at < 0 || at >= (int)SYSFS_SHOW_SIZE,
             "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
        return 0;
    va_list args;
    va_start(args, fmt);
    int len = vscnprintf(buf + at, SYSFS_SHOW_SIZE - at, fmt, args);
    va_end(args);
    return len;
}
