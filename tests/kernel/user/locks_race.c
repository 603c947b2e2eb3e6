/* A descriptor closed by another thread while its record-lock request
   waits: the request fails with EBADF once granted, and no lock is left
   behind for a descriptor that no longer exists. */
#include "uprog.h"

#define CLONE_VM 0x100
#define CLONE_FS 0x200
#define CLONE_FILES 0x400
#define CLONE_SIGHAND 0x800
#define CLONE_THREAD 0x10000

static const char *const path = "/locks_race";
static const char *const table = "/locks_proc/locks";
static char text[1024];
static char thread_stack[8192] __attribute__((aligned(16)));
static long shared_fd;
static int release_pipe[2];
static volatile long thread_done;

/* The thread: once the main thread's request is listed as waiting, close
   its descriptor and let the holder go. */
static void closer(void)
{
    static char buf[1024];
    if (lk_wait_listed(table, "-> POSIX  ADVISORY  WRITE ", buf, sizeof(buf)))
        lk_close(shared_fd);
    lk_write(release_pipe[1], "r", 1);
    thread_done = 1;
}

static long spawn_closer(void)
{
    register long x8 __asm__("x8") = NR_clone;
    register long x0 __asm__("x0") = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD;
    register long x1 __asm__("x1") = (long)(thread_stack + sizeof(thread_stack));
    register long x2 __asm__("x2") = 0;
    register long x3 __asm__("x3") = 0;
    register long x4 __asm__("x4") = 0;
    register void (*x9)(void) __asm__("x9") = closer;
    __asm__ __volatile__("svc #0\n"
                         "cbnz x0, 1f\n"
                         "blr x9\n"
                         "2: mov x0, #0\n"
                         "mov x8, #93\n" /* exit: this thread only */
                         "svc #0\n"
                         "b 2b\n"
                         "1:\n"
                         : "+r"(x0)
                         : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x9)
                         : "x10", "x30", "memory");
    return x0;
}

int umain(long arg, u64 vdso)
{
    usys3(NR_mkdirat, -100, "/locks_proc", 0755);
    CHECK(1, usys5(NR_mount, "proc", "/locks_proc", "proc", 0, 0) == 0);
    long fd = lk_open(path, LK_O_RDWR | LK_O_CREAT | LK_O_TRUNC, 0644);
    CHECK(2, fd >= 0);
    int ready[2];
    CHECK(3, lk_pipe(ready, 0) == 0 && lk_pipe(release_pipe, 0) == 0);

    /* a holder that lets go only when told */
    long holder = ufork();
    if (holder == 0) {
        long hfd = lk_open(path, LK_O_RDWR, 0);
        if (lk_lock(hfd, LK_F_SETLK, LK_F_WRLCK, 0, 1, 0) != 0)
            uexit(1);
        lk_write(ready[1], "h", 1);
        char c;
        lk_read(release_pipe[0], &c, 1);
        uexit(0);
    }
    char c;
    CHECK(4, lk_read(ready[0], &c, 1) == 1);

    shared_fd = fd;
    CHECK(5, spawn_closer() > 0);
    CHECK(6, lk_lock(fd, LK_F_SETLKW, LK_F_WRLCK, 0, 1, 0) == -LK_EBADF);
    int status = -1;
    uwait(holder, &status);
    CHECK(7, status == 0);
    for (int i = 0; i < 400 && !thread_done; i++)
        lk_sleep_ms(5);
    CHECK(8, thread_done);
    /* nothing is held: the table is empty and another process gets the lock */
    for (int i = 0; i < 100 && lk_slurp(table, text, sizeof(text)) != 0; i++)
        lk_sleep_ms(5);
    CHECK(9, text[0] == 0);
    long pid = ufork();
    if (pid == 0) {
        long cfd = lk_open(path, LK_O_RDWR, 0);
        uexit(lk_lock(cfd, LK_F_SETLK, LK_F_WRLCK, 0, 0, 0) == 0 ? 0 : 1);
    }
    uwait(pid, &status);
    CHECK(10, status == 0);
    usys2(NR_umount2, "/locks_proc", 0);
    usys3(NR_unlinkat, -100, path, 0);
    return 0;
}
