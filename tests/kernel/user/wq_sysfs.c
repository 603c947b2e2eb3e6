/* The files of WQ_SYSFS workqueues, over the ones the kernel case created:
   ktwq_u and ktwq_u2 (unbound, max_active 4, default attributes) and ktwq_b
   (per-CPU). Reads, accepted and refused writes, files only unbound
   workqueues have, and a pool shared by equal attributes.
   Exit 100: no sysfs to mount. */
#include "uprog.h"

#define WQ_EINVAL 22
#define V "/wq_sys/devices/virtual/workqueue"

static long wq_write(const char *path, const char *text)
{
    long fd = fs_open(path, F_O_WRONLY, 0);
    if (fd < 0)
        return fd;
    unsigned long n = 0;
    while (text[n])
        n++;
    long ret = fs_write(fd, text, n);
    fs_close(fd);
    return ret;
}

static int wq_reads(const char *path, const char *want)
{
    static char buf[256];
    return fs_slurp(path, buf, sizeof(buf)) >= 0 && fs_streq(buf, want);
}

int umain(long arg, u64 vdso)
{
    static char a[64], b[64];

    CHECK(1, fs_mkdir("/wq_sys", 0755) == 0);
    if (usys6(NR_mount, (long)"sysfs", (long)"/wq_sys", (long)"sysfs", 0, 0, 0) != 0)
        return 100;

    /* the devices, under the bus too, and the unbound mask of all CPUs */
    CHECK(2, fs_lists(V, "ktwq_u") && fs_lists(V, "ktwq_b") && fs_lists(V, "cpumask"));
    CHECK(3, fs_lists("/wq_sys/bus/workqueue/devices", "ktwq_u"));
    CHECK(4, fs_slurp(V "/cpumask", a, sizeof(a)) > 1);

    /* per_cpu and max_active of both kinds */
    CHECK(10, wq_reads(V "/ktwq_u/per_cpu", "0\n"));
    CHECK(11, wq_reads(V "/ktwq_b/per_cpu", "1\n"));
    CHECK(12, wq_reads(V "/ktwq_u/max_active", "4\n"));
    CHECK(13, wq_write(V "/ktwq_u/max_active", "0") == -WQ_EINVAL);
    CHECK(14, wq_write(V "/ktwq_u/max_active", "x") == -WQ_EINVAL);
    CHECK(15, wq_write(V "/ktwq_u/max_active", "8\n") == 2);
    CHECK(16, wq_reads(V "/ktwq_u/max_active", "8\n"));

    /* the attribute files exist only for unbound workqueues */
    CHECK(20, !fs_lists(V "/ktwq_b", "nice") && !fs_lists(V "/ktwq_b", "cpumask"));
    CHECK(21, fs_lists(V "/ktwq_u", "pool_ids") && fs_lists(V "/ktwq_u", "numa"));

    /* equal attributes share a pool: the same ids */
    CHECK(30, fs_slurp(V "/ktwq_u/pool_ids", a, sizeof(a)) > 3 && a[0] == '0' && a[1] == ':');
    CHECK(31, fs_slurp(V "/ktwq_u2/pool_ids", b, sizeof(b)) > 3 && fs_streq(a, b));

    /* nice: -20..19 only; a change moves the workqueue to another pool */
    CHECK(40, wq_reads(V "/ktwq_u/nice", "0\n"));
    CHECK(41, wq_write(V "/ktwq_u/nice", "20") == -WQ_EINVAL);
    CHECK(42, wq_write(V "/ktwq_u/nice", "-21") == -WQ_EINVAL);
    CHECK(43, wq_write(V "/ktwq_u/nice", "-5") == 2);
    CHECK(44, wq_reads(V "/ktwq_u/nice", "-5\n"));
    CHECK(45, fs_slurp(V "/ktwq_u/pool_ids", a, sizeof(a)) > 3 && !fs_streq(a, b));

    /* cpumask: CPU 0 alone, read back as a mask */
    CHECK(50, wq_write(V "/ktwq_u/cpumask", "1") == 1);
    CHECK(51, wq_reads(V "/ktwq_u/cpumask", "1\n"));
    CHECK(52, wq_write(V "/ktwq_u/cpumask", "zz") < 0);

    /* numa: 0 sets the switch, a non-number is refused */
    CHECK(60, wq_reads(V "/ktwq_u/numa", "1\n"));
    CHECK(61, wq_write(V "/ktwq_u/numa", "0") == 1);
    CHECK(62, wq_reads(V "/ktwq_u/numa", "0\n"));
    CHECK(63, wq_write(V "/ktwq_u/numa", "no") == -WQ_EINVAL);
    return 0;
}
