/* Pseudo terminals through the C library: posix_openpt, grantpt, unlockpt,
 * ptsname and openpty; a child that makes the slave its controlling
 * terminal gets SIGWINCH when the master resizes it and SIGINT through the
 * master's signal request; the master reads EIO once every slave is gone. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#define CHECK(cond)                                                                      \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            printf("pty_openpty: line %d: %s (errno %d)\n", __LINE__, #cond, errno);     \
            exit(1);                                                                     \
        }                                                                                \
    } while (0)

static volatile sig_atomic_t got_winch, got_int;
static void on_winch(int sig) { got_winch = 1; }
static void on_int(int sig) { got_int = 1; }

/* The child: a session of its own with the slave as its terminal. */
static int child(const char *name)
{
    if (setsid() < 0)
        return 10;
    int s = open(name, O_RDWR);
    if (s < 0)
        return 11;
    if (tcgetpgrp(s) != getpid())
        return 12;
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGWINCH);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &old);
    signal(SIGWINCH, on_winch);
    signal(SIGINT, on_int);
    if (write(s, "r", 1) != 1)
        return 13;
    while (!got_winch)
        sigsuspend(&old);
    struct winsize ws;
    if (ioctl(s, TIOCGWINSZ, &ws) != 0 || ws.ws_row != 40 || ws.ws_col != 100)
        return 14;
    if (write(s, "w", 1) != 1)
        return 15;
    while (!got_int)
        sigsuspend(&old);
    return 0;
}

int main(void)
{
    mkdir("/dev/pts", 0755);
    struct stat st;
    if (stat("/dev/pts/ptmx", &st) != 0)
        CHECK(mount("devpts", "/dev/pts", "devpts", 0, "mode=620,ptmxmode=000") == 0);

    int m = posix_openpt(O_RDWR | O_NOCTTY);
    CHECK(m >= 0);
    CHECK(isatty(m));
    CHECK(grantpt(m) == 0);
    const char *name = ptsname(m);
    CHECK(name && strncmp(name, "/dev/pts/", 9) == 0);
    char slave_name[64];
    snprintf(slave_name, sizeof(slave_name), "%s", name);
    CHECK(open(slave_name, O_RDWR | O_NOCTTY) < 0 && errno == EIO); /* still locked */
    CHECK(unlockpt(m) == 0);
    CHECK(stat(slave_name, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 136);

    /* the slave's settings: canonical with echo, 8 bits */
    int s = open(slave_name, O_RDWR | O_NOCTTY);
    CHECK(s >= 0);
    struct termios t;
    CHECK(tcgetattr(s, &t) == 0);
    CHECK((t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_cflag & CSIZE) == CS8);
    CHECK(cfgetospeed(&t) == B38400);

    /* a child whose controlling terminal is the slave */
    pid_t pid = fork();
    CHECK(pid >= 0);
    if (pid == 0)
        _exit(child(slave_name));
    char c = 0;
    CHECK(read(m, &c, 1) == 1 && c == 'r');
    struct winsize ws = {.ws_row = 40, .ws_col = 100};
    CHECK(ioctl(m, TIOCSWINSZ, &ws) == 0);
    CHECK(read(m, &c, 1) == 1 && c == 'w');
    CHECK(ioctl(m, TIOCSIG, SIGINT) == 0);
    int status = 0;
    CHECK(waitpid(pid, &status, 0) == pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        printf("pty_openpty: child status %#x\n", status);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    /* every slave gone: the master reads EIO */
    close(s);
    CHECK(read(m, &c, 1) < 0 && errno == EIO);
    close(m);
    CHECK(stat(slave_name, &st) < 0 && errno == ENOENT);

    /* openpty: settings and window size given at creation */
    int am, as;
    char an[64];
    struct termios raw;
    memset(&raw, 0, sizeof(raw));
    cfmakeraw(&raw);
    cfsetspeed(&raw, B38400);
    struct winsize aw = {.ws_row = 12, .ws_col = 34};
    CHECK(openpty(&am, &as, an, &raw, &aw) == 0);
    CHECK(ioctl(as, TIOCGWINSZ, &ws) == 0 && ws.ws_row == 12 && ws.ws_col == 34);
    CHECK(tcgetattr(as, &t) == 0 && !(t.c_lflag & ICANON));
    CHECK(write(am, "abc", 3) == 3);
    char buf[8];
    CHECK(read(as, buf, sizeof(buf)) == 3 && memcmp(buf, "abc", 3) == 0);
    CHECK(write(as, "\n", 1) == 1); /* raw: no carriage return added */
    CHECK(read(am, buf, sizeof(buf)) == 1 && buf[0] == '\n');
    close(as);
    close(am);
    printf("pty_openpty: ok (%s)\n", an);
    return 0;
}
