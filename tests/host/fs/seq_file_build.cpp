// The sequential-file code compiled into this program, with the few path
// renderers it calls (the shared host library has one-line stand-ins of
// seq_write and mangle_path that this program must not pull in).
#include "../../../fs/seq_file.cpp"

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
char *__d_path(const path *p, const path *root, char *buf, int buflen) { return d_path(p, buf, buflen); }
char *dentry_path(const dentry *d, char *buf, int buflen) { return d_path((const path *)d, buf, buflen); }

void init_sync_kiocb(kiocb *iocb, struct file *filp)
{
    *iocb = kiocb{};
    iocb->ki_filp = filp;
}
