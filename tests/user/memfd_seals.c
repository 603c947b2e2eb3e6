/* Anonymous memory files through the C library: memfd_create's flags and
 * names (as /proc shows them), every seal against the paths it closes
 * (write, truncate, fallocate, mmap, mprotect), the refusal of a write seal
 * while a writable shared mapping exists, and the errors of the calls. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Ends the whole process at the first failure, so later steps may rely on earlier ones and open
   descriptors are left to process exit. The first argument must be a string literal, because it is
   pasted onto the prefix. */
#define FAIL(...)                              \
    do {                                       \
        printf("memfd_seals: " __VA_ARGS__);   \
        printf("\n");                          \
        exit(1);                               \
    } while (0)

/* A call expected to fail with err. */
#define EXPECT_ERR(call, err)                                                     \
    do {                                                                          \
        errno = 0;                                                                \
        long r_ = (long)(call);                                                   \
        if (r_ != -1 || errno != (err))                                           \
            FAIL("line %d: %s gave %ld errno %d, want %d", __LINE__, #call, r_,   \
                 errno, (err));                                                   \
    } while (0)
/* Any result of zero or more passes, so a short write would go unnoticed; where the byte count
   matters the tests compare it themselves. */
#define EXPECT_OK(call)                                                            \
    do {                                                                           \
        errno = 0;                                                                 \
        if ((long)(call) < 0)                                                      \
            FAIL("line %d: %s: %s", __LINE__, #call, strerror(errno));             \
    } while (0)

/* Returns a descriptor the caller must close. Size 0 leaves the file empty; any other size is set
   here, before a caller can add seals that would refuse it. */
static int new_memfd(const char *name, unsigned flags, size_t size)
{
    int fd = memfd_create(name, flags);
    if (fd < 0)
        FAIL("memfd_create %s: %s", name, strerror(errno));
    if (size && ftruncate(fd, (off_t)size) != 0)
        FAIL("ftruncate %s: %s", name, strerror(errno));
    return fd;
}

static void names_and_flags(void)
{
    int fd = new_memfd("shown", MFD_CLOEXEC | MFD_ALLOW_SEALING, 0);
    if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC))
        FAIL("MFD_CLOEXEC left the descriptor open on exec");
    char path[64], link[512];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    /* readlink does not terminate the string, so one byte is held back for the zero stored at
       link[n]. */
    ssize_t n = readlink(path, link, sizeof(link) - 1);
    if (n < 0)
        FAIL("readlink %s: %s", path, strerror(errno));
    link[n] = 0;
    if (strcmp(link, "/memfd:shown (deleted)") != 0)
        FAIL("fd link reads '%s'", link);
    close(fd);

    fd = new_memfd("plain", 0, 0);
    if (fcntl(fd, F_GETFD) & FD_CLOEXEC)
        FAIL("close-on-exec without MFD_CLOEXEC");
    /* not opened for sealing: sealed against further seals */
    if (fcntl(fd, F_GET_SEALS) != F_SEAL_SEAL)
        FAIL("seals of an unsealable file: %d", fcntl(fd, F_GET_SEALS));
    EXPECT_ERR(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), EPERM);
    /* still an ordinary read-write file */
    EXPECT_OK(write(fd, "abc", 3));
    char buf[4] = {0};
    if (pread(fd, buf, 3, 0) != 3 || memcmp(buf, "abc", 3) != 0)
        FAIL("read back '%s'", buf);
    close(fd);

    /* Finds the name length limit from both sides: a terminator at index 249 gives 249 characters,
       which must work, and one at 250 gives 250, which must fail. Index 249 has to be refilled
       with 'n' first, or the string would still end there. */
    char name[260];
    memset(name, 'n', sizeof(name));
    name[249] = 0;
    fd = new_memfd(name, 0, 0);
    close(fd);
    name[249] = 'n';
    name[250] = 0;
    EXPECT_ERR(memfd_create(name, 0), EINVAL);
    EXPECT_ERR(memfd_create("x", 0x8), EINVAL);
    EXPECT_ERR(memfd_create("x", MFD_ALLOW_SEALING | (21u << 26)), EINVAL);
    /* Address 8 is not mapped, so the kernel's copy of the name fails and the call reports EFAULT. */
    EXPECT_ERR(memfd_create((const char *)8, 0), EFAULT);

    int p[2];
    /* A pipe does not support seals. The write end is used so that a descriptor lacking write
       access cannot be the reason for the refusal. */
    EXPECT_OK(pipe(p));
    EXPECT_ERR(fcntl(p[1], F_GET_SEALS), EINVAL);
    EXPECT_ERR(fcntl(p[1], F_ADD_SEALS, F_SEAL_SEAL), EINVAL);
    close(p[0]);
    close(p[1]);
}

