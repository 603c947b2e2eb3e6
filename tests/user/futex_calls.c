/* The futex system calls driven directly: argument checks (EINVAL, ENOSYS,
 * EFAULT), time-outs, wake counts and bit sets, wake-op, requeue, the
 * vector wait, the priority-inheritance word protocol and the robust-list
 * calls. The C library has no wrappers for these, so the call numbers and
 * operation codes are spelled out here. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_FD 2
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAKE_BITSET 10
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI 12
/* The flag belongs to the key a wait is filed under, so a wake has to carry the same choice as the
   wait. A word waited on with it is not found by a wake without it, which test_wake and
   test_shared both check. */
#define FUTEX_PRIVATE 128
#define FUTEX_CLOCK_REALTIME 256
#define WAITERS 0x80000000u
#define OWNER_DIED 0x40000000u
#define SYS_futex_waitv_nr 449
/* Packs the four wake-op fields into one word, with the operation on top. A negative argument is
   cut to 12 bits and the kernel extends its sign again: OP(1, -2, 1, 5) gives 0x11ffe005, where
   0xffe is the -2. */
#define OP(op, oparg, cmp, cmparg) \
    ((((op) & 0xf) << 28) | (((cmp) & 0xf) << 24) | (((oparg) & 0xfff) << 12) | ((cmparg) & 0xfff))

/* A plain int is enough because CHECK runs on the main thread only. Thread functions hand back a
   result and the forked child an exit status, and the main thread judges both. */
static int failures;
/* A failed check is counted and the test goes on. The message arguments are evaluated only on
   failure, so a call placed among them is then made a second time. */
#define CHECK(cond, ...)                                      \
    do {                                                      \
        if (!(cond)) {                                        \
            printf("futex_calls:%d: ", __LINE__);             \
            printf(__VA_ARGS__);                              \
            printf("\n");                                     \
            failures++;                                       \
        }                                                     \
    } while (0)

/* The call's result, or -errno. */
static long fx(void *uaddr, int op, uint32_t val, const void *timeout, void *uaddr2, uint32_t val3)
{
    /* The fourth argument is a time-out for waits but a plain count for wake-op and requeue, which
       is why callers pass values such as (void *)2 there. Folding errno into the result also lets
       a thread hand its error to another thread, since errno is per thread. */
    long r = syscall(SYS_futex, uaddr, op, val, timeout, uaddr2, val3);
    return r < 0 ? -errno : r;
}

static long gettid_(void) { return syscall(SYS_gettid); }

