// Open-file objects: allocation against the system-wide limit, pseudo and
// cloned files, and the release of the last reference.
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/filelock.h>
#include <ovrel/cdev.h>
#include <ovrel/fdtable.h>
#include <ovrel/seq_file.h>
#include <ovrel/dcache.h>
#include <ovrel/mount.h>
#include <ovrel/cred.h>
#include <ovrel/capability.h>
#include <ovrel/module.h>
#include <ovrel/slab.h>
#include <ovrel/sched.h>
#include <ovrel/preempt.h>
#include <ovrel/percpu_counter.h>
#include <ovrel/workqueue.h>
#include <ovrel/llist.h>
#include <ovrel/task_work.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/mm.h>
#include <ovrel/vmstat.h>
#include <ovrel/kernel.h>
#include <ovrel/pagemap.h>
#include <ovrel/panic.h>
#include <uapi/ovrel/capability.h>
#include <ovrel/sysctl.h>
#include <ovrel/init.h>
#include "file_internal.h"

files_stat_struct files_stat = {.max_files = 8192};

static kmem_cache *filp_cachep;
// Counted open files (approximate reads; exact only near the limit).
static percpu_counter nr_files;

unsigned long get_max_files(void) { return files_stat.max_files; }

static long get_nr_files(void) { return percpu_counter_read_positive(&nr_files); }

// fs.file-nr: the first field refreshed from the counter.
unsigned long files_stat_nr_files(void)
{
    files_stat.nr_files = (unsigned long)get_nr_files();
    return files_stat.nr_files;
}

// ---- sysctl: fs.file-nr, fs.file-max, fs.nr_open ----

