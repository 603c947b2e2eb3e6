/* A ramfs mount made through the descriptor-based calls: parameters,
   creation rules, the message log read from the context descriptor, and the
   statistics of the detached mount. */
#include "uprog.h"

#define ENOENT 2
#define EBUSY 16
#define ENODEV 19
#define ENODATA 61
#define EMSGSIZE 90

static int same(const char *a, const char *b, long n)
{
    for (long i = 0; i < n; i++)
        if (a[i] != b[i])
            return 0;
    return 1;
}

int umain(long arg, u64 vdso)
{
    char buf[128];
    CHECK(1, ufsopen("nosuchfs", 0) == -ENODEV);
    CHECK(2, ufsopen("ramfs", 2) == -EINVAL); /* unknown flag */
    long fd = ufsopen("ramfs", 0);
    CHECK(3, fd >= 0);
    /* nothing logged yet */
    CHECK(4, usys3(NR_read, fd, buf, sizeof(buf)) == -ENODATA);
    CHECK(5, ufsconfig(fd, FSCONFIG_SET_STRING, "mode", "1777", 0) == 0);
    CHECK(6, ufsconfig(fd, FSCONFIG_SET_STRING, "size", "10m", 0) == 0); /* ignored */
    CHECK(7, ufsconfig(fd, FSCONFIG_SET_BINARY, "x", "ab", 0) == -EINVAL);
    CHECK(8, ufsconfig(fd, FSCONFIG_SET_FLAG, "ro", "1", 0) == -EINVAL);
    CHECK(9, ufsconfig(fd, FSCONFIG_SET_STRING, "source", "one", 0) == 0);
    CHECK(10, ufsconfig(fd, FSCONFIG_SET_STRING, "source", "two", 0) == -EINVAL);
    CHECK(11, ufsconfig(fd, FSCONFIG_SET_STRING, "mode", "8", 0) == -EINVAL);
    /* a short buffer keeps the message; then the messages come in order */
    CHECK(12, usys3(NR_read, fd, buf, 3) == -EMSGSIZE);
    CHECK(13, usys3(NR_read, fd, buf, sizeof(buf)) == 19 && same(buf, "e Multiple sources\n", 19));
    CHECK(14, usys3(NR_read, fd, buf, sizeof(buf)) == 30 && same(buf, "e ramfs: Bad value for 'mode'\n", 30));
    CHECK(15, usys3(NR_read, fd, buf, sizeof(buf)) == -ENODATA);

    CHECK(16, ufsconfig(fd, FSCONFIG_CMD_CREATE, 0, 0, 0) == 0);
    CHECK(17, ufsconfig(fd, FSCONFIG_CMD_CREATE, 0, 0, 0) == -EBUSY);
    CHECK(18, ufsconfig(fd, FSCONFIG_SET_FLAG, "ro", 0, 0) == -EBUSY);
    CHECK(19, ufsconfig(fd, 8, 0, 0, 0) == -95); /* unknown command */

    long mfd = ufsmount(fd, 0, 0);
    CHECK(20, mfd >= 0);
    struct ustatfs st;
    CHECK(21, usys2(NR_fstatfs, mfd, &st) == 0);
    CHECK(22, st.f_type == RAMFS_MAGIC && st.f_bsize == 4096 && st.f_frsize == 4096);
    CHECK(23, st.f_namelen == 255 && (st.f_flags & ST_VALID) && !(st.f_flags & ST_RDONLY));
    CHECK(24, st.f_blocks == 0 && st.f_files == 0);
    CHECK(25, usys1(NR_close, mfd) == 0);
    CHECK(26, usys1(NR_close, fd) == 0);
    CHECK(27, usys2(NR_fstatfs, fd, &st) == -9); /* closed */
    return 0;
}
