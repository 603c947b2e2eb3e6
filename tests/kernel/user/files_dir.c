/* Listing a directory of 500 entries through a small getdents64 buffer:
   every name comes exactly once, records are 8-byte aligned, and the
   continuation fields let a reader resume. */
#include "uprog.h"

#define N 500

/* Writes 5 bytes, terminator included: 407 becomes "f407". Three digits limit i to 0..999, so N
   must not exceed 1000. */
static void name_of(char *out, int i)
{
    out[0] = 'f';
    out[1] = (char)('0' + i / 100);
    out[2] = (char)('0' + i / 10 % 10);
    out[3] = (char)('0' + i % 10);
    out[4] = 0;
}

static char path[32] = "/files_dir/";

/* The prefix is 11 characters long, and the name overwrites what follows it. The shared path is
   valid until the next call. */
static void path_of(int i) { name_of(path + 11, i); }

int umain(long arg, u64 vdso)
{
    static unsigned char seen[N];
    /* A record here takes 24 bytes (19 + "f407" + terminator), so at most 8 fit and the listing
       needs many calls. */
    static char buf[200] __attribute__((aligned(8)));
    CHECK(1, fs_mkdir("/files_dir", 0755) == 0);
    for (int i = 0; i < N; i++) {
        path_of(i);
        long fd = fs_open(path, F_O_CREAT | F_O_WRONLY, 0600);
        CHECK(2, fd >= 0);
        CHECK(3, fs_close(fd) == 0);
    }
    long dfd = fs_open("/files_dir", F_O_RDONLY | F_O_DIRECTORY, 0);
    CHECK(4, dfd >= 0);
    /* a buffer smaller than one record */
    CHECK(5, usys3(NR_getdents64, dfd, buf, 10) == -EINVAL);
    int dots = 0, names = 0;
    long n;
    while ((n = usys3(NR_getdents64, dfd, buf, sizeof(buf))) > 0) {
        long off = 0;
        while (off < n) {
            /* Record layout: inode at 0, continuation at 8, length at 16, type at 18, name at 19. */
            unsigned short reclen = *(unsigned short *)(buf + off + 16);
            const char *name = buf + off + 19;
            /* The minimum length also keeps the inner loop moving forward. */
            CHECK(6, reclen % 8 == 0 && reclen >= 24);
            if (fs_streq(name, ".") || fs_streq(name, "..")) {
                dots++;
            } else {
                CHECK(7, name[0] == 'f');
                int i = (name[1] - '0') * 100 + (name[2] - '0') * 10 + (name[3] - '0');
                /* The range test must come before seen[i] is read. */
                CHECK(8, i >= 0 && i < N && !seen[i]);
                seen[i] = 1;
                names++;
            }
            off += reclen;
        }
        CHECK(9, off == n);
    }
    /* The loop also ends on an error; only 0 means the end of the directory. */
    CHECK(10, n == 0);
    CHECK(11, dots == 2 && names == N);
    /* resuming from the first record's continuation field gives the
       second record again */
    CHECK(12, fs_lseek(dfd, 0, F_SEEK_SET) == 0);
    n = usys3(NR_getdents64, dfd, buf, sizeof(buf));
    CHECK(13, n > 0);
    long second = *(long *)(buf + 8);
    unsigned short first_len = *(unsigned short *)(buf + 16);
    char want[8];
    /* Saved because the next getdents64 overwrites buf. Eight bytes cover the longest name and its
       terminator. */
    for (int k = 0; k < 8; k++)
        want[k] = buf[first_len + 19 + k];
    CHECK(14, fs_lseek(dfd, second, F_SEEK_SET) == second);
    CHECK(15, usys3(NR_getdents64, dfd, buf, sizeof(buf)) > 0);
    CHECK(16, fs_streq(buf + 19, want));
    CHECK(17, fs_close(dfd) == 0);
    /* getdents64 on a regular file */
    path_of(0);
    long fd = fs_open(path, F_O_RDONLY, 0);
    CHECK(18, fd >= 0);
    /* -20 is -ENOTDIR. */
    CHECK(19, usys3(NR_getdents64, fd, buf, sizeof(buf)) == -20);
    CHECK(20, fs_close(fd) == 0);
    for (int i = 0; i < N; i++) {
        path_of(i);
        CHECK(21, fs_unlink(path, 0) == 0);
    }
    CHECK(22, fs_unlink("/files_dir", F_AT_REMOVEDIR) == 0);
    return 0;
}
