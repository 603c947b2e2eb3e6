/*
 * Runs its checks in sequence in one thread, and a failure returns its own status from 1 to 6,
 * which tells which check failed.
 */
#include <stdio.h>
#include <time.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>
#include <string.h>
/* nanosleep from the C library: the sleep lasts at least as asked, bad times
   are refused, and a signal reports the time left. */
static void on_alarm(int s) { (void)s; }
int main(void)
{
    struct timespec a, b, req = {0, 20 * 1000 * 1000}, rem;
    clock_gettime(CLOCK_MONOTONIC, &a);
    if (nanosleep(&req, NULL) != 0) { printf("nanosleep: %s\n", strerror(errno)); return 1; }
    clock_gettime(CLOCK_MONOTONIC, &b);
    /* The nanosecond part may be negative: from 1.99 s to 2.01 s gives 1000000000 - 980000000 =
       20000000. */
    long ns = (b.tv_sec - a.tv_sec) * 1000000000L + (b.tv_nsec - a.tv_nsec);
    if (ns < 20 * 1000 * 1000) { printf("slept %ld ns\n", ns); return 2; }
    struct timespec bad = {0, 1000000000L};
    if (nanosleep(&bad, NULL) != -1 || errno != EINVAL) { printf("bad time accepted\n"); return 3; }
    /* Without a handler SIGALRM would end the process instead of interrupting the sleep. */
    struct sigaction sa; memset(&sa, 0, sizeof(sa)); sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, NULL);
    alarm(1);
    struct timespec longer = {5, 0};
    if (nanosleep(&longer, &rem) != -1 || errno != EINTR) { printf("not interrupted\n"); return 4; }
    /* About 4 s remain, and 3.99 s has tv_sec 3. */
    if (rem.tv_sec < 3 || rem.tv_sec > 4) { printf("remaining %ld s\n", (long)rem.tv_sec); return 5; }
    if (usleep(1000) != 0 || sleep(0) != 0) { printf("usleep/sleep failed\n"); return 6; }
    return 0;
}
