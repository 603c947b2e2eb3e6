/* Priority-inheritance mutexes of the C library (PTHREAD_PRIO_INHERIT):
 * four threads contend for one, trylock on a held one fails with EBUSY,
 * and a timed lock on a held one gives ETIMEDOUT. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define THREADS 4
#define ROUNDS 3000

static pthread_mutex_t m;
static long counter;
static int failures;

static void *add(void *arg)
{
    /* A thread's return value tells main which call failed: 1 for the lock, 2 for the unlock, NULL
       for neither. */
    for (int i = 0; i < ROUNDS; i++) {
        int e = pthread_mutex_lock(&m);
        if (e) {
            printf("futex_pi: lock: %s\n", strerror(e));
            return (void *)1;
        }
        /* A plain increment, so only the mutex keeps updates from being lost; a lost one leaves
           the total below 4 * 3000 = 12000 in main. */
        counter++;
        if (pthread_mutex_unlock(&m))
            return (void *)2;
    }
    return NULL;
}

static void *try_and_time(void *arg)
{
    int e = pthread_mutex_trylock(&m);
    if (e != EBUSY) {
        printf("futex_pi: trylock of a held mutex: %d\n", e);
        failures++;
    }
    struct timespec abs;
    /* pthread_mutex_timedlock takes an absolute CLOCK_REALTIME deadline, not a duration, so the 50
       ms are added to the current time. */
    clock_gettime(CLOCK_REALTIME, &abs);
    abs.tv_nsec += 50 * 1000000;
    /* tv_nsec must stay below one second or the timed lock fails with EINVAL. For example
       980000000 + 50000000 = 1030000000 becomes one more second and 30000000 ns. */
    if (abs.tv_nsec >= 1000000000) {
        abs.tv_sec++;
        abs.tv_nsec -= 1000000000;
    }
    e = pthread_mutex_timedlock(&m, &abs);
    if (e != ETIMEDOUT) {
        printf("futex_pi: timed lock of a held mutex: %d\n", e);
        failures++;
    }
    return NULL;
}

int main(void)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    if (pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT)) {
        printf("futex_pi: setprotocol failed\n");
        return 1;
    }
    pthread_mutex_init(&m, &a);

    pthread_t t[THREADS];
    for (int i = 0; i < THREADS; i++)
        pthread_create(&t[i], NULL, add, NULL);
    for (int i = 0; i < THREADS; i++) {
        void *r;
        pthread_join(t[i], &r);
        if (r) {
            printf("futex_pi: thread %d failed (%ld)\n", i, (long)r);
            failures++;
        }
    }
    if (counter != THREADS * ROUNDS) {
        printf("futex_pi: counter %ld, want %d\n", counter, THREADS * ROUNDS);
        failures++;
    }

    /* Main holds the lock until the join returns, so both attempts meet a held mutex and failures
       has one writer at a time. */
    pthread_mutex_lock(&m);
    pthread_create(&t[0], NULL, try_and_time, NULL);
    pthread_join(t[0], NULL);
    pthread_mutex_unlock(&m);
    return failures ? 1 : 0;
}
