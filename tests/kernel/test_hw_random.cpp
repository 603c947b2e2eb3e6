// The hardware random-number core with test sources: registration errors,
// the choice of the current source by quality and by the administrator
// (through the device's attributes in a sysfs mount), /dev/hwrng reads
// blocking and not, and the release of a source when it goes.
#include <ovrel/completion.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/hw_random.h>
#include <ovrel/init_syscalls.h>
#include <ovrel/ktest.h>
#include <ovrel/printk.h>
#include "ktest_user.h"
#include <ovrel/sprintf.h>
#include <ovrel/stat.h>
#include <ovrel/string.h>
#include <ovrel/task_work.h>
#include <uapi/ovrel/fcntl.h>

namespace {
const char *const RNG_SYS = "/rngsys";
const char *const RNG_ATTRS = "/rngsys/class/misc/hw_random/";

bool rng_mount_sysfs()
{
    static bool mounted;
    if (mounted)
        return true;
    int err = init_mkdir(RNG_SYS, 0755);
    if (err && err != -EEXIST)
        return false;
    mounted = init_mount("sysfs", RNG_SYS, "sysfs", 0, nullptr) == 0;
    return mounted;
}

void rng_fput(file *f)
{
    fput(f);
    task_work_run();
    flush_delayed_fput();
}

ssize_t rng_attr_read(const char *attr, char *buf, size_t size)
{
    char name[128];
    snprintf(name, sizeof(name), "%s%s", RNG_ATTRS, attr);
    file *f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t n = kernel_read(f, buf, size - 1, &pos);
    buf[n > 0 ? n : 0] = 0;
    rng_fput(f);
    return n;
}

bool rng_attr_is(const char *attr, const char *text)
{
    char buf[128];
    return rng_attr_read(attr, buf, sizeof(buf)) >= 0 && strcmp(buf, text) == 0;
}

ssize_t rng_attr_write(const char *attr, const char *text)
{
    char name[128];
    snprintf(name, sizeof(name), "%s%s", RNG_ATTRS, attr);
    file *f = filp_open(name, O_WRONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t n = kernel_write(f, text, strlen(text), &pos);
    rng_fput(f);
    return n;
}

// A source of one repeated byte; `empty` makes it have nothing to give.
struct test_source {
    hwrng rng;
    u8 value;
    bool empty;
    int inits, cleanups;
};

int test_read(hwrng *rng, void *data, size_t max, bool wait)
{
    auto *src = container_of(rng, test_source, rng);
    if (src->empty) {
        // a waiting reader (the fill thread) naps, cut short by removal
        if (wait)
            (void)hwrng_msleep(rng, 20);
        return 0;
    }
    memset(data, src->value, max);
    return (int)max;
}
int test_init(hwrng *rng)
{
    container_of(rng, test_source, rng)->inits++;
    return 0;
}
void test_cleanup(hwrng *rng) { container_of(rng, test_source, rng)->cleanups++; }

void make_source(test_source *src, const char *name, u16 quality, u8 value)
{
    *src = test_source{};
    src->rng.name = name;
    src->rng.read = test_read;
    src->rng.init = test_init;
    src->rng.cleanup = test_cleanup;
    src->rng.quality = quality;
    src->value = value;
}
} // namespace

KTEST(random_hwrng_selection)
{
    KASSERT(rng_mount_sysfs());
    KEXPECT(rng_attr_is("rng_current", "none\n"));
    char buf[64];
    KEXPECT(rng_attr_read("rng_quality", buf, sizeof(buf)) == -ENODEV);

    static test_source a, b, c, dup;
    hwrng nameless = {};
    nameless.read = test_read;
    KEXPECT(hwrng_register(&nameless) == -EINVAL);
    make_source(&a, "rngtest_a", 500, 0xa1);
    hwrng noread = {};
    noread.name = "rngtest_noread";
    KEXPECT(hwrng_register(&noread) == -EINVAL);

    KASSERT(hwrng_register(&a.rng) == 0);
    KEXPECT(a.inits == 1);
    make_source(&dup, "rngtest_a", 100, 0);
    KEXPECT(hwrng_register(&dup.rng) == -EEXIST);
    KEXPECT(rng_attr_is("rng_current", "rngtest_a\n"));

    // a better source takes over
    make_source(&b, "rngtest_b", 800, 0xb2);
    KASSERT(hwrng_register(&b.rng) == 0);
    KEXPECT(rng_attr_is("rng_current", "rngtest_b\n"));
    KEXPECT(rng_attr_is("rng_available", "rngtest_a rngtest_b \n"));
    KEXPECT(rng_attr_is("rng_quality", "800\n"));

    // the administrator's choice holds against a better newcomer
    KEXPECT(rng_attr_write("rng_current", "rngtest_a\n") == 10);
    KEXPECT(rng_attr_is("rng_current", "rngtest_a\n"));
    KEXPECT(rng_attr_is("rng_selected", "1\n"));
    make_source(&c, "rngtest_c", 900, 0xc3);
    KASSERT(hwrng_register(&c.rng) == 0);
    KEXPECT(rng_attr_is("rng_current", "rngtest_a\n"));
    // an unknown name changes nothing and still succeeds
    KEXPECT(rng_attr_write("rng_current", "nosuch") == 6);
    KEXPECT(rng_attr_is("rng_current", "rngtest_a\n"));
    // an empty line goes back to the best
    KEXPECT(rng_attr_write("rng_current", "\n") == 1);
    KEXPECT(rng_attr_is("rng_current", "rngtest_c\n"));
    KEXPECT(rng_attr_is("rng_selected", "0\n"));

    // quality: out of range refused; lowering the current one re-chooses
    KEXPECT(rng_attr_write("rng_quality", "1025") == -EINVAL);
    KEXPECT(rng_attr_write("rng_quality", "7") == -EINVAL);
    KEXPECT(rng_attr_write("rng_quality", "100\n") == 4);
    KEXPECT(rng_attr_is("rng_current", "rngtest_b\n"));

    // removal of the current source moves to the best remaining and
    // releases it once its users are gone
    hwrng_unregister(&b.rng);
    KEXPECT(b.cleanups == b.inits);
    KEXPECT(rng_attr_is("rng_current", "rngtest_a\n"));
    hwrng_unregister(&c.rng);
    hwrng_unregister(&a.rng);
    KEXPECT(a.cleanups == a.inits && c.cleanups == c.inits);
    KEXPECT(rng_attr_is("rng_current", "none\n"));
    KEXPECT(rng_attr_is("rng_available", "\n"));
}

namespace {
int hwrng_user_run(unsigned long step)
{
    int status = -1;
    if (ktest_user_run_named_arg("random_hwrng", step, &status) != 0)
        return -1;
    if (status != 0)
        pr_err("ktest: user program random_hwrng(%lu): status %#x (check %d)\n", step, status,
               ktest_wexitstatus(status));
    return status;
}
} // namespace

// /dev/hwrng from a user program: no source, a source with data, the same
// source run dry for a non-blocking reader, and opens for writing refused.
KTEST(random_hwrng_device)
{
    const char *node = "/hwrng_test_dev";
    (void)init_unlink(node); // a leftover of an earlier run, if any
    KASSERT(init_mknod(node, S_IFCHR | 0666, new_encode_dev(MKDEV(10, 183))) == 0);

    KEXPECT(hwrng_user_run(0) == 0);

    static test_source s;
    make_source(&s, "rngtest_dev", 0, 0x5a);
    KASSERT(hwrng_register(&s.rng) == 0);
    KEXPECT(hwrng_user_run(1) == 0);
    s.empty = true;
    KEXPECT(hwrng_user_run(2) == 0);

    hwrng_unregister(&s.rng);
    KEXPECT(s.cleanups == s.inits);
    (void)init_unlink(node);
}
