/* A core dump of a process with two threads: the second thread crashes
 * with SIGSEGV while the first sleeps. The parent sees the core-dumped
 * status, and the core file has one NT_PRSTATUS note per thread, the
 * crashing thread's first, and the process notes after it. */
#define _GNU_SOURCE
#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define CORE_FILE "/splice_threads_core"
#define PATTERN "/proc/sys/kernel/core_pattern"

/* The volatile store keeps the compiler from dropping the write. The signal is raised on this
   thread, but its default action ends the whole process. */
static void *crash(void *arg)
{
    *(volatile int *)arg = 1; /* a null pointer */
    return NULL;
}

static int fail(const char *what)
{
    printf("splice_core_threads: %s\n", what);
    return 1;
}

/* Without O_CREAT a missing file is an error, and a short write counts as a failure too. */
static int write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_TRUNC);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

int main(void)
{
    char saved[256] = "";
    int fd = open(PATTERN, O_RDONLY);
    if (fd < 0)
        return fail("no core_pattern file");
    ssize_t n = read(fd, saved, sizeof(saved) - 1);
    close(fd);
    if (n <= 0)
        return fail("core_pattern unreadable");
    saved[n] = 0;
    /* The pattern applies to the whole system, hence the saved copy. The absolute path makes the
       dump independent of the child's working directory. */
    if (write_file(PATTERN, CORE_FILE) != 0)
        return fail("core_pattern not writable");
    /* A core left by an earlier run would otherwise satisfy the open below. */
    unlink(CORE_FILE);

    int pipefd[2];
    if (pipe(pipefd) != 0)
        return fail("pipe");
    pid_t child = fork();
    if (child == 0) {
        /* A soft core limit of 0 would suppress the dump. */
        struct rlimit r = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &r);
        pthread_t t;
        if (pthread_create(&t, NULL, crash, NULL) != 0)
            _exit(3);
        /* The first thread must stay alive until the crash, or the dump would not show two
           sleeping and crashing threads. */
        for (;;)
            pause();
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return fail("waitpid");
    /* Restored before the status is judged, so the failure returns below leave the setting as it
       was found. */
    write_file(PATTERN, saved);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV || !WCOREDUMP(status)) {
        printf("splice_core_threads: status %#x\n", status);
        return 1;
    }

    fd = open(CORE_FILE, O_RDONLY);
    if (fd < 0)
        return fail("no core file");
    struct stat st;
    fstat(fd, &st);
    unsigned char *buf = malloc((size_t)st.st_size);
    if (!buf || read(fd, buf, (size_t)st.st_size) != st.st_size)
        return fail("core file unreadable");
    close(fd);
    /* The contents are in buf and the mode in st, so the checks below no longer need the file. */
    unlink(CORE_FILE);
    if ((st.st_mode & 07777) != 0600)
        return fail("core file mode");

    Elf64_Ehdr *eh = (Elf64_Ehdr *)buf;
    if (memcmp(eh->e_ident, ELFMAG, SELFMAG) || eh->e_type != ET_CORE || eh->e_machine != EM_AARCH64)
        return fail("not an AArch64 core file");
    Elf64_Phdr *ph = (Elf64_Phdr *)(buf + eh->e_phoff);
    if (ph[0].p_type != PT_NOTE)
        return fail("no note segment first");
    /* the notes: count the thread statuses and keep their ids */
    int statuses = 0, types[64], nt = 0;
    int32_t pids[8];
    /* The walk stops at the end of the segment or after 64 notes, the size of types. */
    for (size_t off = ph[0].p_offset; off < ph[0].p_offset + ph[0].p_filesz && nt < 64;) {
        Elf64_Nhdr *nh = (Elf64_Nhdr *)(buf + off);
        /* The name is padded to 4 bytes: a name size of 5 takes 8, so the descriptor starts 20
           bytes after the note's 12-byte header begins. */
        unsigned char *desc = buf + off + sizeof(*nh) + ((nh->n_namesz + 3) & ~3u);
        types[nt++] = (int)nh->n_type;
        if (nh->n_type == NT_PRSTATUS && statuses < 8) {
            int32_t pid;
            memcpy(&pid, desc + 32, sizeof(pid)); /* pr_pid */
            pids[statuses++] = pid;
        }
        off += sizeof(*nh) + ((nh->n_namesz + 3) & ~3u) + ((nh->n_descsz + 3) & ~3u);
    }
    if (statuses != 2) {
        printf("splice_core_threads: %d thread notes\n", statuses);
        return 1;
    }
    /* the crashing thread first, the process notes right after it */
    if (pids[0] == child || pids[1] != child)
        return fail("thread order");
    if (nt < 3 || types[0] != NT_PRSTATUS || types[1] != NT_PRPSINFO || types[2] != NT_SIGINFO)
        return fail("note order");
    printf("splice_core_threads: %d notes, threads %d and %d\n", nt, pids[0], pids[1]);
    return 0;
}
