// The /proc/irq tree: one directory per requested line with its affinity
// and statistics files, one empty directory per named handler below it,
// and the system-wide default_smp_affinity. The texts and the write rules
// are proc.cpp's; this file only publishes them.
#include "internals.h"
#include <ovrel/proc_fs.h>
#include <ovrel/seq_file.h>
#include <ovrel/fs.h>
#include <ovrel/uaccess.h>
#include <ovrel/mutex.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/init.h>
#include <ovrel/slab.h>

// proc.cpp's file numbers, in the order the texts are produced there.
enum { IRQ_PROC_AFFINITY, IRQ_PROC_AFFINITY_LIST, IRQ_PROC_HINT, IRQ_PROC_NODE,
       IRQ_PROC_EFFECTIVE, IRQ_PROC_EFFECTIVE_LIST, IRQ_PROC_SPURIOUS };

static proc_dir_entry *root_irq_dir;
static DEFINE_MUTEX(register_lock);

// Longest text a write may carry: a full hexadecimal mask or a long CPU list
// fits; anything longer is refused by the parser.
static constexpr size_t WRITE_MAX = 256;
// A list of every other CPU of the largest mask is well below this.
static constexpr size_t READ_MAX = 640;

// The private data of a /proc/irq/<n> file: the line number and which text.
static void *file_data(unsigned int irq, int which) { return (void *)(((unsigned long)irq << 4) | (unsigned long)which); }
static unsigned int data_irq(const void *d) { return (unsigned int)((unsigned long)d >> 4); }
static int data_file(const void *d) { return (int)((unsigned long)d & 15); }

static int irq_file_show(seq_file *m, void *v)
{
    char *buf = (char *)kmalloc(READ_MAX, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    int n = irq_proc_read(data_irq(m->private_data), data_file(m->private_data), buf, READ_MAX);
    if (n > 0)
        (void)seq_write(m, buf, n); // an overflow is retried by the caller with a larger buffer
    kfree(buf);
    return n < 0 ? n : 0;
}

static int irq_file_open(inode *inode, file *file) { return single_open(file, irq_file_show, pde_data(inode)); }

// Copies what user space wrote; a text too long for any mask is cut to one
// byte past the limit so that the parser refuses it after the access checks.
static long copy_write(const char __user *ubuf, size_t count, char *kbuf, size_t *n)
{
    *n = count < WRITE_MAX ? count : WRITE_MAX;
    if (copy_from_user(kbuf, ubuf, *n))
        return -EFAULT;
    return 0;
}

static ssize_t irq_affinity_write(file *file, const char __user *ubuf, size_t count, loff_t *pos)
{
    const void *d = pde_data(file_inode(file));
    char kbuf[WRITE_MAX];
    size_t n;
    long err = copy_write(ubuf, count, kbuf, &n);
    if (err)
        return err;
    long ret = irq_proc_write_affinity(data_irq(d), kbuf, n, data_file(d) == IRQ_PROC_AFFINITY_LIST);
    return ret < 0 ? ret : (ssize_t)count;
}

static const proc_ops irq_file_ops = {
    .proc_open = irq_file_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

static const proc_ops irq_affinity_ops = {
    .proc_open = irq_file_open,
    .proc_read_iter = seq_read_iter,
    .proc_write = irq_affinity_write,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

static int default_affinity_show(seq_file *m, void *v)
{
    seq_printf(m, "%*pb\n", cpumask_pr_args(&irq_default_affinity));
    return 0;
}

static int default_affinity_open(inode *inode, file *file) { return single_open(file, default_affinity_show, nullptr); }

static ssize_t default_affinity_write(file *file, const char __user *ubuf, size_t count, loff_t *pos)
{
    char kbuf[WRITE_MAX];
    size_t n;
    long err = copy_write(ubuf, count, kbuf, &n);
    if (err)
        return err;
    long ret = irq_proc_write_default_affinity(kbuf, n);
    return ret < 0 ? ret : (ssize_t)count;
}

static const proc_ops default_affinity_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_open = default_affinity_open,
    .proc_read_iter = seq_read_iter,
    .proc_write = default_affinity_write,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

struct irq_file {
    const char *name;
    umode_t mode;
    int which;
};

static constexpr irq_file irq_files[] = {
    {"smp_affinity", 0644, IRQ_PROC_AFFINITY},
    {"affinity_hint", 0444, IRQ_PROC_HINT},
    {"smp_affinity_list", 0644, IRQ_PROC_AFFINITY_LIST},
    {"node", 0444, IRQ_PROC_NODE},
    {"effective_affinity", 0444, IRQ_PROC_EFFECTIVE},
    {"effective_affinity_list", 0444, IRQ_PROC_EFFECTIVE_LIST},
    {"spurious", 0444, IRQ_PROC_SPURIOUS},
};

void register_irq_proc(unsigned int irq, irq_desc *desc)
{
    // lines nobody has set up have nothing to show
    if (!root_irq_dir || !desc->irq_data.chip || desc->irq_data.chip == &no_irq_chip)
        return;
    mutex_lock(&register_lock);
    if (!desc->dir) {
        char name[16];
        scnprintf(name, sizeof(name), "%d", irq);
        desc->dir = proc_mkdir(name, root_irq_dir);
        if (desc->dir) {
            for (const irq_file &f : irq_files) {
                bool writable = f.mode & 0200;
                (void)proc_create_data(f.name, f.mode, desc->dir, writable ? &irq_affinity_ops : &irq_file_ops,
                                       file_data(irq, f.which)); // a missing file leaves the rest usable
            }
        }
    }
    mutex_unlock(&register_lock);
}

void unregister_irq_proc(unsigned int irq, irq_desc *desc)
{
    if (!root_irq_dir || !desc->dir)
        return;
    for (const irq_file &f : irq_files)
        remove_proc_entry(f.name, desc->dir);
    char name[16];
    scnprintf(name, sizeof(name), "%u", irq);
    // handler directories left behind would keep the directory: take them too
    (void)remove_proc_subtree(name, root_irq_dir);
    desc->dir = nullptr;
}

// Actions of a shared line may carry the same name; only the first gets a
// directory.
static bool name_unique(irq_desc *desc, irqaction *new_action)
{
    unsigned long flags;
    bool ret = true;
    spin_lock_irqsave(&desc->lock, flags);
    irqaction *action;
    for_each_action_of_desc(desc, action) {
        if (action != new_action && action->name && !strcmp(new_action->name, action->name)) {
            ret = false;
            break;
        }
    }
    spin_unlock_irqrestore(&desc->lock, flags);
    return ret;
}

void register_handler_proc(unsigned int irq, irqaction *action)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || !desc->dir || action->dir || !action->name || !name_unique(desc, action))
        return;
    char name[128];
    strscpy(name, action->name, sizeof(name));
    action->dir = proc_mkdir(name, desc->dir);
}

void unregister_handler_proc(unsigned int irq, irqaction *action)
{
    if (action->dir)
        proc_remove(action->dir);
    action->dir = nullptr;
}

// Runs once the proc file system stands, before drivers request their lines.
static int __init init_irq_proc(void)
{
    root_irq_dir = proc_mkdir("irq", nullptr);
    if (!root_irq_dir)
        return 0;
    (void)proc_create("irq/default_smp_affinity", 0644, nullptr, &default_affinity_ops);
    for (int irq = 0; irq < nr_irqs; irq++) {
        irq_desc *desc = irq_to_desc(irq);
        if (desc)
            register_irq_proc(irq, desc);
    }
    return 0;
}
rootfs_initcall(init_irq_proc);
