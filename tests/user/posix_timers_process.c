/* POSIX timers belong to one process: a forked child does not see its
   parent's timers (and cannot delete them), timers aimed at one thread
   (the C library's SIGEV_THREAD runs its callback that way) reach that
   thread, and a thread id of another process is refused. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile int notified;

static void on_expiry(union sigval v)
{
    (void)v;
    __atomic_store_n(&notified, 1, __ATOMIC_SEQ_CST);
}

int main(void)
{
    timer_t mine;
    struct sigevent ev;
    memset(&ev, 0, sizeof(ev));
    ev.sigev_notify = SIGEV_NONE;
    if (timer_create(CLOCK_MONOTONIC, &ev, &mine) != 0) {
        printf("timer_create: %s\n", strerror(errno));
        return 1;
    }
    struct itimerspec far = {{0, 0}, {100, 0}}, cur;
    if (timer_settime(mine, 0, &far, NULL) != 0) {
        printf("timer_settime: %s\n", strerror(errno));
        return 2;
    }

    pid_t pid = fork();
    if (pid == 0) {
        /* The parent's timer id means nothing here. */
        if (timer_gettime(mine, &cur) == 0 || errno != EINVAL)
            _exit(10);
        if (timer_delete(mine) == 0 || errno != EINVAL)
            _exit(11);
        /* A timer of the child's own does not disturb the parent's. */
        timer_t child;
        if (timer_create(CLOCK_MONOTONIC, &ev, &child) != 0)
            _exit(12);
        _exit(0);
    }
    int status;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        printf("child: status %#x\n", status);
        return 3;
    }
    if (timer_gettime(mine, &cur) != 0 || cur.it_value.tv_sec < 90) {
        printf("own timer after the child: %s, %ld s\n", strerror(errno), (long)cur.it_value.tv_sec);
        return 4;
    }

    /* A thread id outside the process is refused. */
    struct sigevent to_thread;
    memset(&to_thread, 0, sizeof(to_thread));
    to_thread.sigev_notify = SIGEV_THREAD_ID;
    to_thread.sigev_signo = SIGUSR1;
    to_thread.sigev_notify_thread_id = pid; /* the child, waited for: gone */
    timer_t bad;
    if (syscall(SYS_timer_create, CLOCK_MONOTONIC, &to_thread, &bad) == 0 || errno != EINVAL) {
        printf("foreign thread id accepted\n");
        return 5;
    }
    to_thread.sigev_notify_thread_id = 1; /* init: another process */
    if (getpid() != 1 && (syscall(SYS_timer_create, CLOCK_MONOTONIC, &to_thread, &bad) == 0 || errno != EINVAL)) {
        printf("thread id of another process accepted\n");
        return 6;
    }

    /* Callbacks in a thread: the library aims the signal at its helper thread. */
    struct sigevent cb;
    memset(&cb, 0, sizeof(cb));
    cb.sigev_notify = SIGEV_THREAD;
    cb.sigev_notify_function = on_expiry;
    timer_t t;
    if (timer_create(CLOCK_MONOTONIC, &cb, &t) != 0) {
        printf("timer_create SIGEV_THREAD: %s\n", strerror(errno));
        return 7;
    }
    struct itimerspec soon = {{0, 0}, {0, 10 * 1000 * 1000}};
    if (timer_settime(t, 0, &soon, NULL) != 0) {
        printf("timer_settime SIGEV_THREAD: %s\n", strerror(errno));
        return 8;
    }
    for (int i = 0; i < 200 && !__atomic_load_n(&notified, __ATOMIC_SEQ_CST); i++)
        usleep(5000);
    if (!notified) {
        printf("SIGEV_THREAD callback never ran\n");
        return 9;
    }
    timer_delete(t);
    timer_delete(mine);
    return 0;
}
