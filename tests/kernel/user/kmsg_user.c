/* The kernel log from user space. With argument 0 (privileged): /dev/kmsg
   records with their sequence numbers, user messages with "<N>" prefixes
   coming back, escaping, short reads, seeks, poll and the per-open rate
   limit; syslog(2) read-all, read-and-clear, clear, size and the argument
   errors; then an unprivileged child is refused everything (the default
   restriction). With argument 1 (the test turned the restriction off): the
   unprivileged child may read all and ask the buffer size, nothing more. */
#include "uprog.h"

#define NR_syslog 116
#define NR_ppoll 73
#define KM_EPERM 1
#define KM_EFAULT 14
#define KM_EAGAIN 11
#define KM_EINVAL 22
#define KM_ESPIPE 29
#define KM_S_IFCHR 0020000
#define KM_O_NONBLOCK 04000

struct km_pollfd {
    int fd;
    short events, revents;
};
struct km_timespec {
    long sec, nsec;
};

static long km_syslog(long type, void *buf, long len) { return usys3(NR_syslog, type, buf, len); }

static unsigned long km_len(const char *s)
{
    unsigned long n = 0;
    while (s[n])
        n++;
    return n;
}

/* Whether `hay` (n bytes) contains the string `needle`. */
static int km_has(const char *hay, long n, const char *needle)
{
    long m = (long)km_len(needle);
    for (long i = 0; i + m <= n; i++) {
        long j = 0;
        while (j < m && hay[i + j] == needle[j])
            j++;
        if (j == m)
            return 1;
    }
    return 0;
}

static int km_prefix(const char *s, const char *p)
{
    while (*p)
        if (*s++ != *p++)
            return 0;
    return 1;
}

/* Fields of a /dev/kmsg line "prio,seq,usec,flag;text". */
struct km_rec {
    unsigned long prio, seq;
    const char *text;
};

static int km_parse(const char *line, struct km_rec *r)
{
    unsigned long v[3] = {0, 0, 0};
    const char *p = line;
    for (int f = 0; f < 3; f++) {
        if (*p < '0' || *p > '9')
            return 0;
        while (*p >= '0' && *p <= '9')
            v[f] = v[f] * 10 + (unsigned long)(*p++ - '0');
        if (*p++ != ',')
            return 0;
    }
    if ((p[0] != '-' && p[0] != 'c') || p[1] != ';')
        return 0;
    r->prio = v[0];
    r->seq = v[1];
    r->text = p + 2;
    return 1;
}

/* Reads records until one contains `mark`; 0 when none came. */
static long km_read_mark(long fd, char *buf, unsigned long size, const char *mark)
{
    for (;;) {
        long n = fs_read(fd, buf, size - 1);
        if (n == -KM_EAGAIN)
            return 0;
        if (n <= 0)
            return n;
        buf[n] = 0;
        if (km_has(buf, n, mark))
            return n;
    }
}

static char line[4096];
static char big[8192];

/* What an unprivileged process may do: everything refused with restrict
   set, read-all and the size with it clear. */
static int km_unprivileged(long relaxed)
{
    CHECK(100, usys3(NR_setresuid, 1000, 1000, 1000) == 0);
    if (relaxed) {
        CHECK(101, km_syslog(10, 0, 0) > 0);
        CHECK(102, km_syslog(3, big, sizeof(big)) > 0);
        long fd = fs_open("/kmsg_dev", F_O_RDONLY | KM_O_NONBLOCK, 0);
        CHECK(103, fd >= 0);
        CHECK(104, fs_read(fd, line, sizeof(line)) > 0);
        fs_close(fd);
    } else {
        CHECK(110, km_syslog(3, big, sizeof(big)) == -KM_EPERM);
        CHECK(111, km_syslog(10, 0, 0) == -KM_EPERM);
        CHECK(112, fs_open("/kmsg_dev", F_O_RDONLY, 0) == -KM_EPERM);
        CHECK(113, fs_open("/kmsg_dev", F_O_RDWR, 0) == -KM_EPERM);
    }
    /* never allowed without the capability */
    CHECK(120, km_syslog(5, 0, 0) == -KM_EPERM);
    CHECK(121, km_syslog(9, 0, 0) == -KM_EPERM);
    CHECK(122, km_syslog(8, 0, 3) == -KM_EPERM);
    CHECK(123, km_syslog(2, line, 10) == -KM_EPERM);
    /* writing needs no permission */
    long fd = fs_open("/kmsg_dev", F_O_WRONLY, 0);
    CHECK(124, fd >= 0);
    CHECK(125, fs_write(fd, "<14>kmsg_u note\n", 16) == 16);
    fs_close(fd);
    return 0;
}

