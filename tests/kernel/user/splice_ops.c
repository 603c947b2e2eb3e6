/* splice, tee and vmsplice from user space: file to pipe to file with
   offsets, a short file's end, pipe to pipe (part of a buffer and whole
   buffers), tee leaving its input alone, vmsplice of user pages into a
   default pipe (16 slots) and out of a pipe, sendfile into a pipe, and the
   error answers (EINVAL, EBADF, ESPIPE, EAGAIN, EPIPE).
   0 = every check passed, N = check N failed. */
#include "uprog.h"

#define S_NR_fcntl 25
#define S_O_NONBLOCK 04000
#define S_EAGAIN 11
#define S_EPIPE 32
#define S_EBADF 9
#define S_ESPIPE 29
#define S_SIGPIPE 13
#define S_F_GETPIPE_SZ 1032
#define S_PAGE 4096L

struct s_sigaction {
    void *handler;
    u64 flags;
    void *restorer;
    u64 mask;
};

static long s_splice(long fin, long *oin, long fout, long *oout, long len, long flags)
{
    return usys6(NR_splice, fin, (long)oin, fout, (long)oout, len, flags);
}

static void s_fill(char *p, long n, long seed)
{
    for (long i = 0; i < n; i++)
        p[i] = (char)('a' + (i * 7 + seed) % 26);
}

/* Reads exactly n bytes (a pipe may hand them over in pieces). */
static long s_read_all(long fd, char *buf, long n)
{
    long got = 0;
    while (got < n) {
        long r = fs_read(fd, buf + got, (unsigned long)(n - got));
        if (r <= 0)
            return r < 0 ? r : got;
        got += r;
    }
    return got;
}

