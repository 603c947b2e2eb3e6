// Looks up a regular file by name prefix in a newc cpio archive in memory.
#include <ovrel/earlycpio.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>

enum cpio_fields {
    C_MAGIC,
    C_INO,
    C_MODE,
    C_UID,
    C_GID,
    C_NLINK,
    C_MTIME,
    C_FILESIZE,
    C_MAJ,
    C_MIN,
    C_RMAJ,
    C_RMIN,
    C_NAMESIZE,
    C_CHKSUM,
    C_NFIELDS
};

// Walks the archive at data; answers the first regular file whose name
// starts with path (data null when there is none). nextoff receives the
// offset of the member after it.
struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff)
{
    const size_t cpio_header_len = 8 * C_NFIELDS - 2;
    struct cpio_data cd = {nullptr, 0, ""};
    const char *p, *dptr, *nptr;
    unsigned int ch[C_NFIELDS], *chp, v;
    unsigned char c, x;
    size_t mypathsize = strlen(path);
    int i, j;

    p = (const char *)data;

    while (len > cpio_header_len) {
        if (!*p) {
            // All cpio headers need to be 4-byte aligned
            p += 4;
            len -= min<size_t>(4, len);
            continue;
        }

        j = 6; // The magic field is only 6 characters
        chp = ch;
        for (i = C_NFIELDS; i; i--) {
            v = 0;
            while (j--) {
                v <<= 4;
                c = *p++;

                x = c - '0';
                if (x < 10) {
                    v += x;
                    continue;
                }

                x = (c | 0x20) - 'a';
                if (x < 6) {
                    v += x + 10;
                    continue;
                }

                goto quit; // Invalid hexadecimal
            }
            *chp++ = v;
            j = 8; // All other fields are 8 characters
        }

        if ((ch[C_MAGIC] - 0x070701) > 1)
            goto quit; // Invalid magic

        len -= cpio_header_len;

        dptr = (const char *)ALIGN((uintptr_t)p + ch[C_NAMESIZE], 4);
        nptr = (const char *)ALIGN((uintptr_t)dptr + ch[C_FILESIZE], 4);

        if (nptr > p + len || dptr < p || nptr < dptr)
            goto quit; // Buffer overrun

        if ((ch[C_MODE] & 0170000) == 0100000 && ch[C_NAMESIZE] >= mypathsize &&
            !memcmp(p, path, mypathsize)) {

            if (nextoff)
                *nextoff = (long)nptr - (long)data;

            // the rest of the name, read only inside its field
            size_t rest = ch[C_NAMESIZE] - mypathsize;
            if (rest > MAX_CPIO_FILE_NAME) {
                pr_warn("File %.*s exceeding MAX_CPIO_FILE_NAME [%d]\n", (int)ch[C_NAMESIZE], p,
                        MAX_CPIO_FILE_NAME);
            }
            size_t n = min<size_t>(rest, MAX_CPIO_FILE_NAME - 1);
            memcpy(cd.name, p + mypathsize, n);
            cd.name[n] = '\0';

            cd.data = (void *)dptr;
            cd.size = ch[C_FILESIZE];
            return cd; // Found it!
        }
        len -= (nptr - p);
        p = nptr;
    }

quit:
    return cd;
}
