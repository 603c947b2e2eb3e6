/* FICLONE, FICLONERANGE and FIDEDUPERANGE on ramfs, which shares no
   blocks: what the checks answer before a file system is asked (EBADF,
   EXDEV, EISDIR, EINVAL, ENOMEM), and EOPNOTSUPP once they pass.
   0 = every check passed, N = check N failed. */
#include "uprog.h"

#define C_NR_ioctl 29
#define C_FICLONE 0x40049409L
#define C_FICLONERANGE 0x4020940dL
#define C_FIDEDUPERANGE 0xc0189436L
#define C_EBADF 9
#define C_ENOMEM 12
#define C_EXDEV 18
#define C_EISDIR 21
#define C_EOPNOTSUPP 95

struct c_clone_range {
    long src_fd;
    u64 src_offset, src_length, dest_offset;
};
/* The request number C_FICLONERANGE carries this size in bits 16 to 29: 0x20 is 32. */
_Static_assert(sizeof(struct c_clone_range) == 32, "clone range layout");

struct c_dedupe_info {
    long dest_fd;
    u64 dest_offset, bytes_deduped;
    int status;
    unsigned int reserved;
};
struct c_dedupe {
    u64 src_offset, src_length;
    unsigned short dest_count, reserved1;
    unsigned int reserved2;
    struct c_dedupe_info info[];
};
/* C_FIDEDUPERANGE encodes only the 24-byte header (0x18); the entries that follow are counted by
   dest_count. */
_Static_assert(sizeof(struct c_dedupe_info) == 32 && sizeof(struct c_dedupe) == 24, "dedupe layout");

static long c_ioctl(long fd, long cmd, long arg) { return usys3(C_NR_ioctl, fd, cmd, arg); }

int umain(long arg, u64 vdso)
{
    char page[4096];
    CHECK(1, fs_mkdir("/splice_c", 0755) == 0);
    CHECK(2, fs_mkdir("/splice_c/m", 0755) == 0);
    /* A second ramfs instance, so that x lies on another file system than a and b; the EXDEV
       checks depend on it. */
    CHECK(3, usys6(NR_mount, (long)"none", (long)"/splice_c/m", (long)"ramfs", 0, 0, 0) == 0);
    long a = fs_open("/splice_c/a", F_O_CREAT | F_O_RDWR, 0600);
    long b = fs_open("/splice_c/b", F_O_CREAT | F_O_RDWR, 0600);
    long x = fs_open("/splice_c/m/x", F_O_CREAT | F_O_RDWR, 0600);
    long ro = fs_open("/splice_c/a", F_O_RDONLY, 0);
    /* Further descriptors on a and b that differ only in access mode, so a refusal can come only
       from the mode. */
    long wo = fs_open("/splice_c/a", F_O_WRONLY, 0);
    long ap = fs_open("/splice_c/b", F_O_WRONLY | F_O_APPEND, 0);
    long dir = fs_open("/splice_c", F_O_RDONLY | F_O_DIRECTORY, 0);
    CHECK(4, a >= 0 && b >= 0 && x >= 0 && ro >= 0 && wo >= 0 && ap >= 0 && dir >= 0);
    for (int i = 0; i < 4096; i++)
        page[i] = (char)i;
    CHECK(5, fs_write(a, page, 4096) == 4096 && fs_write(b, page, 4096) == 4096);

    /* clones: each check in its order, then the missing method */
    CHECK(10, c_ioctl(b, C_FICLONE, -1) == -C_EBADF);
    CHECK(11, c_ioctl(x, C_FICLONE, a) == -C_EXDEV);
    CHECK(12, c_ioctl(b, C_FICLONE, dir) == -C_EISDIR);
    /* The source must be open for reading, and in the next check the destination must not be in
       append mode; both answer EBADF although the descriptors are valid. */
    CHECK(13, c_ioctl(b, C_FICLONE, wo) == -C_EBADF);
    CHECK(14, c_ioctl(ap, C_FICLONE, a) == -C_EBADF);
    CHECK(15, c_ioctl(b, C_FICLONE, a) == -C_EOPNOTSUPP);
    struct c_clone_range r = {a, 0, 0, 0};
    CHECK(16, c_ioctl(b, C_FICLONERANGE, (long)&r) == -C_EOPNOTSUPP);
    r.src_fd = x;
    CHECK(17, c_ioctl(b, C_FICLONERANGE, (long)&r) == -C_EXDEV);
    CHECK(18, c_ioctl(b, C_FICLONERANGE, 0) == -14 /* EFAULT */);

    /* deduplication: the record's limits, then the source's checks */
    struct c_dedupe *d = (struct c_dedupe *)usys6(NR_mmap, 0, 2 * 4096, 3, 0x22, -1, 0);
    CHECK(19, (long)d > 0);
    d->src_offset = 0;
    d->src_length = 4096;
    /* 128 entries make 24 + 128 * 32 = 4120 bytes, over one page; 127 make 4088 and fit. The
       mapping has two pages, so the larger record is still readable memory. */
    d->dest_count = 128;
    CHECK(20, c_ioctl(a, C_FIDEDUPERANGE, (long)d) == -C_ENOMEM);
    d->dest_count = 127;
    for (int i = 0; i < 127; i++) {
        d->info[i].dest_fd = b;
        /* A marker that differs from the zeros of a fresh mapping, so a status written back would
           show. */
        d->info[i].status = 77;
    }
    CHECK(21, c_ioctl(a, C_FIDEDUPERANGE, (long)d) == -C_EOPNOTSUPP);
    CHECK(22, d->info[0].status == 77); /* nothing copied back on failure */
    d->dest_count = 1;
    d->reserved1 = 1;
    CHECK(23, c_ioctl(a, C_FIDEDUPERANGE, (long)d) == -EINVAL);
    /* Cleared again, or the next two calls would stop at the reserved field and not reach the
       source's checks. */
    d->reserved1 = 0;
    /* An unreadable source gives EINVAL here, where the clone calls answer EBADF for the same
       descriptor. */
    CHECK(24, c_ioctl(wo, C_FIDEDUPERANGE, (long)d) == -EINVAL);
    CHECK(25, c_ioctl(dir, C_FIDEDUPERANGE, (long)d) == -C_EISDIR);

    fs_close(dir);
    fs_close(ap);
    fs_close(wo);
    fs_close(ro);
    /* x must be closed before the unmount below, since an open file keeps the mount busy; the
       mount must go before its directory m can be removed. */
    CHECK(90, fs_close(a) == 0 && fs_close(b) == 0 && fs_close(x) == 0);
    CHECK(91, fs_unlink("/splice_c/m/x", 0) == 0);
    CHECK(92, usys2(NR_umount2, "/splice_c/m", 0) == 0);
    CHECK(93, fs_unlink("/splice_c/a", 0) == 0 && fs_unlink("/splice_c/b", 0) == 0);
    CHECK(94, fs_unlink("/splice_c/m", F_AT_REMOVEDIR) == 0);
    CHECK(95, fs_unlink("/splice_c", F_AT_REMOVEDIR) == 0);
    return 0;
}