int umain(long arg, u64 vdso)
{
    int p[2], q[2];
    char *src = (char *)usys6(NR_mmap, 0, 40 * S_PAGE, 3, 0x22, -1, 0);
    char *dst = src + 20 * S_PAGE;
    CHECK(1, (long)src > 0);
    s_fill(src, 20 * S_PAGE, 3);

    CHECK(2, fs_mkdir("/splice_t", 0755) == 0);
    long a = fs_open("/splice_t/a", F_O_CREAT | F_O_RDWR, 0600);
    long b = fs_open("/splice_t/b", F_O_CREAT | F_O_RDWR, 0600);
    CHECK(3, a >= 0 && b >= 0);
    CHECK(4, fs_write(a, src, 10000) == 10000);
    CHECK(5, fs_lseek(a, 0, F_SEEK_SET) == 0);
    CHECK(6, usys2(NR_pipe2, p, 0) == 0 && usys2(NR_pipe2, q, 0) == 0);

    /* file -> pipe -> file, positioned on both files */
    long oin = 100, oout = 10;
    CHECK(10, s_splice(a, &oin, p[1], 0, 5000, 0) == 5000);
    CHECK(11, oin == 5100 && fs_lseek(a, 0, F_SEEK_CUR) == 0);
    CHECK(12, s_splice(p[0], 0, b, &oout, 5000, 0) == 5000);
    CHECK(13, oout == 5010 && fs_lseek(b, 0, F_SEEK_CUR) == 0);
    CHECK(14, usys4(NR_pread64, b, dst, 5000, 10) == 5000 && fs_memeq(dst, src + 100, 5000));
    /* without offsets the file positions move */
    CHECK(15, s_splice(a, 0, p[1], 0, 300, 0) == 300 && fs_lseek(a, 0, F_SEEK_CUR) == 300);
    CHECK(16, s_splice(p[0], 0, b, 0, 300, 0) == 300 && fs_lseek(b, 0, F_SEEK_CUR) == 300);
    CHECK(17, usys4(NR_pread64, b, dst, 300, 0) == 300 && fs_memeq(dst, src, 300));
    /* a short file: the bytes up to its end, then 0 */
    oin = 9990;
    CHECK(18, s_splice(a, &oin, p[1], 0, 100, 0) == 10 && oin == 10000);
    CHECK(19, s_splice(a, &oin, p[1], 0, 100, 0) == 0);
    CHECK(20, s_read_all(p[0], dst, 10) == 10 && fs_memeq(dst, src + 9990, 10));

    /* pipe -> pipe: part of a buffer, then the rest whole */
    CHECK(30, fs_write(p[1], "abcdef", 6) == 6);
    CHECK(31, s_splice(p[0], 0, q[1], 0, 2, 0) == 2);
    CHECK(32, s_splice(p[0], 0, q[1], 0, 100, 0) == 4);
    CHECK(33, s_read_all(q[0], dst, 6) == 6 && fs_memeq(dst, "abcdef", 6));

    /* tee: len bytes duplicated, the input still holds everything */
    CHECK(40, fs_write(p[1], "hello world", 11) == 11);
    CHECK(41, usys4(NR_tee, p[0], q[1], 5, 0) == 5);
    CHECK(42, s_read_all(q[0], dst, 5) == 5 && fs_memeq(dst, "hello", 5));
    CHECK(43, s_read_all(p[0], dst, 11) == 11 && fs_memeq(dst, "hello world", 11));
    CHECK(44, usys4(NR_tee, p[0], p[1], 5, 0) == -EINVAL);
    CHECK(45, usys4(NR_tee, p[0], q[1], 5, 0x10) == -EINVAL);
    CHECK(46, usys4(NR_tee, -1, q[1], 0, 0) == 0);
    CHECK(47, usys4(NR_tee, a, q[1], 5, 0) == -EINVAL);

    /* vmsplice of 20 pages into a default pipe: 16 slots, 16 pages */
    CHECK(50, usys3(S_NR_fcntl, p[1], S_F_GETPIPE_SZ, 0) == 16 * S_PAGE);
    struct fs_iovec iov = {src, 20 * S_PAGE};
    CHECK(51, usys4(NR_vmsplice, p[1], &iov, 1, 0) == 16 * S_PAGE);
    long got = s_read_all(p[0], dst, 16 * S_PAGE);
    CHECK(52, got == 16 * S_PAGE);
    for (long i = 0; i < 16; i++)
        CHECK(100 + i, fs_memeq(dst + i * S_PAGE, src + i * S_PAGE, S_PAGE));
    /* an unaligned start spans one page more than its length suggests */
    iov.base = src + 100;
    iov.len = S_PAGE;
    CHECK(53, usys4(NR_vmsplice, p[1], &iov, 1, 8 /* GIFT */) == S_PAGE);
    CHECK(54, s_read_all(p[0], dst, S_PAGE) == S_PAGE && fs_memeq(dst, src + 100, S_PAGE));
    /* out of a pipe into user memory through the read end */
    CHECK(55, fs_write(p[1], "xyz", 3) == 3);
    iov.base = dst;
    iov.len = 3;
    CHECK(56, usys4(NR_vmsplice, p[0], &iov, 1, 0) == 3 && fs_memeq(dst, "xyz", 3));
    CHECK(57, usys4(NR_vmsplice, b, &iov, 1, 0) == -S_EBADF);
    CHECK(58, usys4(NR_vmsplice, p[1], &iov, 1, 0x10) == -EINVAL);
    iov.len = 0;
    CHECK(59, usys4(NR_vmsplice, p[1], &iov, 1, 0) == 0);

    /* sendfile straight into a pipe */
    long pos = 20;
    CHECK(60, usys4(NR_sendfile, p[1], a, &pos, 100) == 100 && pos == 120);
    CHECK(61, s_read_all(p[0], dst, 100) == 100 && fs_memeq(dst, src + 20, 100));

    /* the error table */
    CHECK(70, s_splice(-1, 0, -1, 0, 0, 0) == 0);
    CHECK(71, s_splice(a, 0, p[1], 0, 10, 0x10) == -EINVAL);
    CHECK(72, s_splice(-1, 0, p[1], 0, 10, 0) == -S_EBADF);
    CHECK(73, s_splice(a, 0, -1, 0, 10, 0) == -S_EBADF);
    oin = 0;
    CHECK(74, s_splice(p[0], &oin, b, 0, 10, 0) == -S_ESPIPE);
    CHECK(75, s_splice(a, 0, p[1], &oin, 10, 0) == -S_ESPIPE);
    oout = 0;
    CHECK(76, s_splice(a, &oin, b, &oout, 10, 0) == -EINVAL);
    CHECK(77, s_splice(p[0], 0, p[1], 0, 10, 0) == -EINVAL);
    long ap = fs_open("/splice_t/b", F_O_WRONLY | F_O_APPEND, 0);
    CHECK(78, ap >= 0);
    CHECK(79, fs_write(p[1], "q", 1) == 1);
    CHECK(80, s_splice(p[0], 0, ap, 0, 1, 0) == -EINVAL);
    CHECK(81, s_read_all(p[0], dst, 1) == 1);
    CHECK(82, s_splice(p[1], 0, b, 0, 10, 0) == -S_EBADF); /* write end is not readable */
    /* nothing to move with O_NONBLOCK on one pipe: EAGAIN without the flag */
    int n[2];
    CHECK(83, usys2(NR_pipe2, n, S_O_NONBLOCK) == 0);
    CHECK(84, s_splice(p[0], 0, n[1], 0, 10, 0) == -S_EAGAIN);
    CHECK(85, s_splice(n[0], 0, q[1], 0, 10, 0) == -S_EAGAIN);
    CHECK(86, s_splice(p[0], 0, q[1], 0, 10, 2 /* NONBLOCK */) == -S_EAGAIN);
    CHECK(87, s_splice(p[0], 0, b, 0, 10, 2) == -S_EAGAIN);
    /* no readers: EPIPE (SIGPIPE ignored) */
    struct s_sigaction ign = {(void *)1, 0, 0, 0};
    CHECK(88, usys4(NR_rt_sigaction, S_SIGPIPE, &ign, 0, 8) == 0);
    CHECK(89, fs_close(n[0]) == 0);
    CHECK(90, s_splice(a, 0, n[1], 0, 10, 0) == -S_EPIPE);
    CHECK(91, fs_write(p[1], "zz", 2) == 2);
    CHECK(92, s_splice(p[0], 0, n[1], 0, 10, 0) == -S_EPIPE);
    /* a pipe whose writers are gone gives 0 */
    CHECK(93, s_read_all(p[0], dst, 2) == 2);
    CHECK(94, fs_close(p[1]) == 0);
    CHECK(95, s_splice(p[0], 0, q[1], 0, 10, 0) == 0);
    CHECK(96, s_splice(p[0], 0, b, 0, 10, 0) == 0);

    fs_close(n[1]);
    fs_close(p[0]);
    fs_close(q[0]);
    fs_close(q[1]);
    fs_close(ap);
    CHECK(97, fs_close(a) == 0 && fs_close(b) == 0);
    CHECK(98, fs_unlink("/splice_t/a", 0) == 0 && fs_unlink("/splice_t/b", 0) == 0);
    CHECK(99, fs_unlink("/splice_t", F_AT_REMOVEDIR) == 0);
    return 0;
}
