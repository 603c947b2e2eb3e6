/* The test runner of the user-program archive. As /init it runs every
 * program in /tests in name order, each in its own child (and process
 * group) with a time limit, prints "PASS name" or "FAIL name (why)" per
 * program and "N passed, N failed" at the end, then powers the machine off.
 * A program passes when it exits with status 0. It uses only the C
 * library's own definitions, never the kernel's headers. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define TEST_DIR "/tests"
#define LIMIT_SECONDS 60
#define MAX_PROGRAMS 512

/* Started by the kernel, fds 0-2 may be missing (no /dev/console in the
 * archive): reach the console through devtmpfs. */
static void open_console(void)
{
    if (fcntl(1, F_GETFD) >= 0)
        return;
    mkdir("/dev", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
    int fd = open("/dev/console", O_RDWR);
    if (fd < 0)
        return;
    for (int i = 0; i < 3; i++)
        if (fd != i)
            dup2(fd, i);
    if (fd > 2)
        close(fd);
}

/* What test programs may expect of a small system. */
static void mount_basics(void)
{
    if (access("/dev/null", F_OK) != 0) {
        mkdir("/dev", 0755);
        mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
    }
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0, NULL);
    mkdir("/sys", 0555);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    mkdir("/tmp", 01777);
}

static int by_name(const void *a, const void *b) { return strcmp(*(char *const *)a, *(char *const *)b); }

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* Runs one program; 0 when it passed, else fills `why`. */
static int run_one(const char *name, char *why, size_t len)
{
    char path[512];
    snprintf(path, sizeof(path), "%s/%s", TEST_DIR, name);
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        snprintf(why, len, "fork: %s", strerror(errno));
        return -1;
    }
    if (pid == 0) {
        setpgid(0, 0);
        execl(path, name, (char *)NULL);
        _exit(127);
    }
    setpgid(pid, pid);
    double end = now() + LIMIT_SECONDS;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR) {
            snprintf(why, len, "waitpid: %s", strerror(errno));
            return -1;
        }
        if (now() > end) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            snprintf(why, len, "timeout after %d s", LIMIT_SECONDS);
            return -1;
        }
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, NULL);
    }
    /* whatever the program left in its group goes with it */
    kill(-pid, SIGKILL);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    if (WIFEXITED(status))
        snprintf(why, len, "exit %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        snprintf(why, len, "signal %d", WTERMSIG(status));
    else
        snprintf(why, len, "status 0x%x", status);
    return -1;
}

int main(void)
{
    int as_init = getpid() == 1;
    if (as_init) {
        open_console();
        mount_basics();
    }
    setvbuf(stdout, NULL, _IOLBF, 0);

    static char *names[MAX_PROGRAMS];
    int count = 0;
    DIR *dir = opendir(TEST_DIR);
    if (!dir) {
        printf("runner: cannot open %s: %s\n", TEST_DIR, strerror(errno));
    } else {
        struct dirent *de;
        while ((de = readdir(dir)) && count < MAX_PROGRAMS) {
            if (de->d_name[0] == '.')
                continue;
            names[count++] = strdup(de->d_name);
        }
        closedir(dir);
    }
    qsort(names, count, sizeof(names[0]), by_name);

    int passed = 0, failed = 0;
    printf("runner: %d programs\n", count);
    for (int i = 0; i < count; i++) {
        char why[128] = "";
        if (run_one(names[i], why, sizeof(why)) == 0) {
            printf("PASS %s\n", names[i]);
            passed++;
        } else {
            printf("FAIL %s (%s)\n", names[i], why);
            failed++;
        }
    }
    if (!dir)
        failed++;
    printf("%d passed, %d failed\n", passed, failed);
    fflush(stdout);
    if (!as_init)
        return failed ? 1 : 0;
    sync();
    reboot(RB_POWER_OFF);
    for (;;)
        pause();
}
