/* Record locks and flock between two processes: a conflicting F_SETLK
   fails, F_SETLKW sleeps until the holder lets go (seen waiting in
   /proc/locks), F_GETLK names the holder, a two-process cycle is refused
   with EDEADLK, OFD locks belong to one open file, flock conflicts between
   open files, and locks go away at close and at exit. */
#include "uprog.h"

static const char *const path = "/locks_posix";
static const char *const table = "/locks_proc/locks";
static char text[2048];

/* Child: exits with 0 or the number of its failed check. */
static void child_exit(int code) { uexit(code); }

/* What a child sees of [start, start + len) for a write lock. */
static int probe(long start, long len, struct lk_flock *out)
{
    long fd = lk_open(path, LK_O_RDWR, 0);
    if (fd < 0)
        return -1;
    long r = lk_lock(fd, LK_F_GETLK, LK_F_WRLCK, start, len, out);
    lk_close(fd);
    return (int)r;
}

/* Forks a child that reports whether it can see a conflicting lock on
   [start, start + len): 1 conflict, 0 free, 99 error. */
static int conflict_seen(long start, long len)
{
    long pid = ufork();
    if (pid == 0) {
        struct lk_flock fl;
        if (probe(start, len, &fl) != 0)
            child_exit(99);
        child_exit(fl.l_type != LK_F_UNLCK);
    }
    int status = -1;
    uwait(pid, &status);
    return (status >> 8) & 0xff;
}