static void size_seals(void)
{
    int fd = new_memfd("size", MFD_ALLOW_SEALING, 8192);
    EXPECT_ERR(fcntl(fd, F_ADD_SEALS, 0x20), EINVAL);
    EXPECT_OK(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK));
    /* Only shrinking is sealed so far: 8192 to 4096 is refused while 8192 to 12288 passes. Once
       growth is sealed too, the size is fixed at 12288. */
    EXPECT_ERR(ftruncate(fd, 4096), EPERM);
    EXPECT_OK(ftruncate(fd, 12288));
    EXPECT_OK(fcntl(fd, F_ADD_SEALS, F_SEAL_GROW));
    if (fcntl(fd, F_GET_SEALS) != (F_SEAL_SHRINK | F_SEAL_GROW))
        FAIL("size seals read %d", fcntl(fd, F_GET_SEALS));
    EXPECT_ERR(ftruncate(fd, 16384), EPERM);
    /* Offset 12288 is the first byte past the end, so even one byte would grow the file. The
       fallocate after it covers 8192 to 16384 and would grow it by 4096. */
    EXPECT_ERR(pwrite(fd, "x", 1, 12288), EPERM);
    EXPECT_ERR(fallocate(fd, 0, 8192, 8192), EPERM);
    /* inside the size everything still works */
    EXPECT_OK(ftruncate(fd, 12288));
    if (pwrite(fd, "inside", 6, 100) != 6)
        FAIL("write inside a size-sealed file: %s", strerror(errno));
    EXPECT_OK(fallocate(fd, 0, 0, 12288));
    close(fd);
}

static void write_seal(void)
{
    int fd = new_memfd("write", MFD_ALLOW_SEALING, 8192);
    char *w = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (w == MAP_FAILED)
        FAIL("shared writable mmap: %s", strerror(errno));
    /* This text is the reference for the rest of the function: it is read back through a later
       mapping and through pread to show that nothing changed it. */
    strcpy(w, "kept");
    EXPECT_ERR(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), EBUSY);
    if (fcntl(fd, F_GET_SEALS) != 0)
        FAIL("a refused write seal changed the seals to %d", fcntl(fd, F_GET_SEALS));
    /* a shared mapping made read-only can still be made writable again */
    EXPECT_OK(mprotect(w, 8192, PROT_READ));
    /* Read-only protection is not enough to free the file for the seal, since the mapping could
       regain write access. Only the munmap that follows lets F_SEAL_WRITE succeed. */
    EXPECT_ERR(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), EBUSY);
    EXPECT_OK(munmap(w, 8192));

    EXPECT_OK(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE));
    EXPECT_ERR(write(fd, "x", 1), EPERM);
    EXPECT_ERR(pwrite(fd, "x", 1, 0), EPERM);
    /* Punching a hole keeps the size but zeroes the contents, so it counts as a write. */
    EXPECT_ERR(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), EPERM);
    /* EXPECT_ERR works for mmap as well, because MAP_FAILED converts to -1. */
    EXPECT_ERR(mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), EPERM);
    char *r = mmap(NULL, 8192, PROT_READ, MAP_SHARED, fd, 0);
    if (r == MAP_FAILED)
        FAIL("read-only shared mmap of a write-sealed file: %s", strerror(errno));
    if (strcmp(r, "kept") != 0)
        FAIL("contents lost: '%s'", r);
    /* This mapping was made after the seal, so it can never become writable, unlike the earlier
       one that was only switched to read-only. The error is EACCES, from the mapping's own limits,
       not the EPERM of the file calls. */
    EXPECT_ERR(mprotect(r, 8192, PROT_READ | PROT_WRITE), EACCES);
    munmap(r, 8192);
    /* private copies do not reach the file */
    char *c = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (c == MAP_FAILED)
        FAIL("private mmap of a write-sealed file: %s", strerror(errno));
    /* The store gives this mapping its own copy of the page, so pread must still find "kept" and
       not "Kept". */
    c[0] = 'K';
    char buf[5] = {0};
    if (pread(fd, buf, 4, 0) != 4 || strcmp(buf, "kept") != 0)
        FAIL("a private write reached the file: '%s'", buf);
    munmap(c, 8192);

    /* From here the set of seals is frozen: adding F_SEAL_GROW fails, and the final read must show
       just the two seals added before. */
    EXPECT_OK(fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL));
    EXPECT_ERR(fcntl(fd, F_ADD_SEALS, F_SEAL_GROW), EPERM);
    if (fcntl(fd, F_GET_SEALS) != (F_SEAL_WRITE | F_SEAL_SEAL))
        FAIL("final seals %d", fcntl(fd, F_GET_SEALS));
    close(fd);
}