static int proc_nr_files(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    (void)files_stat_nr_files();
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

static unsigned int sysctl_nr_open_min = BITS_PER_LONG;
// The largest table whose bitmaps still fit an int's worth of bytes.
static unsigned int sysctl_nr_open_max = 0x7fffffc0U;

static ctl_table fs_stat_sysctls[] = {
    {.procname = "file-nr", .data = &files_stat, .maxlen = sizeof(files_stat), .mode = 0444,
     .proc_handler = proc_nr_files},
    {.procname = "file-max", .data = &files_stat.max_files, .maxlen = sizeof(files_stat.max_files),
     .mode = 0644, .proc_handler = proc_doulongvec_minmax, .extra1 = SYSCTL_LONG_ZERO,
     .extra2 = SYSCTL_LONG_MAX},
    {.procname = "nr_open", .data = &sysctl_nr_open, .maxlen = sizeof(unsigned int), .mode = 0644,
     .proc_handler = proc_douintvec_minmax, .extra1 = &sysctl_nr_open_min, .extra2 = &sysctl_nr_open_max},
    {},
};

static int __init init_fs_stat_sysctls(void)
{
    register_sysctl_init("fs", fs_stat_sysctls);
    // binfmt_misc mounts itself here
    (void)register_sysctl_mount_point("fs/binfmt_misc");
    return 0;
}
fs_initcall(init_fs_stat_sysctls);
// ---- end sysctl ----

unsigned int file_flags(const struct file *file) { return file->f_flags; }

static void file_free_rcu(rcu_head *head)
{
    struct file *f = container_of(head, struct file, f_rcuhead);
    put_cred(f->f_cred);
    kmem_cache_free(filp_cachep, f);
}

static inline void file_free(struct file *f)
{
    // FIXME: the security blob is freed here once the security framework
    // gives files one.
    if (!(f->f_mode & FMODE_NOACCOUNT))
        percpu_counter_dec(&nr_files);
    call_rcu(&f->f_rcuhead, file_free_rcu);
}

static struct file *__alloc_file(int flags, const struct cred *cred)
{
    struct file *f = (struct file *)kmem_cache_zalloc(filp_cachep, GFP_KERNEL);
    if (unlikely(!f))
        return (struct file *)ERR_PTR(-ENOMEM);
    f->f_cred = get_cred(cred);
    // FIXME: the security module's file blob is allocated here.
    spin_lock_init(&f->f_lock);
    rwlock_init(&f->f_owner.lock);
    mutex_init(&f->f_pos_lock);
    atomic_long_set(&f->f_count, 1);
    f->f_flags = (unsigned int)flags;
    f->f_mode = OPEN_FMODE(flags);
    return f;
}

struct file *alloc_empty_file(int flags, const struct cred *cred)
{
    static long old_max;

    // privileged users may go past the limit
    if (get_nr_files() >= (long)files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
        if (percpu_counter_sum_positive(&nr_files) >= (long)files_stat.max_files) {
            if (get_nr_files() > old_max) {
                pr_info("VFS: file-max limit %lu reached\n", get_max_files());
                old_max = get_nr_files();
            }
            return (struct file *)ERR_PTR(-ENFILE);
        }
    }
    struct file *f = __alloc_file(flags, cred);
    if (!IS_ERR(f))
        percpu_counter_inc(&nr_files);
    return f;
}

struct file *alloc_empty_file_noaccount(int flags, const struct cred *cred)
{
    struct file *f = __alloc_file(flags, cred);
    if (!IS_ERR(f))
        f->f_mode |= FMODE_NOACCOUNT;
    return f;
}

static void file_set_iocb_flags(struct file *f)
{
    unsigned int res = 0;
    if (f->f_flags & O_APPEND)
        res |= IOCB_APPEND;
    if (f->f_flags & O_DIRECT)
        res |= IOCB_DIRECT;
    if (f->f_flags & O_DSYNC)
        res |= IOCB_DSYNC;
    if (f->f_flags & __O_SYNC)
        res |= IOCB_SYNC;
    f->f_iocb_flags = res;
}

void file_init_iocb_flags(struct file *f) { file_set_iocb_flags(f); }

// An opened file on path (the caller's references move into it).
static struct file *alloc_file(const struct path *path, int flags, const file_operations *fop)
{
    struct file *file = alloc_empty_file(flags, current_cred());
    if (IS_ERR(file))
        return file;
    file->f_path = *path;
    file->f_inode = path->dentry->d_inode;
    file->f_mapping = path->dentry->d_inode->i_mapping;
    file->f_wb_err = filemap_sample_wb_err(file->f_mapping);
    file->f_sb_err = errseq_sample(&path->mnt->mnt_sb->s_wb_err);
    if (fop->llseek)
        file->f_mode |= FMODE_LSEEK;
    if ((file->f_mode & FMODE_READ) && likely(fop->read || fop->read_iter))
        file->f_mode |= FMODE_CAN_READ;
    if ((file->f_mode & FMODE_WRITE) && likely(fop->write || fop->write_iter))
        file->f_mode |= FMODE_CAN_WRITE;
    file_set_iocb_flags(file);
    file->f_mode |= FMODE_OPENED;
    file->f_op = fop;
    if ((file->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ)
        file_readcount_inc(path->dentry->d_inode);
    return file;
}

static const dentry_operations anon_ops = {
    .d_dname = simple_dname,
};

struct file *alloc_file_pseudo(struct inode *inode, vfsmount *mnt, const char *name, int flags,
                               const file_operations *fops)
{
    qstr this_name = QSTR_INIT(name, (u32)strlen(name));
    struct path path;
    path.dentry = d_alloc_pseudo(mnt->mnt_sb, &this_name);
    if (!path.dentry)
        return (struct file *)ERR_PTR(-ENOMEM);
    if (!mnt->mnt_sb->s_d_op)
        d_set_d_op(path.dentry, &anon_ops);
    path.mnt = mntget(mnt);
    d_instantiate(path.dentry, inode);
    struct file *file = alloc_file(&path, flags, fops);
    if (IS_ERR(file)) {
        // the caller keeps its inode reference: the path drop takes ours
        ihold(inode);
        path_put(&path);
    }
    return file;
}

struct file *alloc_file_clone(struct file *base, int flags, const file_operations *fops)
{
    struct file *f = alloc_file(&base->f_path, flags, fops);
    if (!IS_ERR(f)) {
        path_get(&f->f_path);
        f->f_mapping = base->f_mapping;
    }
    return f;
}

// ---- the final put ----

// Releases a file whose last reference went (may sleep).
static void __fput(struct file *file)
{
    struct dentry *dentry = file->f_path.dentry;
    vfsmount *mnt = file->f_path.mnt;
    struct inode *inode = file->f_inode;
    fmode_t mode = file->f_mode;

    if (unlikely(!(mode & FMODE_OPENED)))
        goto out;
    // FIXME: close notifications (file notification service), epoll
    // removal and the integrity-measurement hook run here once those
    // subsystems exist.
    locks_remove_file(file);
    if (unlikely(file->f_flags & FASYNC)) {
        if (file->f_op->fasync)
            (void)file->f_op->fasync(-1, file, 0); // unregistering cannot fail usefully
    }
    if (file->f_op->release)
        (void)file->f_op->release(inode, file); // nobody is left to report to
    if (unlikely(S_ISCHR(inode->i_mode) && inode->i_cdev != nullptr && !(mode & FMODE_PATH)))
        cdev_put(inode->i_cdev);
    module_put(file->f_op->owner);
    put_pid(file->f_owner.pid);
    if ((mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ)
        file_readcount_dec(inode);
    if (mode & FMODE_WRITER) {
        file_put_write_access(inode);
        __mnt_drop_write(mnt);
    }
    dput(dentry);
    if (unlikely(mode & FMODE_NEED_UNMOUNT))
        dissolve_on_fput(mnt);
    mntput(mnt);
out:
    file_free(file);
}

static llist_head delayed_fput_list;

static void delayed_fput(work_struct *unused)
{
    llist_node *node = llist_del_all(&delayed_fput_list);
    struct file *f, *t;
    llist_for_each_entry_safe(f, t, node, f_llist) __fput(f);
}

static delayed_work delayed_fput_work;

void flush_delayed_fput(void) { delayed_fput(nullptr); }

static void ____fput(callback_head *work) { __fput(container_of(work, struct file, f_rcuhead)); }

void fput(struct file *file)
{
    if (!atomic_long_dec_and_test(&file->f_count))
        return;
    task_struct *task = current;
    // a user-side task releases on its way back to user space, where it
    // holds no lock of its caller
    if (likely(!in_interrupt() && !(task->flags & PF_KTHREAD))) {
        init_task_work(&file->f_rcuhead, ____fput);
        if (!task_work_add(task, &file->f_rcuhead, TWA_RESUME))
            return;
        // the task passed its last task-work run: the worker releases it
    }
    if (llist_add(&file->f_llist, &delayed_fput_list))
        (void)schedule_delayed_work(&delayed_fput_work, 1); // already queued is fine
}

void __fput_sync(struct file *file)
{
    if (atomic_long_dec_and_test(&file->f_count)) {
        BUG_ON(!(current->flags & PF_KTHREAD));
        __fput(file);
    }
}

// ---- start-up ----

void __init files_init(void)
{
    filp_cachep = kmem_cache_create("filp", sizeof(struct file), 0,
                                    SLAB_HWCACHE_ALIGN | SLAB_PANIC_ON_FAILURE | SLAB_MEMCG_ACCOUNT,
                                    nullptr);
    if (percpu_counter_init(&nr_files, 0, GFP_KERNEL))
        panic("VFS: cannot count open files\n");
    INIT_DELAYED_WORK(&delayed_fput_work, delayed_fput);
    files_struct_cache_init();
    seq_file_init();
    // the boot task's table, inherited by every task forked from it
    init_task.files = &init_files;
}

// About one file per 10 KB of the memory not in use at boot.
void __init files_maxfiles_init(void)
{
    unsigned long n = totalram_pages();
    unsigned long used = n - global_zone_page_state(NR_FREE_PAGES);
    unsigned long memreserve = min(used * 3 / 2, n - 1);
    unsigned long nr_files = (n - memreserve) * (PAGE_SIZE / 1024) / 10;
    files_stat.max_files = max(nr_files, 8192UL);
}