int umain(long arg, u64 vdso)
{
    usys3(NR_mkdirat, -100, "/locks_proc", 0755);
    CHECK(1, usys5(NR_mount, "proc", "/locks_proc", "proc", 0, 0) == 0);
    long fd = lk_open(path, LK_O_RDWR | LK_O_CREAT | LK_O_TRUNC, 0644);
    CHECK(2, fd >= 0);
    CHECK(3, lk_write(fd, "0123456789", 10) == 10);
    long me = lk_getpid();

    /* with no locks the table is empty */
    CHECK(4, lk_slurp(table, text, sizeof(text)) == 0);

    /* F_SETLK conflicts, F_GETLK reports the holder */
    CHECK(5, lk_lock(fd, LK_F_SETLK, LK_F_WRLCK, 0, 100, 0) == 0);
    char want[64];
    char *p = want;
    const char *w = "POSIX  ADVISORY  WRITE ";
    while (*w)
        *p++ = *w++;
    p = lk_utoa(p, me);
    *p++ = ' ';
    *p = 0;
    CHECK(6, lk_slurp(table, text, sizeof(text)) > 0 && lk_contains(text, "1: ") && lk_contains(text, want) &&
                 lk_contains(text, " 0 99\n"));
    long pid = ufork();
    if (pid == 0) {
        long cfd = lk_open(path, LK_O_RDWR, 0);
        if (lk_lock(cfd, LK_F_SETLK, LK_F_WRLCK, 50, 10, 0) != -LK_EAGAIN)
            child_exit(1);
        if (lk_lock(cfd, LK_F_SETLK, LK_F_RDLCK, 100, 100, 0) != 0) /* disjoint */
            child_exit(2);
        struct lk_flock fl;
        if (lk_lock(cfd, LK_F_GETLK, LK_F_RDLCK, 10, 1, &fl) != 0)
            child_exit(3);
        if (fl.l_type != LK_F_WRLCK || fl.l_pid != me || fl.l_start != 0 || fl.l_len != 100 || fl.l_whence != 0)
            child_exit(4);
        /* bad requests */
        if (lk_lock(cfd, LK_F_GETLK, LK_F_UNLCK, 0, 1, 0) != -LK_EINVAL)
            child_exit(5);
        if (lk_lock(cfd, LK_F_SETLK, LK_F_WRLCK, 0x7fffffffffffffffL, 2, 0) != -LK_EOVERFLOW)
            child_exit(6);
        if (lk_lock(cfd, LK_F_SETLK, LK_F_WRLCK, 100, -101, 0) != -LK_EINVAL)
            child_exit(7);
        long rfd = lk_open(path, LK_O_RDONLY, 0);
        if (lk_lock(rfd, LK_F_SETLK, LK_F_WRLCK, 500, 1, 0) != -LK_EBADF)
            child_exit(8);
        child_exit(0);
    }
    int status = -1;
    uwait(pid, &status);
    CHECK(7, status == 0);

    /* F_SETLKW sleeps, is listed as a waiter, and wakes at the release */
    int pfd[2];
    CHECK(8, lk_pipe(pfd, LK_O_NONBLOCK) == 0);
    pid = ufork();
    if (pid == 0) {
        long cfd = lk_open(path, LK_O_RDWR, 0);
        if (lk_lock(cfd, LK_F_SETLKW, LK_F_WRLCK, 0, 10, 0) != 0)
            child_exit(1);
        lk_write(pfd[1], "g", 1);
        child_exit(0);
    }
    CHECK(9, lk_wait_listed(table, "1: -> POSIX  ADVISORY  WRITE ", text, sizeof(text)));
    char c;
    CHECK(10, lk_read(pfd[0], &c, 1) == -LK_EAGAIN);
    CHECK(11, lk_lock(fd, LK_F_SETLK, LK_F_UNLCK, 0, 0, 0) == 0);
    uwait(pid, &status);
    CHECK(12, status == 0 && lk_read(pfd[0], &c, 1) == 1);
    /* the child's exit took its lock with it */
    CHECK(13, lk_lock(fd, LK_F_SETLK, LK_F_WRLCK, 0, 0, 0) == 0);
    CHECK(14, lk_lock(fd, LK_F_SETLK, LK_F_UNLCK, 0, 0, 0) == 0);

    /* a cycle of two processes: the second request to close it fails */
    CHECK(15, lk_lock(fd, LK_F_SETLK, LK_F_WRLCK, 0, 1, 0) == 0);
    pid = ufork();
    if (pid == 0) {
        long cfd = lk_open(path, LK_O_RDWR, 0);
        if (lk_lock(cfd, LK_F_SETLK, LK_F_WRLCK, 1, 1, 0) != 0)
            child_exit(1);
        if (lk_lock(cfd, LK_F_SETLKW, LK_F_WRLCK, 0, 1, 0) != 0)
            child_exit(2);
        child_exit(0);
    }
    CHECK(16, lk_wait_listed(table, "-> POSIX  ADVISORY  WRITE ", text, sizeof(text)));
    CHECK(17, lk_lock(fd, LK_F_SETLKW, LK_F_WRLCK, 1, 1, 0) == -LK_EDEADLK);
    CHECK(18, lk_lock(fd, LK_F_SETLK, LK_F_UNLCK, 0, 0, 0) == 0);
    uwait(pid, &status);
    CHECK(19, status == 0);

    /* closing any descriptor of the file drops the process's classic locks */
    CHECK(20, lk_lock(fd, LK_F_SETLK, LK_F_WRLCK, 0, 5, 0) == 0);
    CHECK(21, conflict_seen(0, 1) == 1);
    long other = lk_open(path, LK_O_RDONLY, 0);
    CHECK(22, other >= 0 && lk_close(other) == 0);
    CHECK(23, conflict_seen(0, 1) == 0);

    /* OFD locks: owned by the open file, even within one process */
    long fd2 = lk_open(path, LK_O_RDWR, 0);
    CHECK(24, lk_lock(fd, LK_F_OFD_SETLK, LK_F_WRLCK, 0, 10, 0) == 0);
    CHECK(25, lk_lock(fd2, LK_F_OFD_SETLK, LK_F_WRLCK, 5, 1, 0) == -LK_EAGAIN);
    CHECK(26, lk_lock(fd2, LK_F_SETLK, LK_F_RDLCK, 5, 1, 0) == -LK_EAGAIN); /* classic against OFD */
    struct lk_flock fl;
    CHECK(27, lk_lock(fd2, LK_F_OFD_GETLK, LK_F_RDLCK, 0, 0, &fl) == 0 && fl.l_type == LK_F_WRLCK && fl.l_pid == -1);
    struct lk_flock bad = {LK_F_WRLCK, 0, 0, 1, 1, 0};
    CHECK(28, lk_fcntl(fd2, LK_F_OFD_SETLK, (long)&bad) == -LK_EINVAL);
    CHECK(29, lk_slurp(table, text, sizeof(text)) > 0 && lk_contains(text, "OFDLCK ADVISORY  WRITE -1 "));
    /* closing another descriptor leaves it; the last close of its file ends it */
    long dup = usys1(23, fd);
    CHECK(30, lk_close(fd2) == 0 && conflict_seen(0, 1) == 1);
    CHECK(31, lk_close(fd) == 0 && conflict_seen(0, 1) == 1);
    CHECK(32, lk_close(dup) == 0);
    for (int i = 0; i < 100 && conflict_seen(0, 1) != 0; i++)
        lk_sleep_ms(5); /* the last release runs on the way back to user space */
    CHECK(33, conflict_seen(0, 1) == 0);

    /* flock: one lock per open file, conflicts between open files */
    fd = lk_open(path, LK_O_RDWR, 0);
    fd2 = lk_open(path, LK_O_RDONLY, 0);
    CHECK(34, lk_flock_call(fd, LK_LOCK_EX) == 0);
    CHECK(35, lk_flock_call(fd, LK_LOCK_EX) == 0); /* again through the same file */
    CHECK(36, lk_flock_call(fd2, LK_LOCK_SH | LK_LOCK_NB) == -LK_EAGAIN);
    CHECK(37, lk_slurp(table, text, sizeof(text)) > 0 && lk_contains(text, "FLOCK  ADVISORY  WRITE "));
    CHECK(38, lk_flock_call(fd, 3) == -LK_EINVAL && lk_flock_call(fd, 0) == -LK_EINVAL);
    CHECK(39, lk_flock_call(fd, LK_LOCK_MAND | LK_LOCK_SH) == 0);
    CHECK(40, lk_flock_call(fd, LK_LOCK_UN | LK_LOCK_NB) == 0);
    CHECK(41, lk_flock_call(fd2, LK_LOCK_SH | LK_LOCK_NB) == 0);
    CHECK(42, lk_flock_call(fd, LK_LOCK_SH | LK_LOCK_NB) == 0);
    /* a conversion that conflicts loses the shared lock it had */
    CHECK(43, lk_flock_call(fd, LK_LOCK_EX | LK_LOCK_NB) == -LK_EAGAIN);
    CHECK(44, lk_flock_call(fd2, LK_LOCK_UN) == 0 && lk_flock_call(fd, LK_LOCK_EX | LK_LOCK_NB) == 0);
    /* a child blocks on the shared file's lock until it is unlocked */
    pid = ufork();
    if (pid == 0) {
        if (lk_flock_call(fd2, LK_LOCK_SH) != 0)
            child_exit(1);
        child_exit(0);
    }
    CHECK(45, lk_wait_listed(table, "-> FLOCK  ADVISORY  READ ", text, sizeof(text)));
    CHECK(46, lk_flock_call(fd, LK_LOCK_UN) == 0);
    uwait(pid, &status);
    CHECK(47, status == 0);
    long path_fd = lk_open(path, 010000000 /* O_PATH */, 0);
    CHECK(48, lk_flock_call(path_fd, LK_LOCK_SH) == -LK_EBADF);
    lk_close(path_fd);
    lk_close(fd);
    lk_close(fd2);
    lk_close(pfd[0]);
    lk_close(pfd[1]);
    for (int i = 0; i < 100 && lk_slurp(table, text, sizeof(text)) != 0; i++)
        lk_sleep_ms(5);
    CHECK(49, text[0] == 0);
    usys2(NR_umount2, "/locks_proc", 0);
    usys3(NR_unlinkat, -100, path, 0);
    return 0;
}