static void future_write_seal(void)
{
    int fd = new_memfd("future", MFD_ALLOW_SEALING, 4096);
    char *w = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (w == MAP_FAILED)
        FAIL("shared writable mmap: %s", strerror(errno));
    /* Succeeds although w is still a writable shared mapping, the case in which F_SEAL_WRITE gives
       EBUSY. Existing mappings keep their access; write calls and new writable shared mappings are
       refused. */
    EXPECT_OK(fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE));
    /* the mapping made before the seal keeps writing */
    strcpy(w, "old map");
    /* Eight zeroed bytes hold the seven characters read plus a terminator, which strcmp needs. */
    char buf[8] = {0};
    if (pread(fd, buf, 7, 0) != 7 || strcmp(buf, "old map") != 0)
        FAIL("write through the earlier mapping lost: '%s'", buf);
    EXPECT_ERR(write(fd, "x", 1), EPERM);
    EXPECT_ERR(mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), EPERM);
    char *r = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (r == MAP_FAILED)
        FAIL("read-only shared mmap: %s", strerror(errno));
    EXPECT_ERR(mprotect(r, 4096, PROT_READ | PROT_WRITE), EACCES);
    munmap(r, 4096);
    munmap(w, 4096);
    close(fd);
}

/* Seals restrict writers: a read-only descriptor of the same file may not
 * add them. */
static void read_only_descriptor(void)
{
    int fd = new_memfd("ro", MFD_ALLOW_SEALING, 4096);
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    /* Opening the /proc path makes a new open file with its own read-only mode; a dup would share
       the read-write mode of fd and the refusal could not be tested. */
    int ro = open(path, O_RDONLY);
    if (ro < 0)
        FAIL("reopen %s: %s", path, strerror(errno));
    EXPECT_ERR(fcntl(ro, F_ADD_SEALS, F_SEAL_GROW), EPERM);
    /* Reading the seals needs no write access, and the result of 0 also shows that the refused
       call added nothing. */
    if (fcntl(ro, F_GET_SEALS) != 0)
        FAIL("seals through the read-only descriptor: %d", fcntl(ro, F_GET_SEALS));
    EXPECT_OK(fcntl(fd, F_ADD_SEALS, F_SEAL_GROW));
    /* The seal was added through fd but is seen through ro, so it belongs to the file and not to a
       descriptor. */
    if (fcntl(ro, F_GET_SEALS) != F_SEAL_GROW)
        FAIL("the seal is not on the file");
    close(ro);
    close(fd);
}

#ifndef SYS_memfd_secret
/* Fallback for C library headers that do not define this system call number. */
#define SYS_memfd_secret 447
#endif

/* Secret memory is off unless the machine was booted to allow it. */
static void secret_memory(void)
{
    EXPECT_ERR(syscall(SYS_memfd_secret, 0), ENOSYS);
}

/* Each test makes its own files, so the order does not matter. A failure exits with 1 inside the
   test, so reaching the return means that every check passed. */
int main(void)
{
    names_and_flags();
    size_seals();
    write_seal();
    future_write_seal();
    read_only_descriptor();
    secret_memory();
    return 0;
}
