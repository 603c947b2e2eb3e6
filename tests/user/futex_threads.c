/* Threads of the C library over the kernel's futexes: creation and join,
 * and a mutex with a condition variable contended by four threads (on a
 * machine with several CPUs they really run at once). */
#include <pthread.h>
#include <stdio.h>

#define THREADS 4
#define ROUNDS 2000

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t turn_changed = PTHREAD_COND_INITIALIZER;
static long counter;
static int turn;

static void *add(void *arg)
{
    for (int i = 0; i < ROUNDS; i++) {
        pthread_mutex_lock(&lock);
        counter++;
        pthread_mutex_unlock(&lock);
    }
    return arg;
}

/* Each thread waits for its turn, so every hand-over goes through a wait
 * and a broadcast. */
static void *take_turns(void *arg)
{
    int me = (int)(long)arg;
    for (int i = 0; i < ROUNDS / 10; i++) {
        pthread_mutex_lock(&lock);
        while (turn % THREADS != me)
            pthread_cond_wait(&turn_changed, &lock);
        turn++;
        pthread_cond_broadcast(&turn_changed);
        pthread_mutex_unlock(&lock);
    }
    return NULL;
}

int main(void)
{
    pthread_t t[THREADS];
    for (long i = 0; i < THREADS; i++)
        if (pthread_create(&t[i], NULL, add, (void *)i)) {
            printf("futex_threads: pthread_create failed\n");
            return 1;
        }
    for (long i = 0; i < THREADS; i++) {
        void *ret;
        if (pthread_join(t[i], &ret) || ret != (void *)i) {
            printf("futex_threads: join %ld gave %p\n", i, ret);
            return 1;
        }
    }
    if (counter != THREADS * ROUNDS) {
        printf("futex_threads: counter %ld, want %d\n", counter, THREADS * ROUNDS);
        return 1;
    }
    for (long i = 0; i < THREADS; i++)
        if (pthread_create(&t[i], NULL, take_turns, (void *)i))
            return 1;
    for (int i = 0; i < THREADS; i++)
        pthread_join(t[i], NULL);
    if (turn != THREADS * (ROUNDS / 10)) {
        printf("futex_threads: %d turns, want %d\n", turn, THREADS * (ROUNDS / 10));
        return 1;
    }
    return 0;
}