static int km_run_unprivileged(long relaxed)
{
    long pid = ufork();
    if (pid == 0)
        uexit(km_unprivileged(relaxed));
    int status = -1;
    if (pid < 0 || uwait(pid, &status) != pid)
        return 1;
    return (status >> 8) & 0xff;
}

int umain(long arg, u64 vdso)
{
    struct km_rec r;
    long n;

    fs_unlink("/kmsg_dev", 0);
    CHECK(1, usys4(NR_mknodat, F_AT_FDCWD, "/kmsg_dev", KM_S_IFCHR | 0666, (1 << 8) | 11) == 0);
    CHECK(3, usys3(53 /* fchmodat */, F_AT_FDCWD, "/kmsg_dev", 0666) == 0); /* past the umask */
    if (arg == 1)
        return km_run_unprivileged(1);

    long fd = fs_open("/kmsg_dev", F_O_RDWR | KM_O_NONBLOCK, 0);
    CHECK(2, fd >= 0);

    /* seeks: only offset 0, whence set, data or end */
    CHECK(10, fs_lseek(fd, 1, F_SEEK_SET) == -KM_ESPIPE);
    CHECK(11, fs_lseek(fd, 0, F_SEEK_CUR) == -KM_EINVAL);
    CHECK(12, fs_lseek(fd, 0, F_SEEK_SET) == 0);
    n = fs_read(fd, line, sizeof(line)); /* the oldest record */
    CHECK(13, n > 0 && km_parse(line, &r));
    CHECK(14, fs_lseek(fd, 0, F_SEEK_END) == 0);

    /* user messages: prefix gives level and facility */
    static const char m1[] = "<14>kmsg_t one\n", m2[] = "<6>kmsg_t two\tx\\\n", m3[] = "<3x>kmsg_t three\n";
    CHECK(20, fs_write(fd, m1, sizeof(m1) - 1) == (long)sizeof(m1) - 1);
    CHECK(21, fs_write(fd, m2, sizeof(m2) - 1) == (long)sizeof(m2) - 1);
    CHECK(22, fs_write(fd, m3, sizeof(m3) - 1) == (long)sizeof(m3) - 1);
    CHECK(23, fs_write(fd, big, 993) == -KM_EINVAL);

    struct km_pollfd p = {(int)fd, 0x41, 0};
    struct km_timespec zero = {0, 0};
    CHECK(24, usys6(NR_ppoll, (long)&p, 1, (long)&zero, 0, 8, 0) == 1);
    CHECK(25, (p.revents & 0x41) == 0x41 && !(p.revents & 0x8));

    n = km_read_mark(fd, line, sizeof(line), "kmsg_t one");
    CHECK(30, n > 0 && km_parse(line, &r));
    CHECK(31, r.prio == 14 && km_prefix(r.text, "kmsg_t one\n") && line[n - 1] == '\n');
    unsigned long seq1 = r.seq;
    n = fs_read(fd, line, sizeof(line));
    CHECK(32, n > 0 && km_parse(line, &r));
    CHECK(33, r.seq == seq1 + 1 && r.prio == 14 && km_prefix(r.text, "kmsg_t two\\x09x\\x5c\n"));
    n = fs_read(fd, line, sizeof(line));
    CHECK(34, n > 0 && km_parse(line, &r));
    CHECK(35, r.seq == seq1 + 2 && r.prio == 12 && km_prefix(r.text, "<3x>kmsg_t three\n"));

    /* a short read skips the record */
    CHECK(40, fs_write(fd, "<14>kmsg_t four\n", 16) == 16);
    CHECK(41, fs_read(fd, line, 10) == -KM_EINVAL);
    CHECK(42, km_read_mark(fd, line, sizeof(line), "kmsg_t four") == 0);

    /* clear: read-all and SEEK_DATA start after it */
    CHECK(50, km_syslog(5, 0, 0) == 0);
    CHECK(51, fs_write(fd, "<14>kmsg_s after\n", 17) == 17);
    n = km_syslog(3, big, sizeof(big));
    CHECK(52, n > 0 && km_has(big, n, "kmsg_s after\n") && !km_has(big, n, "kmsg_t one"));
    CHECK(53, km_has(big, n, "<14>["));
    CHECK(54, fs_lseek(fd, 0, F_SEEK_DATA) == 0);
    n = fs_read(fd, line, sizeof(line));
    CHECK(55, n > 0 && km_parse(line, &r) && r.seq > seq1 + 3);
    /* read-and-clear returns the same, then the log reads as cleared */
    n = km_syslog(4, big, sizeof(big));
    CHECK(56, n > 0 && km_has(big, n, "kmsg_s after\n"));
    n = km_syslog(3, big, sizeof(big));
    CHECK(57, n >= 0 && !km_has(big, n, "kmsg_s after"));
    /* a small buffer gets the newest records that fit */
    CHECK(58, fs_write(fd, "<14>kmsg_s last\n", 16) == 16);
    n = km_syslog(3, big, 64);
    CHECK(59, n > 0 && n <= 64 && km_has(big, n, "kmsg_s last\n"));

    /* syslog arguments */
    n = km_syslog(10, 0, 0);
    CHECK(60, n >= 131072 && (n & (n - 1)) == 0);
    CHECK(61, km_syslog(-1, 0, 0) == -KM_EINVAL && km_syslog(11, 0, 0) == -KM_EINVAL);
    CHECK(62, km_syslog(3, 0, 100) == -KM_EINVAL && km_syslog(3, big, -1) == -KM_EINVAL);
    CHECK(63, km_syslog(3, big, 0) == 0 && km_syslog(2, big, 0) == 0);
    CHECK(64, km_syslog(3, (void *)16, 100) == -KM_EFAULT);
    CHECK(65, km_syslog(8, 0, 0) == -KM_EINVAL && km_syslog(8, 0, 9) == -KM_EINVAL);
    CHECK(66, km_syslog(0, 0, 0) == 0 && km_syslog(1, 0, 0) == 0);
    /* the blocking read: unread text exists (the log was never read) */
    n = km_syslog(9, 0, 0);
    CHECK(67, n > 0);
    n = km_syslog(2, line, 40);
    CHECK(68, n > 0 && n <= 40);
    CHECK(69, km_syslog(9, 0, 0) > 0);

    /* the per-open rate limit: 10 lines, then a report on release */
    long fw = fs_open("/kmsg_dev", F_O_WRONLY, 0);
    CHECK(70, fw >= 0);
    CHECK(71, fs_lseek(fd, 0, F_SEEK_END) == 0);
    for (int i = 0; i < 12; i++)
        CHECK(72, fs_write(fw, "<14>kmsg_r line\n", 16) == 16);
    CHECK(73, fs_close(fw) == 0);
    int lines = 0, reported = 0;
    for (;;) {
        n = fs_read(fd, line, sizeof(line) - 1);
        if (n <= 0)
            break;
        lines += km_has(line, n, "kmsg_r line");
        reported += km_has(line, n, "2 output lines suppressed due to ratelimiting");
    }
    CHECK(74, n == -KM_EAGAIN);
    CHECK(75, lines == 10 && reported == 1);
    CHECK(76, fs_close(fd) == 0);

    return km_run_unprivileged(0);
}
