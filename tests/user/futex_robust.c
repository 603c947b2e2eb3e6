/* Robust mutexes of the C library: when the owner dies holding the lock,
 * the kernel's exit clean-up marks it and the next locker gets EOWNERDEAD.
 * Cases: a thread that exits holding a plain robust mutex (the next locker
 * may be waiting already or come later), a robust priority-inheritance
 * mutex with a blocked waiter, and a process-shared robust mutex in a file
 * mapping whose owner process exits. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int failures;
#define CHECK(cond, ...)                              \
    do {                                              \
        if (!(cond)) {                                \
            printf("futex_robust:%d: ", __LINE__);    \
            printf(__VA_ARGS__);                      \
            printf("\n");                             \
            failures++;                               \
        }                                             \
    } while (0)

static void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, NULL);
}

static void *lock_and_exit(void *arg)
{
    pthread_mutex_t *m = arg;
    int e = pthread_mutex_lock(m);
    return (void *)(long)e;
}

static volatile int waiter_started;

static void *lock_after_death(void *arg)
{
    pthread_mutex_t *m = arg;
    waiter_started = 1;
    int e = pthread_mutex_lock(m);
    if (e == EOWNERDEAD) {
        pthread_mutex_consistent(m);
        pthread_mutex_unlock(m);
    }
    return (void *)(long)e;
}

/* The owner thread exits holding the lock, with (blocked) or without a
 * waiter. */
static void owner_thread_dies(int protocol, int with_waiter)
{
    pthread_mutexattr_t a;
    pthread_mutex_t m;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    if (protocol)
        CHECK(pthread_mutexattr_setprotocol(&a, protocol) == 0, "setprotocol");
    pthread_mutex_init(&m, &a);

    pthread_t owner, waiter;
    void *ret;
    pthread_create(&owner, NULL, lock_and_exit, &m);
    pthread_join(owner, &ret);
    CHECK(ret == NULL, "owner lock: %ld", (long)ret);
    (void)waiter;
    if (with_waiter) {
        /* the lock is held by a dead thread already; a waiter that blocks
         * now must be let in by the clean-up state of the word */
        waiter_started = 0;
        pthread_create(&waiter, NULL, lock_after_death, &m);
        pthread_join(waiter, &ret);
        CHECK((long)ret == EOWNERDEAD, "protocol %d: waiter got %ld, want EOWNERDEAD", protocol, (long)ret);
    } else {
        int e = pthread_mutex_lock(&m);
        CHECK(e == EOWNERDEAD, "protocol %d: next locker got %d (%s), want EOWNERDEAD", protocol, e, strerror(e));
        if (e == EOWNERDEAD) {
            CHECK(pthread_mutex_consistent(&m) == 0, "consistent");
            CHECK(pthread_mutex_unlock(&m) == 0, "unlock");
            CHECK(pthread_mutex_lock(&m) == 0, "relock after consistent");
            pthread_mutex_unlock(&m);
        }
    }
    pthread_mutex_destroy(&m);
}

/* The owner dies while another thread is blocked in the kernel on the lock. */
static pthread_mutex_t blocked_m;
static volatile int owner_has_lock, owner_may_die;

static void *owner_waits_then_dies(void *arg)
{
    pthread_mutex_lock(&blocked_m);
    owner_has_lock = 1;
    while (!owner_may_die)
        sleep_ms(1);
    return NULL;
}

static void owner_dies_with_blocked_waiter(int protocol)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    if (protocol)
        pthread_mutexattr_setprotocol(&a, protocol);
    pthread_mutex_init(&blocked_m, &a);
    owner_has_lock = owner_may_die = 0;

    pthread_t owner, waiter;
    pthread_create(&owner, NULL, owner_waits_then_dies, NULL);
    while (!owner_has_lock)
        sleep_ms(1);
    waiter_started = 0;
    pthread_create(&waiter, NULL, lock_after_death, &blocked_m);
    while (!waiter_started)
        sleep_ms(1);
    sleep_ms(50); /* blocked in the kernel by now */
    owner_may_die = 1;
    void *ret;
    pthread_join(owner, NULL);
    pthread_join(waiter, &ret);
    CHECK((long)ret == EOWNERDEAD, "protocol %d, blocked waiter got %ld, want EOWNERDEAD", protocol, (long)ret);
    pthread_mutex_destroy(&blocked_m);
}

