/* The energy-aware placement switch /proc/sys/kernel/sched_energy_aware:
 * 1 by default, the administrator may write 0 and 1 (values outside are
 * refused), and a process without the administrator capability cannot
 * write it even through a descriptor opened while it still had it. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define PATH "/proc/sys/kernel/sched_energy_aware"

#define FAIL(...)                                  \
    do {                                           \
        printf("sched_energy_aware: " __VA_ARGS__); \
        printf("\n");                              \
        return 1;                                  \
    } while (0)

static int value(void)
{
    char buf[16] = {0};
    int fd = open(PATH, O_RDONLY);
    if (fd < 0)
        return -1;
    int n = (int)read(fd, buf, sizeof(buf) - 1);
    close(fd);
    return n > 0 ? buf[0] - '0' : -1;
}

static int put(const char *s)
{
    int fd = open(PATH, O_WRONLY);
    if (fd < 0)
        return -errno;
    int r = (int)write(fd, s, strlen(s));
    int e = errno;
    close(fd);
    return r < 0 ? -e : 0;
}

int main(void)
{
    if (value() != 1)
        FAIL("default %d", value());
    if (put("0\n") != 0 || value() != 0)
        FAIL("write 0");
    if (put("1\n") != 0 || value() != 1)
        FAIL("write 1");
    if (put("2\n") != -EINVAL || value() != 1)
        FAIL("write 2 accepted");

    int fd = open(PATH, O_WRONLY);
    if (fd < 0)
        FAIL("open: %s", strerror(errno));
    pid_t pid = fork();
    if (pid == 0) {
        if (setuid(65534) != 0)
            _exit(2);
        _exit(write(fd, "0\n", 2) == -1 && errno == EPERM ? 0 : 1);
    }
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        FAIL("unprivileged write: status %#x", status);
    close(fd);
    if (value() != 1)
        FAIL("changed by the unprivileged write");
    return 0;
}
