// Device coredumps seen through a mount of sysfs: publishing, reading,
// removal by a write and the one-way "disabled" switch. The switch ends
// dumps for the rest of the boot, so its case runs last.
#include <ovrel/ktest.h>
#include <ovrel/devcoredump.h>
#include <ovrel/device.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/init_syscalls.h>
#include <ovrel/namei.h>
#include <ovrel/path.h>
#include <ovrel/task_work.h>
#include <ovrel/delay.h>
#include <ovrel/vmalloc.h>
#include <ovrel/slab.h>
#include <ovrel/mm.h>
#include <ovrel/gfp.h>
#include <ovrel/scatterlist.h>
#include <ovrel/string.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <uapi/ovrel/fcntl.h>

namespace {

constexpr const char *MNT = "/ktest_devcd";

bool devcd_mount(void)
{
    // The mount stays in place after a case ends and later cases reuse it. The flag is set only
    // after the mount succeeds, so a failed attempt is tried again by the next caller.
    static bool mounted;
    if (mounted)
        return true;
    int err = init_mkdir(MNT, 0755);
    if (err && err != -EEXIST)
        return false;
    if (init_mount("sysfs", MNT, "sysfs", 0, nullptr))
        return false;
    mounted = true;
    return true;
}

// fput() may leave the final close to task work or to the delayed list. Running both here finishes
// the close before the helpers return, so an open file does not linger into the next check.
void release_now(void)
{
    task_work_run();
    flush_delayed_fput();
}

// Does a single read at pos and returns its byte count, 0 at the end of the data, or the negative
// error from opening or reading.
ssize_t devcd_read(const char *name, char *buf, size_t size, loff_t pos = 0)
{
    file *f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t n = kernel_read(f, buf, size, &pos);
    fput(f);
    release_now();
    return n;
}

ssize_t devcd_write(const char *name, const char *text)
{
    file *f = filp_open(name, O_WRONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t n = kernel_write(f, text, strlen(text), &pos);
    fput(f);
    release_now();
    return n;
}

// Any lookup error counts as absent. A successful lookup takes references on the path, which have
// to be dropped again.
bool devcd_exists(const char *name)
{
    path p;
    if (kern_path(name, 0, &p))
        return false;
    path_put(&p);
    return true;
}

// Waits up to two seconds for a path to go away.
bool devcd_gone(const char *name)
{
    // The check comes before the sleep, so a path that is already gone costs no delay; otherwise
    // 200 rounds of 10 ms give the limit.
    for (int i = 0; i < 200; i++) {
        if (!devcd_exists(name))
            return true;
        msleep(10);
    }
    return false;
}

int frees;
char dump_bytes[] = "register file: 0123456789abcdef";

ssize_t counted_read(char *buffer, loff_t offset, size_t count, void *data, size_t datalen)
{
    // This test must come first: past the end, the unsigned subtraction below would wrap to a huge
    // count. For the 31-byte dump, offset 15 with room for 64 bytes gives min(64, 16) = 16.
    if ((size_t)offset >= datalen)
        return 0;
    count = count < datalen - (size_t)offset ? count : datalen - (size_t)offset;
    memcpy(buffer, (char *)data + offset, count);
    return (ssize_t)count;
}

// Only counts, because the dumps it serves point at the static dump_bytes, which can be published
// again and again.
void counted_free(void *data) { frees++; }

} // namespace

KTEST(devcd_publish_read_remove)
{
    KASSERT(devcd_mount());
    device *dev = root_device_register("ktest-devcd");
    KASSERT(!IS_ERR_OR_NULL(dev));
    const char *data_path = "/ktest_devcd/devices/ktest-devcd/devcoredump/data";

    frees = 0;
    // The length leaves out the terminating NUL, so the file is expected to hold 31 bytes.
    dev_coredumpm(dev, nullptr, dump_bytes, sizeof(dump_bytes) - 1, GFP_KERNEL, counted_read,
                  counted_free);
    char buf[64] = {};
    KEXPECT(devcd_read(data_path, buf, sizeof(buf)) == (ssize_t)sizeof(dump_bytes) - 1);
    KEXPECT(memcmp(buf, dump_bytes, sizeof(dump_bytes) - 1) == 0);
    KEXPECT(devcd_read(data_path, buf, sizeof(buf), 15) == (ssize_t)sizeof(dump_bytes) - 1 - 15);
    KEXPECT(frees == 0);

    // one dump per device: the second is freed at once
    dev_coredumpm(dev, nullptr, dump_bytes, 4, GFP_KERNEL, counted_read, counted_free);
    // The one free belongs to the rejected dump. The next read still returns 31 bytes rather than
    // 4, which shows that the first dump stayed in place.
    KEXPECT(frees == 1);
    KEXPECT(devcd_read(data_path, buf, sizeof(buf)) == (ssize_t)sizeof(dump_bytes) - 1);

    // any write hands the dump back
    KEXPECT(devcd_write(data_path, "done") == 4);
    KEXPECT(devcd_gone(data_path));
    KEXPECT(frees == 2);

    // the vmalloc form, then a new dump for the same device is accepted
    char *v = (char *)vmalloc(3 * PAGE_SIZE);
    KASSERT(v);
    // 251 does not divide the page size, so equal offsets in different pages hold different
    // values. With 4096-byte pages, offset 8195 holds 163 while offset 3 holds 3, so a read from
    // the wrong page is noticed.
    for (size_t i = 0; i < 3 * PAGE_SIZE; i++)
        v[i] = (char)(i % 251);
    // The dump takes over the vmalloc buffer, so the test does not free it.
    dev_coredumpv(dev, v, 3 * PAGE_SIZE, GFP_KERNEL);
    KEXPECT(devcd_read(data_path, buf, 8, PAGE_SIZE * 2 + 3) == 8);
    KEXPECT(buf[0] == (char)((PAGE_SIZE * 2 + 3) % 251));
    KEXPECT(devcd_write(data_path, "1") == 1);
    KEXPECT(devcd_gone(data_path));

    root_device_unregister(dev);
}

KTEST(devcd_sg_table)
{
    KASSERT(devcd_mount());
    device *dev = root_device_register("ktest-devcd-sg");
    KASSERT(!IS_ERR_OR_NULL(dev));
    const char *data_path = "/ktest_devcd/devices/ktest-devcd-sg/devcoredump/data";

    // two pages in two arrays joined by a chain entry
    scatterlist *first = (scatterlist *)kcalloc(2, sizeof(scatterlist), GFP_KERNEL);
    scatterlist *second = (scatterlist *)kcalloc(1, sizeof(scatterlist), GFP_KERNEL);
    page *pa = alloc_page(GFP_KERNEL), *pb = alloc_page(GFP_KERNEL);
    KASSERT(first && second && pa && pb);
    memset(page_address(pa), 'a', PAGE_SIZE);
    memset(page_address(pb), 'b', PAGE_SIZE);
    sg_init_table(first, 2);
    sg_init_table(second, 1);
    sg_set_page(&first[0], pa, PAGE_SIZE, 0);
    // Chaining uses up the last slot of the first array, which is why two entries there carry just
    // one page. The table and its pages pass to the dump in the call below.
    sg_chain(first, 2, second);
    sg_set_page(&second[0], pb, PAGE_SIZE, 0);
    sg_mark_end(&second[0]);
    dev_coredumpsg(dev, first, 2 * PAGE_SIZE, GFP_KERNEL);

    // a read across the page boundary
    char buf[8] = {};
    KEXPECT(devcd_read(data_path, buf, 8, PAGE_SIZE - 4) == 8);
    KEXPECT(memcmp(buf, "aaaabbbb", 8) == 0);
    // beyond the end
    KEXPECT(devcd_read(data_path, buf, 8, 2 * PAGE_SIZE) == 0);

    KEXPECT(devcd_write(data_path, "x") == 1);
    KEXPECT(devcd_gone(data_path));
    root_device_unregister(dev);
}

KTEST(devcd_zz_disable)
{
    KASSERT(devcd_mount());
    device *dev = root_device_register("ktest-devcd-off");
    KASSERT(!IS_ERR_OR_NULL(dev));
    const char *data_path = "/ktest_devcd/devices/ktest-devcd-off/devcoredump/data";
    const char *disabled = "/ktest_devcd/class/devcoredump/disabled";

    frees = 0;
    // Publishes a live dump first, so that the switch has something to remove.
    dev_coredumpm(dev, nullptr, dump_bytes, 8, GFP_KERNEL, counted_read, counted_free);
    KEXPECT(devcd_exists(data_path));
    char buf[8] = {};
    // The file shows a digit and a newline, hence two bytes.
    KEXPECT(devcd_read(disabled, buf, sizeof(buf)) == 2 && buf[0] == '0');
    // it can only be switched off
    KEXPECT(devcd_write(disabled, "0") == -EINVAL);
    KEXPECT(devcd_write(disabled, "2") == -EINVAL);
    KEXPECT(devcd_exists(data_path));

    KEXPECT(devcd_write(disabled, "1") == 1);
    // No polling here, unlike after a write to a dump: the dump has to be gone by the time the
    // write to the switch returns.
    KEXPECT(!devcd_exists(data_path));
    KEXPECT(frees == 1);
    KEXPECT(devcd_read(disabled, buf, sizeof(buf)) == 2 && buf[0] == '1');
    // later dumps are freed at once
    dev_coredumpm(dev, nullptr, dump_bytes, 8, GFP_KERNEL, counted_read, counted_free);
    KEXPECT(frees == 2);
    KEXPECT(!devcd_exists(data_path));
    root_device_unregister(dev);
}
