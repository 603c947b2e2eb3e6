// Host stand-ins for d_path, mangle_path and seq_write (see host/seq_file.h).
// They go when the VFS and seq_file code is portable and built here.
#include <host/seq_file.h>
#include <ovrel/dcache.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/seq_file.h>

// Produces path names, their escaped form and raw output bytes for code that prints through
// seq_file. The path pointer is read as a NUL-terminated string and copied to the end of the
// buffer, so callers must use the returned pointer, not buf: "/tmp" in 16 bytes starts at offset
// 11.
char *d_path(const path *p, char *buf, int buflen)
{
    const char *name = (const char *)p;
    size_t len = strlen(name) + 1;

    if (buflen < 0 || len > (size_t)buflen)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    char *at = buf + buflen - len;
    memcpy(at, name, len);
    return at;
}

char *mangle_path(char *s, const char *p, const char *esc)
{
    while (s <= p) {
        char c = *p++;
        if (!c)
            return s;
        if (!strchr(esc, c)) {
            *s++ = c;
        } else if (s + 4 > p) {
            // The four escape bytes may only cover input already read; past p they would overwrite
            // unread characters, so the call gives up with null. A newline listed in esc becomes
            // \012.
            break;
        } else {
            *s++ = '\\';
            *s++ = (char)('0' + ((c & 0300) >> 6));
            *s++ = (char)('0' + ((c & 070) >> 3));
            *s++ = (char)('0' + (c & 07));
        }
    }
    return nullptr;
}

int seq_write(seq_file *m, const void *data, size_t len)
{
    host_seq_file *f = (host_seq_file *)m;

    // An oversized write appends nothing, not even the part that would fit.
    if (f->out.size() + len > f->limit)
        return -1;
    f->out.append((const char *)data, len);
    return 0;
}
