// Whole-file reads into the kernel: size rules, windows, allocation, the
// write denial while reading, and the path and descriptor forms.
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/fcntl.h>
#include <ovrel/file.h>
#include <ovrel/init_syscalls.h>
#include <ovrel/kernel_read_file.h>
#include <ovrel/ktest.h>
#include <ovrel/string.h>
#include <ovrel/task_work.h>
#include <ovrel/vmalloc.h>
#include <uapi/ovrel/fcntl.h>

namespace {

char rf_data[4096];

bool rf_put(const char *path, const void *data, size_t len)
{
    file *f = filp_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (IS_ERR(f))
        return false;
    loff_t pos = 0;
    bool ok = kernel_write(f, data, len, &pos) == (ssize_t)len;
    fput(f);
    task_work_run(); // the close is deferred to task work
    return ok;
}

bool rf_tree(void)
{
    int err = init_mkdir("/krf", 0755);
    if (err && err != -EEXIST)
        return false;
    for (size_t i = 0; i < sizeof(rf_data); i++)
        rf_data[i] = (char)(i * 13 + 7);
    return rf_put("/krf/empty", "", 0) && rf_put("/krf/page", rf_data, sizeof(rf_data));
}

} // namespace

KTEST(exec_read_file_sizes)
{
    KASSERT(rf_tree());
    void *buf = nullptr;
    KEXPECT(kernel_read_file_from_path("/krf/empty", 0, &buf, 1 << 20, nullptr, READING_POLICY) == -EINVAL);
    KEXPECT(kernel_read_file_from_path("/krf", 0, &buf, 1 << 20, nullptr, READING_POLICY) == -EINVAL);
    KEXPECT(kernel_read_file_from_path("", 0, &buf, 1 << 20, nullptr, READING_POLICY) == -EINVAL);
    KEXPECT(kernel_read_file_from_path("/krf/none", 0, &buf, 1 << 20, nullptr, READING_POLICY) == -ENOENT);
    KEXPECT(buf == nullptr);

    // too small a buffer for the whole file, no size place: refused
    static char small[4096];
    void *p = small;
    KEXPECT(kernel_read_file_from_path("/krf/page", 0, &p, 4095, nullptr, READING_FIRMWARE) == -EFBIG);
    // with a size place it is a partial read
    size_t size = 0;
    KEXPECT(kernel_read_file_from_path("/krf/page", 0, &p, 4095, &size, READING_FIRMWARE) == 4095);
    KEXPECT(size == 4096);
    KEXPECT(memcmp(small, rf_data, 4095) == 0);
    // a window from offset 1000
    memset(small, 0, sizeof(small));
    size = 0;
    KEXPECT(kernel_read_file_from_path("/krf/page", 1000, &p, 4096, &size, READING_FIRMWARE) == 3096);
    KEXPECT(size == 4096);
    KEXPECT(memcmp(small, rf_data + 1000, 3096) == 0);
    // an offset without a caller buffer and size place is refused
    void *none = nullptr;
    KEXPECT(kernel_read_file_from_path("/krf/page", 1000, &none, 4096, &size, READING_FIRMWARE) == -EINVAL);

    // an allocated whole-file buffer
    KEXPECT(kernel_read_file_from_path("/krf/page", 0, &buf, 0x7fffffff, nullptr, READING_MODULE) == 4096);
    KASSERT(buf != nullptr);
    KEXPECT(memcmp(buf, rf_data, 4096) == 0);
    vfree(buf);
}

KTEST(exec_read_file_write_denial)
{
    KASSERT(rf_tree());
    file *w = filp_open("/krf/page", O_WRONLY, 0);
    KASSERT(!IS_ERR(w));
    void *buf = nullptr;
    // a writer holds the file: the read is refused
    KEXPECT(kernel_read_file_from_path("/krf/page", 0, &buf, 1 << 20, nullptr, READING_POLICY) == -ETXTBSY);
    KEXPECT(buf == nullptr);
    fput(w);
    task_work_run();
    // the read then works, and writers are allowed again afterwards
    KEXPECT(kernel_read_file_from_path("/krf/page", 0, &buf, 1 << 20, nullptr, READING_POLICY) == 4096);
    vfree(buf);
    w = filp_open("/krf/page", O_WRONLY, 0);
    KEXPECT(!IS_ERR(w));
    if (!IS_ERR(w)) {
        fput(w);
        task_work_run();
    }
    KEXPECT(kernel_read_file_from_fd(9999, 0, &buf, 1 << 20, nullptr, READING_MODULE) == -EBADF);
}