/* A process-shared robust mutex in a file page; the owning child exits. */
static void owner_process_dies(void)
{
    mkdir("/tmp", 01777);
    int fd = open("/tmp/futex_robust", O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHECK(fd >= 0, "open: %s", strerror(errno));
    if (fd < 0)
        return;
    ftruncate(fd, 4096);
    pthread_mutex_t *m = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK(m != MAP_FAILED, "mmap: %s", strerror(errno));
    if (m == MAP_FAILED)
        return;
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(m, &a);

    pid_t pid = fork();
    if (pid == 0) {
        pthread_mutex_lock(m);
        _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
    int e = pthread_mutex_lock(m);
    CHECK(e == EOWNERDEAD, "lock after the owner process died: %d (%s)", e, strerror(e));
    if (e == EOWNERDEAD) {
        pthread_mutex_consistent(m);
        pthread_mutex_unlock(m);
    }
    munmap(m, 4096);
    close(fd);
    unlink("/tmp/futex_robust");
}

/* ---- the kernel's list walk, with lists built by hand ---- */

#define WAITERS 0x80000000u
#define OWNER_DIED 0x40000000u

struct entry {
    struct entry *next;
    uint32_t lock;
};

struct head {
    struct entry *list;
    long futex_offset;
    struct entry *pending;
};

static struct head rhead;
static struct entry e1, e2, e3;
static volatile long dying_tid;

/* Registers rhead, fills in the words that should name it, and exits. */
static void *register_and_exit(void *arg)
{
    int mode = (int)(long)arg;
    uint32_t tid = (uint32_t)syscall(SYS_gettid);
    dying_tid = tid;
    rhead.futex_offset = offsetof(struct entry, lock);
    rhead.pending = NULL;
    switch (mode) {
    case 0: /* head -> e1 (owned, with waiters) -> e2 (another owner) -> head */
        e1.lock = tid | WAITERS;
        e2.lock = (tid + 1) & 0x3fffffff;
        rhead.list = &e1;
        e1.next = &e2;
        e2.next = (struct entry *)&rhead;
        break;
    case 1: /* circular: e1 -> e1 */
        e1.lock = tid;
        rhead.list = &e1;
        e1.next = &e1;
        break;
    case 2: /* e1's next pointer is unreadable: e1 is still handled */
        e1.lock = tid;
        rhead.list = &e1;
        e1.next = (struct entry *)8;
        break;
    case 3: /* pending, not owned, word 0: a waiter is woken */
        e3.lock = 0;
        rhead.list = (struct entry *)&rhead;
        rhead.pending = &e3;
        break;
    }
    if (syscall(SYS_set_robust_list, &rhead, sizeof(rhead)))
        return (void *)1;
    return NULL;
}

static void *wait_on_e3(void *arg)
{
    struct timespec limit = {10, 0};
    long r = syscall(SYS_futex, &e3.lock, 0 /* shared wait */, 0, &limit, NULL, 0);
    return (void *)(r == 0 ? 0L : (long)errno);
}

static void kernel_walk(void)
{
    pthread_t t, w;
    void *ret;

    pthread_create(&t, NULL, register_and_exit, (void *)0L);
    pthread_join(t, &ret);
    CHECK(ret == NULL, "set_robust_list");
    CHECK(e1.lock == (WAITERS | OWNER_DIED), "owned entry: %#x", e1.lock);
    CHECK(e2.lock == (((uint32_t)dying_tid + 1) & 0x3fffffff), "another's entry changed: %#x", e2.lock);

    pthread_create(&t, NULL, register_and_exit, (void *)1L);
    pthread_join(t, NULL);
    CHECK(e1.lock == OWNER_DIED, "circular list: %#x", e1.lock);

    pthread_create(&t, NULL, register_and_exit, (void *)2L);
    pthread_join(t, NULL);
    CHECK(e1.lock == OWNER_DIED, "entry before an unreadable pointer: %#x", e1.lock);

    e3.lock = 0;
    pthread_create(&w, NULL, wait_on_e3, NULL);
    sleep_ms(100);
    pthread_create(&t, NULL, register_and_exit, (void *)3L);
    pthread_join(t, NULL);
    pthread_join(w, &ret);
    CHECK(ret == NULL, "waiter of a pending entry: %ld", (long)ret);
}

int main(void)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    owner_thread_dies(0, 0);
    owner_thread_dies(0, 1);
    owner_thread_dies(PTHREAD_PRIO_INHERIT, 0);
    owner_dies_with_blocked_waiter(0);
    owner_dies_with_blocked_waiter(PTHREAD_PRIO_INHERIT);
    owner_process_dies();
    kernel_walk();
    return failures ? 1 : 0;
}