static void sleep_ms(int ms)
{
    /* 1500 ms becomes 1 s and 500000000 ns, which keeps the nanoseconds below the 10^9 that
       nanosleep refuses. */
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static double now_mono(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* ---- a thread that waits on a word and reports the result ---- */

struct waiter {
    pthread_t thread;
    uint32_t *word;
    int op;
    uint32_t val;
    /* Passed as the last futex argument. The bit-set wait uses it as its mask; for a plain
       FUTEX_WAIT the tests leave it 0. */
    uint32_t bitset;
    void *uaddr2;
    /* Meaningful only once done is set or the thread has been joined. */
    volatile long result;
    volatile int done;
    /* Nonzero as soon as the thread runs, since no thread has id 0; start_waiter polls it. */
    volatile long tid;
};

static void *wait_thread(void *arg)
{
    struct waiter *w = arg;
    w->tid = gettid_();
    /* There is no time-out, so the thread stays here until some wake reaches it. Each test
       therefore has to wake every waiter it starts before it can join. */
    w->result = fx(w->word, w->op, w->val, NULL, w->uaddr2, w->bitset);
    /* Set after the result, so that whoever sees done finds the result already stored. */
    w->done = 1;
    return NULL;
}

static void start_waiter(struct waiter *w, uint32_t *word, int op, uint32_t val, uint32_t bitset, void *uaddr2)
{
    /* Clearing has to come before the thread is created, because tid and done left over from an
       earlier use would end the polling too soon. The thread keeps the pointer, so the structure
       must outlive it. */
    memset(w, 0, sizeof(*w));
    w->word = word;
    w->op = op;
    w->val = val;
    w->bitset = bitset;
    w->uaddr2 = uaddr2;
    int e = pthread_create(&w->thread, NULL, wait_thread, w);
    if (e) {
        printf("futex_calls: pthread_create: %s\n", strerror(e));
        failures++;
    }
    /* wait for it to run, then give it time to block in the kernel */
    while (!w->tid)
        sleep_ms(1);
    /* The thread stores its id before it makes the futex call, so a nonzero tid alone does not
       show that it is queued. */
    sleep_ms(50);
}

static int count_done(struct waiter *w, int n)
{
    /* Looks at the flags without joining, so it can be used while some of the waiters are still
       blocked. */
    int c = 0;
    for (int i = 0; i < n; i++)
        c += w[i].done;
    return c;
}

static void wake_all_and_join(uint32_t *word, struct waiter *w, int n)
{
    /* The word must be the one the waiters are queued on now, which after a requeue is the target
       word and not the one they started on. */
    for (int i = 0; i < n; i++) {
        while (!w[i].done) {
            /* Only the private bit is taken from the waiter's operation, so the wake looks under
               the same kind of key. A plain wake matches every bit set. It is repeated because a
               wake that comes before the thread has queued is lost. */
            fx(word, FUTEX_WAKE | (w[i].op & FUTEX_PRIVATE), 100, NULL, NULL, 0);
            sleep_ms(5);
        }
        pthread_join(w[i].thread, NULL);
    }
}

/* ---- argument checks ---- */

static void test_arguments(void)
{
    /* Both words stay 0, so a wait with value 0 gets past the comparison and a wait with value 1
       ends in EAGAIN. */
    static uint32_t words[2] __attribute__((aligned(8)));
    /* One byte past an aligned word, so not a multiple of four as a futex address must be. */
    char *unaligned = (char *)&words[0] + 1;
    /* The smallest nanosecond count that is out of range; 999999999 would be accepted. */
    struct timespec bad_ns = {0, 1000000000};
    struct timespec neg = {-1, 0};
    struct {
        const char *what;
        void *uaddr;
        int op;
        uint32_t val;
        const void *timeout;
        uint32_t val3;
        long want;
    } cases[] = {
        {"unaligned wait", unaligned, FUTEX_WAIT, 0, NULL, 0, -EINVAL},
        {"unaligned wake", unaligned, FUTEX_WAKE, 1, NULL, 0, -EINVAL},
        {"wait, value differs", &words[0], FUTEX_WAIT, 1, NULL, 0, -EAGAIN},
        {"wait, clock flag", &words[0], FUTEX_WAIT | FUTEX_CLOCK_REALTIME, 0, NULL, 0, -ENOSYS},
        {"wake, clock flag", &words[0], FUTEX_WAKE | FUTEX_CLOCK_REALTIME, 1, NULL, 0, -ENOSYS},
        {"retired command", &words[0], FUTEX_FD, 0, NULL, 0, -ENOSYS},
        {"unknown command", &words[0], 14, 0, NULL, 0, -ENOSYS},
        {"wait, bit set 0", &words[0], FUTEX_WAIT_BITSET, 0, NULL, 0, -EINVAL},
        {"wake, bit set 0", &words[0], FUTEX_WAKE_BITSET, 1, NULL, 0, -EINVAL},
        {"wait, nanoseconds 10^9", &words[0], FUTEX_WAIT, 0, &bad_ns, 0, -EINVAL},
        {"wait, negative seconds", &words[0], FUTEX_WAIT, 0, &neg, 0, -EINVAL},
        {"wait, unreadable time", &words[0], FUTEX_WAIT, 0, (void *)8, 0, -EFAULT},
        {"wait, unmapped word", (void *)0x1000, FUTEX_WAIT, 0, NULL, 0, -EFAULT},
        {"wait, kernel address", (void *)0xffff000000001000ul, FUTEX_WAIT, 0, NULL, 0, -EFAULT},
        {"private wake, nobody", &words[0], FUTEX_WAKE | FUTEX_PRIVATE, 1, NULL, 0, 0},
        {"shared wake, nobody", &words[0], FUTEX_WAKE, 1, NULL, 0, 0},
        {"shared wake, unmapped", (void *)0x1000, FUTEX_WAKE, 1, NULL, 0, -EFAULT},
        {"unlock-pi of a free word", &words[1], FUTEX_UNLOCK_PI, 0, NULL, 0, -EPERM},
    };
    /* Several wait rows have a matching value and no time-out. A kernel that accepted one of them
       would block here for good, so such a failure shows as a hang and not as a message. */
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        long r = fx(cases[i].uaddr, cases[i].op, cases[i].val, cases[i].timeout, NULL, cases[i].val3);
        CHECK(r == cases[i].want, "%s: got %ld, want %ld", cases[i].what, r, cases[i].want);
    }
}

/* ---- time-outs ---- */


static void test_timeouts(void)
{
    /* Stays 0 and is never woken, so every wait below passes the value comparison and can end only
       through its time-out. */
    static uint32_t word;
    struct timespec zero = {0, 0}, rel = {0, 50 * 1000000};
    double t0 = now_mono();
    long r = fx(&word, FUTEX_WAIT | FUTEX_PRIVATE, 0, &rel, NULL, 0);
    double took = now_mono() - t0;
    CHECK(r == -ETIMEDOUT, "relative 50 ms wait: %ld", r);
    /* The lower bound leaves 1 ms for the clock readings around the call. The upper one is wide so
       that a busy machine does not fail the test. */
    CHECK(took >= 0.049 && took < 5, "relative 50 ms wait took %.3f s", took);
    /* A zero time-out expires at once; it does not mean waiting without limit, as a null pointer
       does. */
    r = fx(&word, FUTEX_WAIT | FUTEX_PRIVATE, 0, &zero, NULL, 0);
    CHECK(r == -ETIMEDOUT, "zero wait: %ld", r);

    /* absolute deadlines: monotonic by default, real time with the flag */
    struct timespec abs;
    clock_gettime(CLOCK_MONOTONIC, &abs);
    abs.tv_nsec += 30 * 1000000;
    /* Carries into the seconds, since the kernel refuses 10^9 nanoseconds or more with EINVAL. For
       example 980000000 + 30000000 = 1010000000 becomes one more second and 10000000 ns. */
    if (abs.tv_nsec >= 1000000000) {
        abs.tv_sec++;
        abs.tv_nsec -= 1000000000;
    }
    /* The bit-set wait reads its time as a deadline where FUTEX_WAIT reads a duration. The mask
       has all bits set because an empty one is an error of its own. */
    r = fx(&word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE, 0, &abs, NULL, ~0u);
    CHECK(r == -ETIMEDOUT, "bit-set wait, monotonic deadline: %ld", r);
    struct timespec past = {1, 0};
    r = fx(&word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE | FUTEX_CLOCK_REALTIME, 0, &past, NULL, ~0u);
    CHECK(r == -ETIMEDOUT, "bit-set wait, real-time deadline in the past: %ld", r);
    clock_gettime(CLOCK_REALTIME, &abs);
    abs.tv_sec += 0;
    abs.tv_nsec += 30 * 1000000;
    if (abs.tv_nsec >= 1000000000) {
        abs.tv_sec++;
        abs.tv_nsec -= 1000000000;
    }
    r = fx(&word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE | FUTEX_CLOCK_REALTIME, 0, &abs, NULL, ~0u);
    CHECK(r == -ETIMEDOUT, "bit-set wait, real-time deadline: %ld", r);
}

/* ---- wake counts and bit sets ---- */

static void test_wake(void)
{
    static uint32_t word;
    struct waiter w[3];
    /* Each waiter gets a bit of its own, masks 1, 2 and 4, so a wake by bit set can pick out
       exactly one of them. */
    for (int i = 0; i < 3; i++)
        start_waiter(&w[i], &word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE, 0, 1u << i, NULL);
    CHECK(count_done(w, 3) == 0, "waiters returned early");

    /* Mask 32 shares no bit with 1, 2 or 4, so nobody is woken although three threads wait on the
       word. */
    long r = fx(&word, FUTEX_WAKE_BITSET | FUTEX_PRIVATE, 1, NULL, NULL, 1u << 5);
    CHECK(r == 0, "wake with a bit set of nobody: %ld", r);
    /* a shared wake does not reach private waiters */
    r = fx(&word, FUTEX_WAKE, 10, NULL, NULL, 0);
    CHECK(r == 0, "shared wake reached private waiters: %ld", r);
    /* The count allows ten, but only the waiter with mask 2 matches, so the result is 1. */
    r = fx(&word, FUTEX_WAKE_BITSET | FUTEX_PRIVATE, 10, NULL, NULL, 1u << 1);
    CHECK(r == 1, "wake of bit 1: %ld", r);
    /* count 0 still wakes one */
    r = fx(&word, FUTEX_WAKE | FUTEX_PRIVATE, 0, NULL, NULL, 0);
    CHECK(r == 1, "wake with count 0: %ld", r);
    /* The wake call counts threads it has made runnable, which may not have set done yet. This
       allows them about a second. */
    for (int i = 0; i < 1000 && count_done(w, 3) < 2; i++)
        sleep_ms(1);
    /* Time for a third waiter to show itself if it was woken by mistake; without the pause the
       count of 2 could be read too early. */
    sleep_ms(20);
    int woken = count_done(w, 3);
    CHECK(woken == 2, "woken: %d, want 2", woken);
    /* One waiter is still blocked at this point and is released here, after which all three must
       have returned 0. */
    wake_all_and_join(&word, w, 3);
    for (int i = 0; i < 3; i++)
        CHECK(w[i].result == 0, "waiter %d: %ld", i, w[i].result);
}

/* ---- wake-op ---- */

static void test_wake_op(void)
{
    /* Nobody waits on either word while the table runs, so a valid operation returns 0 and its
       effect is seen in w2 alone. */
    static uint32_t w1, w2;
    struct {
        uint32_t old;
        uint32_t op;
        uint32_t want_word;
        long want;
    } cases[] = {
        {5, OP(0, 7, 0, 5), 7, 0},         /* set; old == 5 holds */
        {5, OP(1, -2, 1, 5), 3, 0},        /* add -2; old != 5 fails */
        {1, OP(2, 6, 2, 2), 7, 0},         /* or; 1 < 2 */
        {7, OP(3, 2, 3, 7), 5, 0},         /* and-not; 7 <= 7 */
        {6, OP(4, 3, 4, -1), 5, 0},        /* xor; 6 > -1 */
        {6, OP(8 | 0, 4, 5, 6), 16, 0},    /* set 1 << 4; 6 >= 6 */
        {6, OP(8 | 0, 40 & 0xfff, 0, 0), 256, 0}, /* shift by 40 uses 8 */
        {9, OP(5, 1, 0, 0), 9, -ENOSYS},   /* bad operation: word unchanged */
        {9, OP(0, 1, 6, 0), 1, -ENOSYS},   /* bad comparison: word changed */
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        /* The operation changes w2, so each case stores its own starting value. The comparison
           then uses this old value and not the new one: in the add case 5 becomes 3, but it is 5
           that is compared with 5. */
        w2 = cases[i].old;
        /* The first 1 is the wake count for w1, the second the count for w2, which applies only if
           the comparison holds. */
        long r = fx(&w1, FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, (void *)1, &w2, cases[i].op);
        CHECK(r == cases[i].want, "wake-op case %u: got %ld, want %ld", i, r, cases[i].want);
        CHECK(w2 == cases[i].want_word, "wake-op case %u: word %u, want %u", i, w2, cases[i].want_word);
    }

    /* the condition selects the second wake */
    struct waiter a, b;
    w1 = 0;
    /* The last table case left 1 in w2, and a waiter expecting 0 would return EAGAIN at once. */
    w2 = 0;
    start_waiter(&a, &w1, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0, NULL);
    start_waiter(&b, &w2, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0, NULL);
    /* The operation stores 0 over 0, so the word keeps its value and only the comparison differs
       between this call and the next. */
    long r = fx(&w1, FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, (void *)1, &w2, OP(0, 0, 1, 0)); /* 0 != 0: no */
    CHECK(r == 1, "wake-op, false condition: %ld", r);
    sleep_ms(20);
    CHECK(a.done && !b.done, "wake-op, false condition woke %d/%d", a.done, b.done);
    /* The waiter on w1 is already gone, so the 1 returned here can only be the waiter on w2. */
    r = fx(&w1, FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, (void *)1, &w2, OP(0, 0, 0, 0)); /* 0 == 0: yes */
    CHECK(r == 1, "wake-op, true condition: %ld", r);
    pthread_join(a.thread, NULL);
    pthread_join(b.thread, NULL);
    CHECK(a.result == 0 && b.result == 0, "wake-op waiters: %ld %ld", a.result, b.result);
}

/* ---- requeue ---- */

static void test_requeue(void)
{
    static uint32_t from, to;
    struct waiter w[3];
    /* The number of waiters to move travels in the time-out slot, and here it is -1. */
    long r = fx(&from, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, 1, (void *)(long)-1, &to, 0);
    CHECK(r == -EINVAL, "requeue with negative count: %ld", r);
    for (int i = 0; i < 3; i++)
        start_waiter(&w[i], &from, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0, NULL);
    /* The word holds 0 and the call expects 5, so nobody may be woken or moved; the next call
       depends on all three still being queued. */
    r = fx(&from, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, 1, (void *)2, &to, 5);
    CHECK(r == -EAGAIN, "compare-requeue with another value: %ld", r);
    /* Wakes one and moves up to two. The result counts both kinds, 1 + 2 = 3. */
    r = fx(&from, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, 1, (void *)2, &to, 0);
    CHECK(r == 3, "compare-requeue woke+moved %ld, want 3", r);
    sleep_ms(20);
    CHECK(count_done(w, 3) == 1, "after requeue %d done, want 1", count_done(w, 3));
    /* Finding nobody here shows that the two sleepers really left the old word's queue. */
    r = fx(&from, FUTEX_WAKE | FUTEX_PRIVATE, 10, NULL, NULL, 0);
    CHECK(r == 0, "wake of the old word found %ld", r);
    r = fx(&to, FUTEX_WAKE | FUTEX_PRIVATE, 10, NULL, NULL, 0);
    CHECK(r == 2, "wake of the new word found %ld, want 2", r);
    wake_all_and_join(&to, w, 3);
    /* The PI form accepts a wake count of 1 only, since just one thread can own the target lock. */
    r = fx(&from, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 2, (void *)1, &to, 0);
    CHECK(r == -EINVAL, "PI requeue with wake count 2: %ld", r);
}

/* ---- vector wait ---- */

struct waitv {
    /* The layout is fixed by the kernel: 8 + 8 + 4 + 4 = 24 bytes without padding, and the vector
       is an array of these records. */
    uint64_t val;
    uint64_t uaddr;
    uint32_t flags;
    uint32_t reserved;
};

static long waitv(struct waitv *v, unsigned n, unsigned flags, struct timespec *ts, int clk)
{
    /* On success the result is the index of a woken record, not a count. */
    long r = syscall(SYS_futex_waitv_nr, v, n, flags, ts, clk);
    return r < 0 ? -errno : r;
}

static uint32_t vwords[3];

static void *wake_second(void *arg)
{
    sleep_ms(50);
    /* Private like the records' flags, and aimed at the last of the three words so that the index
       returned cannot be mistaken for 0. */
    fx(&vwords[2], FUTEX_WAKE | FUTEX_PRIVATE, 1, NULL, NULL, 0);
    return arg;
}

static void test_waitv(void)
{
    /* One record more than the 128 the call accepts. */
    struct waitv v[129];
    memset(v, 0, sizeof(v));
    for (int i = 0; i < 129; i++) {
        /* The records reuse three valid words, so in the first check the count is the only thing
           wrong. */
        v[i].uaddr = (uintptr_t)&vwords[i % 3];
        v[i].flags = 2 | 128;
    }
    struct timespec ts = {0, 0}, never = {0, 0};
    CHECK(waitv(v, 129, 0, NULL, 0) == -EINVAL, "129 records");
    CHECK(waitv(v, 0, 0, NULL, 0) == -EINVAL, "0 records");
    CHECK(waitv(v, 1, 1, NULL, 0) == -EINVAL, "flags 1");
    CHECK(waitv(v, 1, 0, &ts, 2) == -EINVAL, "clock 2");
    v[0].flags = 128;
    CHECK(waitv(v, 1, 0, &ts, 1) == -EINVAL, "record without the size flag");
    v[0].flags = 2 | 128;
    v[0].reserved = 1;
    CHECK(waitv(v, 1, 0, &ts, 1) == -EINVAL, "reserved field set");
    v[0].reserved = 0;
    /* All words match and the monotonic deadline of 0 has long passed, so the call returns without
       sleeping. */
    CHECK(waitv(v, 3, 0, &ts, 1) == -ETIMEDOUT, "past deadline: %ld", waitv(v, 3, 0, &ts, 1));
    v[1].val = 7;
    /* The deadline is just as stale as before, yet the answer is EAGAIN: the words are compared
       before the time-out counts. */
    CHECK(waitv(v, 3, 0, &ts, 1) == -EAGAIN, "a differing word");
    v[1].val = 0;
    (void)never;

    pthread_t t;
    pthread_create(&t, NULL, wake_second, NULL);
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    /* A limit of ten seconds, so that a lost wake ends as a failed check and not as a hang. */
    deadline.tv_sec += 10;
    long r = waitv(v, 3, 0, &deadline, 1);
    CHECK(r == 2, "vector wait woke index %ld, want 2", r);
    pthread_join(t, NULL);
}

/* ---- priority-inheritance word protocol ---- */

static uint32_t pi_word;

/* Only ever counts up and is not reset, so it serves a single run of test_pi. */
static int pi_ready;

static void *pi_locker(void *arg)
{
    __atomic_add_fetch(&pi_ready, 1, __ATOMIC_SEQ_CST);
    long r = fx(&pi_word, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0, NULL, NULL, 0);
    if (r == 0) {
        uint32_t v = __atomic_load_n(&pi_word, __ATOMIC_SEQ_CST);
        /* The mask drops the WAITERS and OWNER_DIED bits and leaves the thread id: 0x80000123
           gives 0x123. The waiters bit is expected here while other lockers are queued. */
        if ((v & 0x3fffffff) != (uint32_t)gettid_())
            r = -1000;
        else
            r = fx(&pi_word, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0, NULL, NULL, 0);
    }
    /* The result travels as the thread's return pointer, so NULL means locked, owned and unlocked.
       The -1000 for a wrong owner is kept apart from the errno values. */
    return (void *)r;
}

static void test_pi(void)
{
    uint32_t me = (uint32_t)gettid_();
    /* The word is written by hand, as a lock taken in user space would leave it; the kernel learns
       the owner from the thread id in it. */
    pi_word = me;
    long r = fx(&pi_word, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0, NULL, NULL, 0);
    CHECK(r == -EDEADLK, "lock of an own word: %ld", r);
    pi_word = me + 100000;
    r = fx(&pi_word, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0, NULL, NULL, 0);
    CHECK(r == -EPERM, "unlock of another's word: %ld", r);
    pi_word = 2; /* the kernel thread daemon */
    r = fx(&pi_word, FUTEX_TRYLOCK_PI | FUTEX_PRIVATE, 0, NULL, NULL, 0);
    CHECK(r == -EPERM, "lock of a kernel thread's word: %ld", r);
    /* Fits in the thread-id bits but lies above any id Linux hands out, so the owner lookup fails. */
    pi_word = 0x3ffffff0;
    r = fx(&pi_word, FUTEX_TRYLOCK_PI | FUTEX_PRIVATE, 0, NULL, NULL, 0);
    CHECK(r == -ESRCH, "lock of a word of nobody: %ld", r);

    /* a free word with the owner-died bit keeps it for the new owner */
    pi_word = OWNER_DIED;
    r = fx(&pi_word, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0, NULL, NULL, 0);
    CHECK(r == 0 && pi_word == (OWNER_DIED | me), "lock of a free died word: %ld, word %#x", r, pi_word);
    /* unlock without kernel waiters stores 0 even with the waiters bit */
    pi_word = me | WAITERS;
    r = fx(&pi_word, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0, NULL, NULL, 0);
    CHECK(r == 0 && pi_word == 0, "unlock: %ld, word %#x", r, pi_word);

    /* contention: the word is held, lockers block in the kernel and get
     * it handed over one after the other */
    pi_word = me;
    pthread_t t[3];
    for (int i = 0; i < 3; i++)
        pthread_create(&t[i], NULL, pi_locker, NULL);
    /* The lockers count themselves before they enter the kernel, so the sleep after this loop
       gives them time to queue. */
    while (__atomic_load_n(&pi_ready, __ATOMIC_SEQ_CST) < 3)
        sleep_ms(1);
    sleep_ms(50);
    /* The kernel adds the waiters bit when a locker queues. It tells the owner that the unlock has
       to go through the kernel. */
    CHECK(pi_word == (me | WAITERS), "held word with lockers: %#x", pi_word);
    r = fx(&pi_word, FUTEX_TRYLOCK_PI | FUTEX_PRIVATE, 0, NULL, NULL, 0);
    CHECK(r == -EDEADLK, "trylock by the owner: %ld", r);
    struct timespec past = {0, 0};
    /* One unlock is enough for all three joins below, because every locker that receives the word
       passes it on with its own unlock. */
    r = fx(&pi_word, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0, NULL, NULL, 0);
    CHECK(r == 0, "hand-over unlock: %ld", r);
    for (int i = 0; i < 3; i++) {
        void *ret;
        pthread_join(t[i], &ret);
        CHECK(ret == NULL, "PI locker %d: %ld", i, (long)ret);
    }
    CHECK(pi_word == 0, "word after all unlocks: %#x", pi_word);

    /* the kernel takes a free word for the caller */
    pi_word = 0;
    r = fx(&pi_word, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0, NULL, NULL, 0);
    CHECK(r == 0 && pi_word == me, "uncontended kernel lock: %ld %#x", r, pi_word);
    (void)past;
    r = fx(&pi_word, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0, NULL, NULL, 0);
    CHECK(r == 0 && pi_word == 0, "uncontended kernel unlock: %ld %#x", r, pi_word);
}

static void *pi_timed(void *arg)
{
    struct timespec abs;
    /* FUTEX_LOCK_PI takes an absolute real-time deadline without needing the clock flag, so a
       monotonic time would not do here. */
    clock_gettime(CLOCK_REALTIME, &abs);
    abs.tv_nsec += 50 * 1000000;
    if (abs.tv_nsec >= 1000000000) {
        abs.tv_sec++;
        abs.tv_nsec -= 1000000000;
    }
    long r = fx(&pi_word, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0, &abs, NULL, 0);
    /* The main thread still owns the word, so the try-lock must fail with EAGAIN; a time-out must
       not hand the lock over. */
    long r2 = fx(&pi_word, FUTEX_TRYLOCK_PI | FUTEX_PRIVATE, 0, NULL, NULL, 0);
    /* Two results in one number: -110 and -11 become -110011, which the caller builds from the
       same errno constants. */
    return (void *)(r * 1000 + r2);
}

static void test_pi_timeout(void)
{
    uint32_t me = (uint32_t)gettid_();
    pi_word = me;
    pthread_t t;
    pthread_create(&t, NULL, pi_timed, NULL);
    void *ret;
    pthread_join(t, &ret);
    CHECK((long)ret == -ETIMEDOUT * 1000 - EAGAIN, "timed PI lock / trylock: %ld", (long)ret);
    /* The main thread never unlocks through the kernel here; with the timed locker gone, storing 0
       is enough to leave the word free. */
    pi_word = 0;
}

/* ---- requeue onto a PI futex ---- */

static uint32_t cond_word, mutex_word;

static int requeue_pi_ready;

static void *requeue_pi_waiter(void *arg)
{
    __atomic_add_fetch(&requeue_pi_ready, 1, __ATOMIC_SEQ_CST);
    /* The target word is named in advance and must be the one the requeue call uses. A result of 0
       means that this thread already owns mutex_word when the call returns. */
    long r = fx(&cond_word, FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE, 0, NULL, &mutex_word, 0);
    if (r == 0) {
        uint32_t v = __atomic_load_n(&mutex_word, __ATOMIC_SEQ_CST);
        if ((v & 0x3fffffff) != (uint32_t)gettid_())
            return (void *)-1000L;
        /* Passes the mutex to the next waiter moved onto it. Without this unlock the remaining
           waiters would never return. */
        r = fx(&mutex_word, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0, NULL, NULL, 0);
    }
    return (void *)r;
}

static void test_requeue_pi(void)
{
    pthread_t t[3];
    cond_word = 0;
    mutex_word = 0;
    /* a plain waiter on the condition is refused by a PI requeue */
    struct waiter plain;
    start_waiter(&plain, &cond_word, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0, NULL);
    long r = fx(&cond_word, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 1, (void *)10, &mutex_word, 0);
    CHECK(r == -EINVAL, "PI requeue of a plain waiter: %ld", r);
    /* The plain waiter has to be gone before the PI waiters start, or the second requeue would
       meet it and be refused again. */
    wake_all_and_join(&cond_word, &plain, 1);

    for (int i = 0; i < 3; i++)
        pthread_create(&t[i], NULL, requeue_pi_waiter, NULL);
    while (__atomic_load_n(&requeue_pi_ready, __ATOMIC_SEQ_CST) < 3)
        sleep_ms(1);
    sleep_ms(50);
    /* the mutex is free: the first waiter gets it, the others queue on it */
    r = fx(&cond_word, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 1, (void *)10, &mutex_word, 0);
    /* One waiter that got the free mutex plus two moved onto it. The count of 10 is only an upper
       limit. */
    CHECK(r == 3, "PI requeue counted %ld, want 3", r);
    for (int i = 0; i < 3; i++) {
        void *ret;
        pthread_join(t[i], &ret);
        CHECK(ret == NULL, "requeue-PI waiter %d: %ld", i, (long)ret);
    }
    CHECK(mutex_word == 0, "mutex word at the end: %#x", mutex_word);
}

/* ---- shared futexes across processes ---- */

/* A file page mapped writable here and read-only at another address in a
 * child: both reach the same key through the file, not the address. */
static void test_shared(void)
{
    /* Private, read-only and never written, so there is no page of its own behind the mapping that
       could identify the futex. */
    uint32_t *ro = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(ro != MAP_FAILED, "mmap: %s", strerror(errno));
    if (ro == MAP_FAILED)
        return;
    /* the zero page has no key */
    long r = fx(ro, FUTEX_WAIT, 0, NULL, NULL, 0);
    CHECK(r == -EFAULT, "shared wait on the zero page: %ld", r);
    r = fx(ro, FUTEX_WAKE, 1, NULL, NULL, 0);
    CHECK(r == -EFAULT, "shared wake on the zero page: %ld", r);
    munmap(ro, 4096);

    mkdir("/tmp", 01777);
    int fd = open("/tmp/futex_shared", O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHECK(fd >= 0, "open: %s", strerror(errno));
    if (fd < 0)
        return;
    /* Two pages, so that the child can map the second one alone at file offset 4096. */
    CHECK(ftruncate(fd, 8192) == 0, "ftruncate: %s", strerror(errno));
    uint32_t *shared = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK(shared != MAP_FAILED, "mmap of the file: %s", strerror(errno));
    if (shared == MAP_FAILED) {
        close(fd);
        return;
    }
    /* 1024 words of 4 bytes are one page, so this is byte 4108 of the file. The child reaches it
       as word 3 of its one-page view. */
    uint32_t *word = shared + 1024 + 3; /* second page, offset 12 */
    *word = 0;
    pid_t pid = fork();
    if (pid == 0) {
        /* the same page, read-only and at another address: a wait only reads */
        uint32_t *view = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 4096);
        if (view == MAP_FAILED)
            _exit(2);
        /* A plain wait takes this as a duration, so the child ends by itself after ten seconds if
           no wake arrives, and waitpid below cannot block forever. */
        struct timespec limit = {10, 0};
        long w = fx(view + 3, FUTEX_WAIT, 0, &limit, NULL, 0);
        /* _exit skips the stdio flush and exit handlers inherited from the parent. The status
           tells the cases apart: 0 woken, 1 any other end of the wait, 2 no mapping. */
        _exit(w == 0 ? 0 : 1);
    }
    r = 0;
    /* The child may not be waiting yet, and a wake that finds nobody is not remembered. Up to 1000
       tries 5 ms apart give about five seconds, less than the child's own limit. */
    for (int i = 0; i < 1000 && r == 0; i++) {
        r = fx(word, FUTEX_WAKE, 1, NULL, NULL, 0);
        if (r == 0)
            sleep_ms(5);
    }
    CHECK(r == 1, "wake of another process's waiter through the file: %ld", r);
    int status;
    waitpid(pid, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the other process's wait: status %#x", status);
    /* a private wait on the file word is keyed by address: a shared wake
     * misses it */
    struct waiter w;
    start_waiter(&w, word, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0, NULL);
    r = fx(word, FUTEX_WAKE, 1, NULL, NULL, 0);
    CHECK(r == 0, "shared wake reached a private waiter: %ld", r);
    /* The helper takes the private bit from the waiter's own operation, so this wake does find it. */
    wake_all_and_join(word, &w, 1);
    munmap(shared, 8192);
    close(fd);
    unlink("/tmp/futex_shared");
}

/* ---- robust-list calls ---- */

static void test_robust_calls(void)
{
    /* Three 8-byte fields on a 64-bit system, the 24 bytes that the length argument must match
       exactly. */
    struct {
        void *list;
        long offset;
        void *pending;
    } head;
    /* Refused for its length alone, so this local structure never becomes the thread's registered
       list. */
    long r = syscall(SYS_set_robust_list, &head, 23);
    CHECK(r == -1 && errno == EINVAL, "set_robust_list with length 23");
    void *got;
    size_t len;
    /* Id 0 stands for the calling thread. */
    r = syscall(SYS_get_robust_list, 0, &got, &len);
    CHECK(r == 0 && len == 24, "get_robust_list of self: %ld, len %zu", r, len);
    r = syscall(SYS_get_robust_list, 0x3ffffff0, &got, &len);
    CHECK(r == -1 && errno == ESRCH, "get_robust_list of nobody");
    r = syscall(SYS_get_robust_list, 0, (void *)8, &len);
    CHECK(r == -1 && errno == EFAULT, "get_robust_list to a bad pointer");
}

int main(void)
{
    /* Each line goes out as it is finished, so messages printed before a hang are not lost when
       output goes to a pipe, and the fork in test_shared does not copy pending text. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    static const struct {
        const char *name;
        void (*fn)(void);
    } tests[] = {
        {"arguments", test_arguments}, {"timeouts", test_timeouts}, {"wake", test_wake},
        {"wake-op", test_wake_op},     {"requeue", test_requeue},   {"waitv", test_waitv},
        {"pi", test_pi},               {"pi-timeout", test_pi_timeout}, {"requeue-pi", test_requeue_pi},
        {"shared", test_shared},       {"robust-calls", test_robust_calls},
    };
    for (unsigned i = 0; i < sizeof(tests) / sizeof(tests[0]); i++) {
        /* The counter is shared by all tests, so a test has failed if it moved during the call.
           Later tests still run. */
        int before = failures;
        tests[i].fn();
        if (failures != before)
            printf("futex_calls: %s failed\n", tests[i].name);
    }
    if (failures)
        printf("futex_calls: %d failures\n", failures);
    /* The count itself would not do as a status, because only its low 8 bits survive: 256 failures
       would read as 0. */
    return failures ? 1 : 0;
}
