// The memory devices of major 1: the data sink "null", the zero source
// "zero" and the always-full "full", dispatched by minor at open.
#include <ovrel/cdev.h>
#include <ovrel/device.h>
#include <ovrel/device/class.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/init.h>
#include <ovrel/stat.h>
#include <ovrel/mm.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/tty.h>
#include <ovrel/uaccess.h>
#include <ovrel/uio.h>

// Serves several small character devices behind one major number. An open first lands in
// memory_open, which uses the minor as an index into devlist and swaps the file's operations for
// those of the chosen device, so later calls go to that device directly. The sink, zero and full
// devices share handlers among their operation tables and keep no data. At init the same table
// drives the creation of the device nodes, with mem_devnode supplying their modes.
#define MEM_MAJOR 1

static ssize_t read_null(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    return 0;
}

// Claims the whole count without touching buf, so even an unreadable user pointer gives no error.
static ssize_t write_null(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    return count;
}

static ssize_t read_iter_null(kiocb *iocb, iov_iter *to)
{
    return 0;
}

static ssize_t write_iter_null(kiocb *iocb, iov_iter *from)
{
    size_t count = iov_iter_count(from);
    // Consumes the iterator, so that it agrees with the returned count and the caller sees nothing
    // left to write.
    iov_iter_advance(from, count);
    return count;
}

static int uring_cmd_null(io_uring_cmd *ioucmd, unsigned int issue_flags)
{
    return 0;
}

// Seeks on the sinks and sources go nowhere.
static loff_t null_lseek(struct file *file, loff_t offset, int orig)
{
    // Offset and origin are ignored: whatever is asked, the position is set to 0 and 0 is
    // returned.
    return file->f_pos = 0;
}

// Works in chunks of at most a page: with 4096-byte pages, 10000 bytes go as 4096, 4096 and 1808.
// Once some bytes are written, a fault, signal or refusal to wait returns that count, and the
// error code is used only when nothing was written.
static ssize_t read_iter_zero(kiocb *iocb, iov_iter *iter)
{
    size_t written = 0;
    while (iov_iter_count(iter)) {
        size_t chunk = iov_iter_count(iter), n;
        if (chunk > PAGE_SIZE)
            chunk = PAGE_SIZE; // keep huge requests interruptible
        n = iov_iter_zero(chunk, iter);
        if (!n && iov_iter_count(iter))
            return written ? (ssize_t)written : -EFAULT;
        written += n;
        if (signal_pending(current))
            return written ? (ssize_t)written : -ERESTARTSYS;
        if (!need_resched())
            continue;
        // A caller that must not wait gets the partial count back instead of having the CPU
        // yielded under it.
        if (iocb->ki_flags & IOCB_NOWAIT)
            return written ? (ssize_t)written : -EAGAIN;
        cond_resched();
    }
    return written;
}

static ssize_t read_zero(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    size_t cleared = 0;
    while (count) {
        size_t chunk = count < PAGE_SIZE ? count : PAGE_SIZE;
        // clear_user returns the number of bytes it could not clear. If 96 of 4096 are left, 4000
        // are added to the total and the read ends short; -EFAULT is returned only when not one
        // byte was cleared.
        size_t left = clear_user(buf + cleared, chunk);
        if (left) {
            cleared += chunk - left;
            if (!cleared)
                return -EFAULT;
            break;
        }
        cleared += chunk;
        count -= chunk;
        // A full chunk has just been cleared, so the result is above zero and no restart code is
        // needed.
        if (signal_pending(current))
            break;
        cond_resched();
    }
    return cleared;
}

static int mmap_zero(struct file *file, vm_area_struct *vma)
{
    // FIXME: a shared mapping needs a shared-memory object behind it, which
    // comes with shared memory
    if (vma->vm_flags & VM_SHARED)
        return -ENODEV;
    vma->vm_ops = nullptr; // plain anonymous memory
    return 0;
}

static ssize_t write_full(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    return -ENOSPC;
}

static const file_operations null_fops = {
    .llseek = null_lseek,
    .read = read_null,
    .write = write_null,
    .read_iter = read_iter_null,
    .write_iter = write_iter_null,
    // FIXME: splice_write joins with pipes
    .uring_cmd = uring_cmd_null,
};

static const file_operations zero_fops = {
    .llseek = null_lseek,
    .read = read_zero,
    .write = write_null,
    .read_iter = read_iter_zero,
    .write_iter = write_iter_null,
    .mmap = mmap_zero,
};

// Reads give zeros through the handler shared with "zero", while writes fail in write_full.
static const file_operations full_fops = {
    .llseek = null_lseek,
    .write = write_full,
    .read_iter = read_iter_zero,
};

// The node table by minor. Empty entries are minors without a device here.
struct memdev {
    const char *name;
    // Permissions for the node; 0 leaves the default mode alone.
    umode_t mode;
    const file_operations *fops;
    // Extra bits that memory_open ORs into the file's f_mode.
    fmode_t fmode;
};
// FIXME: "mem" and "port" (raw physical memory and I/O ports) come with the
// lockdown checks
extern const file_operations kmsg_fops; // the kernel log's reader
extern const file_operations random_fops, urandom_fops; // the random-number generator's
static const memdev devlist[] = {
    [3] = { "null", 0666, &null_fops, FMODE_NOWAIT },
    [5] = { "zero", 0666, &zero_fops, FMODE_NOWAIT },
    [7] = { "full", 0666, &full_fops, 0 },
    [8] = { "random", 0666, &random_fops, FMODE_NOWAIT },
    [9] = { "urandom", 0666, &urandom_fops, FMODE_NOWAIT },
    [11] = { "kmsg", 0644, &kmsg_fops, 0 },
};

static int memory_open(inode *inode, struct file *filp)
{
    unsigned int minor = iminor(inode);
    // The range check must come before the lookup. The highest index is 11, so minor 12 fails the
    // first test, while minor 4 is a zero-filled gap and fails the second.
    if (minor >= ARRAY_SIZE(devlist) || !devlist[minor].fops)
        return -ENXIO;
    const memdev *dev = &devlist[minor];
    filp->f_op = dev->fops;
    filp->f_mode |= dev->fmode;
    // The device's own open would otherwise be skipped, since the open call was already spent on
    // memory_fops.
    if (dev->fops->open)
        return dev->fops->open(inode, filp);
    return 0;
}

static const file_operations memory_fops = {
    .llseek = noop_llseek,
    .open = memory_open,
};

static char *mem_devnode(const device *dev, umode_t *mode)
{
    unsigned int minor = MINOR(dev->devt);
    // mode may be null when the caller wants only a name, and the null return keeps the default
    // node name.
    if (mode && minor < ARRAY_SIZE(devlist) && devlist[minor].mode)
        *mode = devlist[minor].mode;
    return nullptr;
}

static class_ *mem_class;

static int __init chr_dev_init(void)
{
    if (register_chrdev(MEM_MAJOR, "mem", &memory_fops))
        printk("unable to get major %d for memory devs\n", MEM_MAJOR);

    mem_class = class_create("mem");
    if (IS_ERR(mem_class))
        return PTR_ERR(mem_class);
    // Set before the loop, because the node modes are asked for as the devices are created.
    mem_class->devnode = mem_devnode;
    // Gaps in the table have no name and get no node. The result of device_create is dropped, so
    // one failed node does not stop the rest.
    for (unsigned int minor = 1; minor < ARRAY_SIZE(devlist); minor++) {
        if (!devlist[minor].name)
            continue;
        (void)device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", devlist[minor].name);
    }
    return tty_init();
}
fs_initcall(chr_dev_init);
