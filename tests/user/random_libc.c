/* The random-number interfaces through the C library: getrandom and
 * getentropy with their errors, many threads drawing at once (no two draws
 * alike), stdio reads of /dev/urandom, poll on /dev/random, splice both
 * ways, the entropy count through the ioctl and /proc/sys/kernel/random. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>

#define RNDGETENTCNT 0x80045200
#define THREADS 8
#define DRAWS 200

/* Thread t writes only to row t, so the threads need no lock, and main reads the rows after
   joining them all. */
static unsigned char draws[THREADS][DRAWS][16];

static void *drawer(void *arg)
{
    long t = (long)arg;
    /* Even draws may block and odd ones pass GRND_NONBLOCK, so both paths run at once across the
       threads. An error or a short count ends the thread with a non-null result, which main sees
       at the join. */
    for (int i = 0; i < DRAWS; i++)
        if (getrandom(draws[t][i], 16, i & 1 ? GRND_NONBLOCK : 0) != 16)
            return (void *)1;
    return NULL;
}

static int cmp16(const void *a, const void *b) { return memcmp(a, b, 16); }

#define FAIL(...)                                  \
    do {                                           \
        printf("random_libc: " __VA_ARGS__);       \
        printf("\n");                              \
        return 1;                                  \
    } while (0)

int main(void)
{
    unsigned char buf[512];
    /* 256 bytes is the most getentropy accepts in one call. */
    if (getentropy(buf, 256) != 0)
        FAIL("getentropy: %s", strerror(errno));
    if (getrandom(buf, sizeof(buf), GRND_INSECURE) != sizeof(buf))
        FAIL("getrandom insecure");
    errno = 0;
    if (getrandom(buf, 16, GRND_RANDOM | GRND_INSECURE) != -1 || errno != EINVAL)
        FAIL("random|insecure: errno %d", errno);
    errno = 0;
    /* Address 8 is not null but lies in the unmapped first page, so the copy out has to fail.
       Clearing errno first keeps the EINVAL of the previous check from being mistaken for this
       result. */
    if (getrandom((void *)8, 16, 0) != -1 || errno != EFAULT)
        FAIL("bad buffer: errno %d", errno);

    pthread_t th[THREADS];
    /* The index travels inside the pointer value itself, so no thread reads the loop variable
       while it changes. */
    for (long t = 0; t < THREADS; t++)
        if (pthread_create(&th[t], NULL, drawer, (void *)t) != 0)
            FAIL("pthread_create");
    for (int t = 0; t < THREADS; t++) {
        void *ret;
        pthread_join(th[t], &ret);
        if (ret)
            FAIL("thread %d: short draw", t);
    }
    /* Sorting all 1600 draws puts equal ones side by side, so comparing neighbours finds a repeat
       between any two threads. */
    qsort(draws, THREADS * DRAWS, 16, cmp16);
    for (int i = 1; i < THREADS * DRAWS; i++)
        if (memcmp(draws[0][i - 1], draws[0][i], 16) == 0)
            FAIL("two draws alike");

    FILE *f = fopen("/dev/urandom", "r");
    if (!f || fread(buf, 1, sizeof(buf), f) != sizeof(buf))
        FAIL("fread /dev/urandom");
    fclose(f);

    int fd = open("/dev/random", O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        FAIL("open /dev/random: %s", strerror(errno));
    struct pollfd p = { .fd = fd, .events = POLLIN | POLLOUT };
    /* The zero timeout makes poll answer at once, with the device readable and not writable. */
    if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN) || (p.revents & POLLOUT))
        FAIL("poll: revents %#x", p.revents);
    int count = -1;
    if (ioctl(fd, RNDGETENTCNT, &count) != 0 || count != 256)
        FAIL("RNDGETENTCNT: %d", count);
    if (read(fd, buf, 100) != 100)
        FAIL("read /dev/random");
    close(fd);

    /* splice both ways: the device into a pipe, a pipe into the device */
    int pfd[2];
    if (pipe(pfd) != 0)
        FAIL("pipe");
    fd = open("/dev/urandom", O_RDWR);
    if (fd < 0)
        FAIL("open /dev/urandom");
    /* 100 bytes fit in the empty pipe, so the splice does not wait for a reader. */
    if (splice(fd, NULL, pfd[1], NULL, 100, 0) != 100)
        FAIL("splice from urandom: %s", strerror(errno));
    /* Asking for 512 and getting exactly 100 shows the pipe held nothing more. */
    if (read(pfd[0], buf, sizeof(buf)) != 100)
        FAIL("read the pipe");
    if (write(pfd[1], "mixed in", 8) != 8 || splice(pfd[0], NULL, fd, NULL, 8, 0) != 8)
        FAIL("splice into urandom: %s", strerror(errno));
    close(fd);
    close(pfd[0]);
    close(pfd[1]);

    f = fopen("/proc/sys/kernel/random/entropy_avail", "r");
    /* count still holds 256 from the ioctl, so the check that fscanf converted one item is what
       proves a fresh value. */
    if (!f || fscanf(f, "%d", &count) != 1 || count != 256)
        FAIL("entropy_avail");
    fclose(f);
    return 0;
}
