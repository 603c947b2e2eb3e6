/* Leases between two processes: a conflicting open is held back and the
   holder is signalled (SIGIO); the opener goes on when the holder gives the
   lease up or downgrades it; a non-blocking open fails at once but still
   starts the break; truncation breaks like a writing open; other opens
   refuse leases. */
#include "uprog.h"

static const char *const path = "/locks_lease";
static const char *const table = "/locks_proc/locks";
static char text[2048];
/* SIGIO stays blocked and is taken with sigtimedwait: one per break. */
static int sigios;
static int wait_sigio(int seen)
{
    u64 set = 1UL << (LK_SIGIO - 1);
    long ts[2] = {2, 0};
    char info[128];
    if (usys4(137 /* rt_sigtimedwait */, &set, info, ts, 8) == LK_SIGIO)
        sigios++;
    return sigios > seen;
}

int umain(long arg, u64 vdso)
{
    usys3(NR_mkdirat, -100, "/locks_proc", 0755);
    CHECK(1, usys5(NR_mount, "proc", "/locks_proc", "proc", 0, 0) == 0);
    long fd = lk_open(path, LK_O_RDWR | LK_O_CREAT | LK_O_TRUNC, 0644);
    CHECK(2, fd >= 0 && lk_write(fd, "lease", 5) == 5);
    CHECK(3, lk_close(fd) == 0);
    u64 sigio_set = 1UL << (LK_SIGIO - 1);
    CHECK(4, usys4(135 /* rt_sigprocmask */, 0 /* SIG_BLOCK */, &sigio_set, 0, 8) == 0);

    /* nothing held: unlocking fails, the query says unlocked */
    long rfd = lk_open(path, LK_O_RDONLY, 0);
    CHECK(5, lk_fcntl(rfd, LK_F_SETLEASE, LK_F_UNLCK) == -LK_EAGAIN);
    CHECK(6, lk_fcntl(rfd, LK_F_GETLEASE, 0) == LK_F_UNLCK);
    /* a writer anywhere refuses a read lease; a write lease needs the only open */
    long wfd = lk_open(path, LK_O_WRONLY, 0);
    CHECK(7, lk_fcntl(rfd, LK_F_SETLEASE, LK_F_RDLCK) == -LK_EAGAIN);
    CHECK(8, lk_close(wfd) == 0);
    CHECK(9, lk_fcntl(rfd, LK_F_SETLEASE, LK_F_WRLCK) == 0);
    CHECK(10, lk_fcntl(rfd, LK_F_GETLEASE, 0) == LK_F_WRLCK);
    CHECK(11, lk_fcntl(rfd, LK_F_SETLEASE, 7) == -LK_EINVAL);

    /* a reading open waits; the holder is told and sees a downgrade pending */
    int status = -1;
    long pid = ufork();
    if (pid == 0) {
        long cfd = lk_open(path, LK_O_RDONLY, 0);
        uexit(cfd >= 0 ? 0 : 1);
    }
    CHECK(12, wait_sigio(0));
    CHECK(13, lk_wait_listed(table, "-> LEASE  BREAKER   READ ", text, sizeof(text)));
    CHECK(14, lk_contains(text, "LEASE  BREAKING  READ "));
    CHECK(15, lk_fcntl(rfd, LK_F_GETLEASE, 0) == LK_F_RDLCK);
    CHECK(16, lk_fcntl(rfd, LK_F_SETLEASE, LK_F_RDLCK) == 0);
    uwait(pid, &status);
    CHECK(17, status == 0);
    CHECK(18, lk_fcntl(rfd, LK_F_GETLEASE, 0) == LK_F_RDLCK);
    /* the same lease again through the same file changes nothing */
    CHECK(19, lk_fcntl(rfd, LK_F_SETLEASE, LK_F_RDLCK) == 0);

    /* a non-blocking writing open fails at once but marks the lease */
    int seen = sigios;
    pid = ufork();
    if (pid == 0)
        uexit(lk_open(path, LK_O_WRONLY | LK_O_NONBLOCK, 0) == -LK_EAGAIN ? 0 : 1);
    uwait(pid, &status);
    CHECK(20, status == 0);
    CHECK(21, wait_sigio(seen));
    CHECK(22, lk_fcntl(rfd, LK_F_GETLEASE, 0) == LK_F_UNLCK);
    /* a blocking one waits until the holder lets go */
    seen = sigios;
    pid = ufork();
    if (pid == 0) {
        long cfd = lk_open(path, LK_O_WRONLY, 0);
        uexit(cfd >= 0 ? 0 : 1);
    }
    CHECK(23, lk_wait_listed(table, "-> LEASE  BREAKER   WRITE ", text, sizeof(text)));
    CHECK(24, lk_contains(text, "LEASE  BREAKING  UNLCK "));
    CHECK(25, lk_fcntl(rfd, LK_F_SETLEASE, LK_F_UNLCK) == 0);
    uwait(pid, &status);
    CHECK(26, status == 0);
    CHECK(27, lk_fcntl(rfd, LK_F_GETLEASE, 0) == LK_F_UNLCK);

    /* truncation breaks a read lease like a writing open */
    /* (the writer's file may still be on its way to its last release) */
    long r = -LK_EAGAIN;
    for (int i = 0; i < 200 && r == -LK_EAGAIN; i++) {
        r = lk_fcntl(rfd, LK_F_SETLEASE, LK_F_RDLCK);
        if (r == -LK_EAGAIN)
            lk_sleep_ms(5);
    }
    CHECK(28, r == 0);
    seen = sigios;
    pid = ufork();
    if (pid == 0)
        uexit(lk_truncate(path, 2) == 0 ? 0 : 1);
    CHECK(29, wait_sigio(seen));
    CHECK(30, lk_fcntl(rfd, LK_F_SETLEASE, LK_F_UNLCK) == 0);
    uwait(pid, &status);
    CHECK(31, status == 0);

    /* the tunables: a holder that does nothing loses its lease at the
       deadline; with leases disabled, held leases still change but no new
       one is granted */
    const char *bt = "/locks_proc/sys/fs/lease-break-time";
    const char *en = "/locks_proc/sys/fs/leases-enable";
    CHECK(40, lk_slurp(bt, text, sizeof(text)) == 3 && lk_contains(text, "45\n"));
    CHECK(41, lk_slurp(en, text, sizeof(text)) == 2 && lk_contains(text, "1\n"));
    CHECK(42, lk_put(bt, "1\n") == 2);
    r = -LK_EAGAIN;
    for (int i = 0; i < 200 && r == -LK_EAGAIN; i++) {
        r = lk_fcntl(rfd, LK_F_SETLEASE, LK_F_RDLCK);
        if (r == -LK_EAGAIN)
            lk_sleep_ms(5);
    }
    CHECK(43, r == 0);
    pid = ufork();
    if (pid == 0)
        uexit(lk_open(path, LK_O_WRONLY, 0) >= 0 ? 0 : 1);
    uwait(pid, &status);
    CHECK(44, status == 0 && wait_sigio(sigios));
    CHECK(45, lk_fcntl(rfd, LK_F_GETLEASE, 0) == LK_F_UNLCK);
    CHECK(46, lk_put(bt, "45\n") == 3);
    r = -LK_EAGAIN;
    for (int i = 0; i < 200 && r == -LK_EAGAIN; i++) {
        r = lk_fcntl(rfd, LK_F_SETLEASE, LK_F_RDLCK);
        if (r == -LK_EAGAIN)
            lk_sleep_ms(5);
    }
    CHECK(47, r == 0 && lk_put(en, "0\n") == 2);
    long rfd2 = lk_open(path, LK_O_RDONLY, 0);
    CHECK(48, lk_fcntl(rfd2, LK_F_SETLEASE, LK_F_RDLCK) == -LK_EINVAL);
    CHECK(49, lk_fcntl(rfd, LK_F_SETLEASE, LK_F_RDLCK) == 0);
    CHECK(50, lk_put(en, "1\n") == 2 && lk_fcntl(rfd2, LK_F_SETLEASE, LK_F_RDLCK) == 0);
    CHECK(51, lk_close(rfd2) == 0 && lk_fcntl(rfd, LK_F_SETLEASE, LK_F_UNLCK) == 0);

    /* the last close of the holder's file removes its lease */
    r = -LK_EAGAIN;
    for (int i = 0; i < 200 && r == -LK_EAGAIN; i++) {
        r = lk_fcntl(rfd, LK_F_SETLEASE, LK_F_RDLCK);
        if (r == -LK_EAGAIN)
            lk_sleep_ms(5);
    }
    CHECK(32, r == 0);
    CHECK(33, lk_slurp(table, text, sizeof(text)) > 0 && lk_contains(text, "LEASE  ACTIVE    READ "));
    CHECK(34, lk_close(rfd) == 0);
    for (int i = 0; i < 100 && lk_slurp(table, text, sizeof(text)) != 0; i++)
        lk_sleep_ms(5);
    CHECK(35, text[0] == 0);
    usys2(NR_umount2, "/locks_proc", 0);
    usys3(NR_unlinkat, -100, path, 0);
    return 0;
}
