/* sysfs from a user program: mount it, list directories with getdents64
   through a small buffer, read the bodies of links, read attributes a byte
   at a time, write one and read the stored value back, and walk the whole
   tree a few levels deep. The test case made /ktest_walk beforehand. */
#include "uprog.h"

#define SW_DT_DIR 4
#define SW_DT_REG 8
#define SW_DT_LNK 10
#define SW_SYSFS_MAGIC 0x62656572

struct sw_dirent {
    u64 d_ino;
    s64 d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

static long sw_len(const char *s)
{
    long n = 0;
    while (s[n])
        n++;
    return n;
}

/* The type of name in dir (0 when absent, -1 when listed twice), listing
   the directory through a buffer that holds only a few entries. */
static int sw_find(const char *dir, const char *name, int *entries)
{
    long fd = fs_open(dir, F_O_RDONLY | F_O_DIRECTORY, 0);
    if (fd < 0)
        return -2;
    char buf[96] __attribute__((aligned(8)));
    int type = 0, n = 0;
    for (;;) {
        long got = usys3(NR_getdents64, fd, buf, sizeof(buf));
        if (got <= 0)
            break;
        for (long off = 0; off < got;) {
            struct sw_dirent *d = (struct sw_dirent *)(buf + off);
            n++;
            if (fs_streq(d->d_name, name))
                type = type ? -1 : d->d_type;
            off += d->d_reclen;
        }
    }
    fs_close(fd);
    if (entries)
        *entries = n;
    return type;
}

/* Reads a whole file one byte per call. */
static long sw_read_slowly(const char *name, char *buf, long size)
{
    long fd = fs_open(name, F_O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long total = 0;
    while (total < size - 1) {
        long n = fs_read(fd, buf + total, 1);
        if (n < 0) {
            total = n;
            break;
        }
        if (n == 0)
            break;
        total += n;
    }
    if (total >= 0)
        buf[total] = 0;
    fs_close(fd);
    return total;
}

/* Walks dir depth levels down: every entry must be listed with a type,
   every link must have a relative body, every directory must open. */
static int sw_walk(char *path, long len, int depth, long *count)
{
    long fd = fs_open(path, F_O_RDONLY | F_O_DIRECTORY, 0);
    if (fd < 0)
        return 1;
    char buf[512] __attribute__((aligned(8)));
    int err = 0;
    for (;;) {
        long got = usys3(NR_getdents64, fd, buf, sizeof(buf));
        if (got < 0)
            err = 2;
        if (got <= 0)
            break;
        for (long off = 0; off < got && !err;) {
            struct sw_dirent *d = (struct sw_dirent *)(buf + off);
            off += d->d_reclen;
            if (fs_streq(d->d_name, ".") || fs_streq(d->d_name, ".."))
                continue;
            long nlen = sw_len(d->d_name);
            if (len + 1 + nlen >= 512)
                continue;
            path[len] = '/';
            for (long i = 0; i <= nlen; i++)
                path[len + 1 + i] = d->d_name[i];
            (*count)++;
            if (d->d_type == SW_DT_LNK) {
                char body[256];
                long n = u_readlink(path, body, sizeof(body));
                if (n <= 0 || body[0] == '/')
                    err = 3;
            } else if (d->d_type == SW_DT_DIR) {
                if (depth > 0)
                    err = sw_walk(path, len + 1 + nlen, depth - 1, count);
            } else if (d->d_type != SW_DT_REG) {
                err = 4;
            }
            path[len] = 0;
        }
    }
    fs_close(fd);
    return err;
}

int umain(long arg, u64 vdso)
{
    long r = mt_mkdir("/usys");
    CHECK(1, r == 0 || r == -17);
    CHECK(2, mt_mount("sysfs", "/usys", "sysfs", 0) == 0);
    u64 st[15];
    CHECK(3, usys2(NR_statfs, "/usys", st) == 0 && st[0] == SW_SYSFS_MAGIC);

    /* the object the test case made */
    int n = 0;
    CHECK(4, sw_find("/usys/ktest_walk", "value", &n) == SW_DT_REG);
    CHECK(5, sw_find("/usys/ktest_walk", "peer", 0) == SW_DT_LNK);
    CHECK(6, sw_find("/usys/ktest_walk", "grp", 0) == SW_DT_DIR);
    CHECK(7, sw_find("/usys/ktest_walk", ".", 0) == SW_DT_DIR && n == 5); /* ., .., value, peer, grp */
    CHECK(8, sw_find("/usys", "ktest_walk", 0) == SW_DT_DIR);

    char body[128];
    long len = u_readlink("/usys/ktest_walk/peer", body, sizeof(body));
    CHECK(9, len == 13 && u_memeq(body, "../ktest_peer", 13));

    char text[64];
    CHECK(10, sw_read_slowly("/usys/ktest_walk/value", text, sizeof(text)) == 3);
    CHECK(11, fs_streq(text, "42\n"));
    CHECK(12, sw_read_slowly("/usys/ktest_walk/peer/value", text, sizeof(text)) == 3);
    long fd = fs_open("/usys/ktest_walk/value", F_O_WRONLY, 0);
    CHECK(13, fd >= 0);
    CHECK(14, fs_write(fd, "7\n", 2) == 2);
    fs_close(fd);
    CHECK(15, sw_read_slowly("/usys/ktest_walk/value", text, sizeof(text)) == 2 && fs_streq(text, "7\n"));
    /* no creating files in sysfs */
    CHECK(16, fs_open("/usys/ktest_walk/new", F_O_CREAT | F_O_RDWR, 0644) < 0);
    CHECK(17, fs_mkdir("/usys/ktest_walk/newdir", 0755) == -1);

    /* the whole tree, three levels down */
    char path[512] = "/usys";
    long count = 0;
    int err = sw_walk(path, 5, 3, &count);
    CHECK(18, err == 0);
    CHECK(19, count >= 8);

    CHECK(20, mt_umount_settled("/usys", 0) == 0);
    return 0;
}
