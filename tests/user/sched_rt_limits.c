/* The limits on real-time scheduling time: a SCHED_FIFO task that never
   sleeps is warned with SIGXCPU at its soft RLIMIT_RTTIME and once more a
   second of run later, then killed at the hard limit; sleeping starts the
   count afresh; and a deadline task that asked to hear of overruns gets
   SIGXCPU when it runs past its budget. */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int report_fd = -1;
static volatile sig_atomic_t xcpu_seen;

static void on_xcpu(int s)
{
    (void)s;
    xcpu_seen++;
    char c = 'x';
    if (write(report_fd, &c, 1) != 1)
        _exit(90);
}

static long cpu_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

static void spin_ms(long ms)
{
    long end = cpu_ms() + ms;
    while (cpu_ms() < end)
        ;
}

/* The C library leaves the policy calls to the system call itself. */
static int become_fifo(void)
{
    struct sched_param sp = {.sched_priority = 10};
    return (int)syscall(SYS_sched_setscheduler, 0, SCHED_FIFO, &sp);
}

static void catch_xcpu(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_xcpu;
    sigaction(SIGXCPU, &sa, NULL);
}

/* Runs `body` in a child whose SIGXCPU handler writes one byte per signal
   into a pipe; answers the wait status and the number of signals. */
static int in_child(void (*body)(void), int *status, int *warnings)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        close(p[0]);
        report_fd = p[1];
        catch_xcpu();
        body();
        _exit(0);
    }
    close(p[1]);
    if (waitpid(pid, status, 0) != pid)
        return -1;
    char buf[64];
    ssize_t n = read(p[0], buf, sizeof(buf));
    close(p[0]);
    *warnings = n < 0 ? 0 : (int)n;
    return 0;
}

/* Soft 50 ms, hard 1.1 s: warnings at 50 ms and 1.05 s, death at 1.1 s. */
static void busy_fifo(void)
{
    struct rlimit rl = {.rlim_cur = 50000, .rlim_max = 1100000};
    if (setrlimit(RLIMIT_RTTIME, &rl) != 0)
        _exit(80);
    if (become_fifo() != 0)
        _exit(81);
    for (;;)
        ;
}

/* 300 ms of real-time run in 10 ms pieces, each after a short sleep: far
   past the 100 ms hard limit in total, but never in one stretch. */
static void sleepy_fifo(void)
{
    struct rlimit rl = {.rlim_cur = 60000, .rlim_max = 100000};
    if (setrlimit(RLIMIT_RTTIME, &rl) != 0)
        _exit(80);
    if (become_fifo() != 0)
        _exit(81);
    for (int i = 0; i < 30; i++) {
        spin_ms(10);
        usleep(1000);
    }
    _exit(xcpu_seen ? 82 : 0);
}

struct dl_attr {
    uint32_t size;
    uint32_t sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime;
    uint64_t sched_deadline;
    uint64_t sched_period;
};
#define DL_POLICY 6
#define DL_FLAG_OVERRUN 0x04

/* 2 ms of budget every 20 ms, spinning for 200 ms: overruns at once. */
static void overrunning_deadline(void)
{
    struct dl_attr a;
    memset(&a, 0, sizeof(a));
    a.size = sizeof(a);
    a.sched_policy = DL_POLICY;
    a.sched_flags = DL_FLAG_OVERRUN;
    a.sched_runtime = 2 * 1000 * 1000;
    a.sched_deadline = a.sched_period = 20 * 1000 * 1000;
    if (syscall(SYS_sched_setattr, 0, &a, 0) != 0)
        _exit(83);
    for (int i = 0; i < 20 && !xcpu_seen; i++)
        spin_ms(10);
    _exit(xcpu_seen ? 0 : 84);
}

int main(void)
{
    int status, warnings;
    if (in_child(busy_fifo, &status, &warnings) != 0) {
        printf("busy: fork/wait: %s\n", strerror(errno));
        return 1;
    }
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL || warnings != 2) {
        printf("busy: status %#x, %d SIGXCPU\n", status, warnings);
        return 2;
    }
    if (in_child(sleepy_fifo, &status, &warnings) != 0) {
        printf("sleepy: fork/wait: %s\n", strerror(errno));
        return 3;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || warnings != 0) {
        printf("sleepy: status %#x, %d SIGXCPU\n", status, warnings);
        return 4;
    }
    if (in_child(overrunning_deadline, &status, &warnings) != 0) {
        printf("deadline: fork/wait: %s\n", strerror(errno));
        return 5;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || warnings < 1) {
        printf("deadline: status %#x, %d SIGXCPU\n", status, warnings);
        return 6;
    }
    return 0;
}
