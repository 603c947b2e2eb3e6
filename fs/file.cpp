// Descriptor tables: lock-free lookups, reservation of the lowest free
// number, growth, installation, closing (one, a range, close-on-exec, the
// whole table), duplication, and copying at fork.
#include <ovrel/fdtable.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/slab.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/kernel.h>
#include <ovrel/sched/task.h>
#include <ovrel/bitops.h>
#include <ovrel/string.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <uapi/ovrel/resource.h>
#include <uapi/ovrel/sched.h>


// Usable without an allocation: fdt points at the embedded fdtab, whose arrays lie in the same
// structure. The wait queue is set up later, in files_struct_cache_init.
files_struct init_files = {
    .count = {1},
    .fdt = &init_files.fdtab,
    .fdtab =
        {
            .max_fds = NR_OPEN_DEFAULT,
            .fd = &init_files.fd_array[0],
            .close_on_exec = init_files.close_on_exec_init,
            .open_fds = init_files.open_fds_init,
            .full_fds_bits = init_files.full_fds_bits_init,
        },
    .file_lock = __SPIN_LOCK_UNLOCKED(init_files.file_lock),
};

static kmem_cache *files_cachep;

static void __init_files_struct(files_struct *f)
{
    init_waitqueue_head(&f->resize_wait);
}

// Has to run before the first dup_fd, which allocates from this cache. A failure panics, so there
// is no error to return.
void __init files_struct_cache_init(void)
{
    files_cachep = kmem_cache_create("files_cache", sizeof(files_struct), 0,
                                     SLAB_HWCACHE_ALIGN | SLAB_PANIC_ON_FAILURE | SLAB_MEMCG_ACCOUNT,
                                     nullptr);
    __init_files_struct(&init_files);
}

// ---- table generations ----

static void __free_fdtable(fdtable *fdt)
{
    // The three bitmaps are one allocation that starts at open_fds, hence two kvfree calls. Not
    // for the embedded fdtab, whose arrays are part of files_struct.
    kvfree(fdt->fd);
    kvfree(fdt->open_fds);
    kfree(fdt);
}

// Lookups read a table under RCU without file_lock, so one replaced by expand_files has to outlive
// a grace period.
static void free_fdtable_rcu(rcu_head *rcu)
{
    __free_fdtable(container_of(rcu, fdtable, rcu));
}

// A table of at least nr slots: -EMFILE beyond nr_open, -ENOMEM.
static fdtable *alloc_fdtable(unsigned int nr)
{
    unsigned int slots = fdtable_size_for(nr, READ_ONCE(sysctl_nr_open));
    if (!slots)
        return (fdtable *)ERR_PTR(-EMFILE);
    fdtable *fdt = (fdtable *)kzalloc(sizeof(*fdt), GFP_KERNEL_ACCOUNT);
    if (!fdt)
        return (fdtable *)ERR_PTR(-ENOMEM);
    fdt->max_fds = slots;
    fdt->fd = (struct file **)kvzalloc(slots * sizeof(struct file *), GFP_KERNEL_ACCOUNT);
    char *bits = (char *)kvzalloc(fdtable_bitmap_bytes(slots), GFP_KERNEL_ACCOUNT);
    // Both allocations are tried before either is tested; kvfree ignores null, so one exit serves
    // each combination.
    if (!fdt->fd || !bits) {
        kvfree(fdt->fd);
        kvfree(bits);
        kfree(fdt);
        return (fdtable *)ERR_PTR(-ENOMEM);
    }
    fdt->open_fds = (unsigned long *)bits;
    // The bitmaps follow one another: with 256 slots, open_fds starts at byte 0, close_on_exec at
    // 32 and full_fds_bits at 64.
    fdt->close_on_exec = (unsigned long *)(bits + slots / 8);
    fdt->full_fds_bits = (unsigned long *)(bits + 2 * (slots / 8));
    return fdt;
}

// Copies ofdt's contents into the larger nfdt.
static void copy_fdtable(fdtable *nfdt, const fdtable *ofdt)
{
    BUG_ON(nfdt->max_fds < ofdt->max_fds);
    // The file pointers move without new references, which matches the old table being freed later
    // without dropping any.
    memcpy(nfdt->fd, ofdt->fd, ofdt->max_fds * sizeof(struct file *));
    memset(nfdt->fd + ofdt->max_fds, 0, (nfdt->max_fds - ofdt->max_fds) * sizeof(struct file *));
    fdtable_copy_bits(nfdt, ofdt, ofdt->max_fds);
}

// Grows the table so that slot nr exists. Called and left with file_lock
// held; answers 0 (nothing done), 1 (the lock was dropped: the table may
// have changed), or an error.
static int expand_files(files_struct *files, unsigned int nr) __requires(files->file_lock)
{
    // Kept across repeats, so the caller learns that the lock was dropped even when another thread
    // did the growing.
    int expanded = 0;
repeat:
    fdtable *fdt = files_fdtable(files);
    if (nr < fdt->max_fds)
        return expanded;
    if (nr >= READ_ONCE(sysctl_nr_open))
        return -EMFILE;
    // One resize at a time: wait for the one under way and start over, since its table may already
    // be large enough.
    if (files->resize_in_progress) {
        spin_unlock(&files->file_lock);
        expanded = 1;
        wait_event(files->resize_wait, !READ_ONCE(files->resize_in_progress));
        spin_lock(&files->file_lock);
        goto repeat;
    }
    // Set under the lock and left set while the lock is dropped: it holds off a second resize and
    // sends fd_install to its locked path.
    files->resize_in_progress = true;
    spin_unlock(&files->file_lock);
    fdtable *nfdt = alloc_fdtable(nr + 1);
    // a shared table: every fd_install under way has seen the flag or
    // finished writing to the old array once a grace period has passed
    if (atomic_read(&files->count) > 1)
        synchronize_rcu();
    spin_lock(&files->file_lock);
    if (IS_ERR(nfdt)) {
        files->resize_in_progress = false;
        wake_up_all(&files->resize_wait);
        return (int)PTR_ERR(nfdt);
    }
    // The contents are copied now, after the grace period, so closes and installs made while the
    // lock was dropped are part of the copy.
    fdt = files_fdtable(files);
    BUG_ON(nfdt->max_fds <= nr);
    copy_fdtable(nfdt, fdt);
    __atomic_store_n(&files->fdt, nfdt, __ATOMIC_RELEASE);
    // The embedded table goes with its files_struct and is not freed on its own.
    if (fdt != &files->fdtab)
        call_rcu(&fdt->rcu, free_fdtable_rcu);
    // Pairs with the acquire fence in fd_install: whoever sees the flag cleared by the next store
    // also sees the new table.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    files->resize_in_progress = false;
    wake_up_all(&files->resize_wait);
    return 1;
}

// ---- reserving and releasing numbers ----

static void __put_unused_fd(files_struct *files, unsigned int fd) __requires(files->file_lock)
{
    fdtable_clear_open(files_fdtable(files), fd);
    // Keeps the rule that no number below next_fd is free; alloc_fd starts its search there and
    // would otherwise miss this one.
    if (fd < files->next_fd)
        files->next_fd = fd;
}

static void __set_close_on_exec(unsigned int fd, fdtable *fdt, bool set)
{
    if (set)
        __set_bit(fd, fdt->close_on_exec);
    else if (test_bit(fd, fdt->close_on_exec))
        __clear_bit(fd, fdt->close_on_exec);
}

// Reserves the lowest free number in [start, end).
static int alloc_fd(unsigned int start, unsigned int end, unsigned int flags)
{
    files_struct *files = current->files;
    int error;
    unsigned int fd;

    spin_lock(&files->file_lock);
repeat:
    fdtable *fdt = files_fdtable(files);
    fd = start;
    if (fd < files->next_fd)
        fd = files->next_fd;
    fd = fdtable_find_free(fdt, fd);
    error = -EMFILE;
    // end is the caller's limit and is exclusive: a number at or past it fails even if the table
    // has room.
    if (fd >= end)
        goto out;
    error = expand_files(files, fd);
    if (error < 0)
        goto out;
    // The lock was dropped meanwhile and a sibling may have taken fd, so the search runs again on
    // the current table.
    if (error)
        goto repeat;
    // The search shows that everything below fd is taken just when it began at or below next_fd.
    // With next_fd 3 and start 10, finding 10 says nothing about 3 to 9, so next_fd stays.
    if (start <= files->next_fd)
        files->next_fd = fd + 1;
    fdt = files_fdtable(files);
    // Reserved from here on, with the slot still null: lookups find nothing at fd until fd_install
    // fills it.
    fdtable_set_open(fdt, fd);
    __set_close_on_exec(fd, fdt, flags & O_CLOEXEC);
    error = (int)fd;
    if (fdt->fd[fd]) {
        pr_warn("alloc_fd: slot %d not NULL!\n", fd);
        __atomic_store_n(&fdt->fd[fd], nullptr, __ATOMIC_RELEASE);
    }
out:
    spin_unlock(&files->file_lock);
    return error;
}

int __get_unused_fd_flags(unsigned int flags, unsigned long nofile)
{
    // Capped so that each number handed out fits the int that alloc_fd returns; larger limits
    // would also be cut by the cast below.
    if (nofile > 0x7fffffffUL)
        nofile = 0x7fffffffUL;
    return alloc_fd(0, (unsigned int)nofile, flags);
}

int get_unused_fd_flags(unsigned int flags)
{
    return __get_unused_fd_flags(flags, rlimit(RLIMIT_NOFILE));
}

// For a reserved number that has no file yet: the slot itself is not touched. After fd_install,
// close_fd is the way to give the number back.
void put_unused_fd(unsigned int fd)
{
    files_struct *files = current->files;
    spin_lock(&files->file_lock);
    __put_unused_fd(files, fd);
    spin_unlock(&files->file_lock);
}

// Hands the caller's reference to the slot. The usual path needs no lock, since the number was
// reserved for this caller and the slot is empty; a filled slot is a bug.
void fd_install(unsigned int fd, struct file *file)
{
    files_struct *files = current->files;
    rcu_read_lock();
    if (unlikely(READ_ONCE(files->resize_in_progress))) {
        // A resize may be copying the slots. The RCU section ends first, so it does not hold up
        // the grace period the resizer may wait for; file_lock then puts the store either before
        // the copy, which carries it over, or into the new table.
        rcu_read_unlock();
        spin_lock(&files->file_lock);
        fdtable *fdt = files_fdtable(files);
        BUG_ON(fdt->fd[fd] != nullptr);
        __atomic_store_n(&fdt->fd[fd], file, __ATOMIC_RELEASE);
        spin_unlock(&files->file_lock);
        return;
    }
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    fdtable *fdt = files_fdtable(files);
    BUG_ON(fdt->fd[fd] != nullptr);
    __atomic_store_n(&fdt->fd[fd], file, __ATOMIC_RELEASE);
    rcu_read_unlock();
}

// ---- lookups ----

struct file *files_lookup_fd_raw(files_struct *files, unsigned int fd)
{
    // Takes no reference, so the result is good just as long as the caller holds file_lock or an
    // RCU read section, or owns an unshared table.
    fdtable *fdt = files_fdtable(files);
    if (fd >= fdt->max_fds)
        return nullptr;
    return __atomic_load_n(&fdt->fd[fd], __ATOMIC_ACQUIRE);
}

// The referenced lookup: retries while the file is being freed or the
// table or slot changed under it.
static struct file *__fget_files(files_struct *files, unsigned int fd, fmode_t mask)
{
    struct file *file;
    rcu_read_lock();
    for (;;) {
        fdtable *fdt = files_fdtable(files);
        if (fd >= fdt->max_fds) {
            file = nullptr;
            break;
        }
        // the index is bounded above; no speculative read past the array
        unsigned int idx = fd & (unsigned int)-(long)(fd < fdt->max_fds);
        struct file **slot = &fdt->fd[idx];
        file = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
        // mask holds the mode bits that rule a file out: FMODE_PATH hides path-only files from
        // fget, while 0 lets fget_raw see them.
        if (!file || (file->f_mode & mask)) {
            file = nullptr;
            break;
        }
        // Fails when the last reference is already gone; the slot is then read again.
        if (!get_file_rcu(file))
            continue;
        // The slot may have changed between the load and the reference. The file counts as fd's
        // just if slot and table are still the same; otherwise the reference is given back and the
        // lookup starts over.
        if (unlikely(file != __atomic_load_n(slot, __ATOMIC_ACQUIRE) ||
                     fdt != files_fdtable(files))) {
            fput(file);
            continue;
        }
        break;
    }
    rcu_read_unlock();
    return file;
}

struct file *fget(unsigned int fd)
{
    return current->files ? __fget_files(current->files, fd, FMODE_PATH) : nullptr;
}

struct file *fget_raw(unsigned int fd)
{
    return current->files ? __fget_files(current->files, fd, 0) : nullptr;
}

struct file *fget_task(task_struct *task, unsigned int fd)
{
    struct file *file = nullptr;
    // Keeps exit_files and __close_range from replacing task->files during the lookup, as both
    // change it under this lock.
    task_lock(task);
    if (task->files)
        file = __fget_files(task->files, fd, 0);
    task_unlock(task);
    return file;
}

struct file *task_lookup_fd_rcu(task_struct *task, unsigned int fd)
{
    struct file *file = nullptr;
    task_lock(task);
    if (task->files)
        file = files_lookup_fd_raw(task->files, fd);
    task_unlock(task);
    return file;
}

// Finds the first file at or after *ret_fd and stores the number where it stopped, so the caller
// adds one to go on. No reference is taken.
struct file *task_lookup_next_fd_rcu(task_struct *task, unsigned int *ret_fd)
{
    struct file *file = nullptr;
    unsigned int fd = *ret_fd;
    task_lock(task);
    if (files_struct *files = task->files) {
        for (; fd < files_fdtable(files)->max_fds; fd++) {
            file = files_lookup_fd_raw(files, fd);
            if (file)
                break;
        }
    }
    task_unlock(task);
    *ret_fd = fd;
    return file;
}

// Unshared tables cannot lose the descriptor under us: no reference needed.
static unsigned long __fget_light(unsigned int fd, fmode_t mask)
{
    files_struct *files = current->files;
    if (!files)
        return 0;
    if (__atomic_load_n(&files->count.counter, __ATOMIC_ACQUIRE) == 1) {
        struct file *file = files_lookup_fd_raw(files, fd);
        if (!file || unlikely(file->f_mode & mask))
            return 0;
        return (unsigned long)file;
    }
    struct file *file = __fget_files(files, fd, mask);
    // The flag travels in the low bits of the pointer and tells that a reference was taken; the
    // unshared path above returns the bare pointer.
    return file ? (unsigned long)file | FDPUT_FPUT : 0;
}

unsigned long __fdget(unsigned int fd) { return __fget_light(fd, FMODE_PATH); }
unsigned long __fdget_raw(unsigned int fd) { return __fget_light(fd, 0); }

static bool file_needs_f_pos_lock(struct file *file);

unsigned long __fdget_pos(unsigned int fd) __no_thread_safety_analysis // released by fdput_pos
{
    unsigned long v = __fdget(fd);
    struct file *file = (struct file *)(v & ~3UL);
    if (file && file_needs_f_pos_lock(file)) {
        // The lock is recorded in the result, because the test could answer differently by the
        // time of the release, when the file count may have changed.
        v |= FDPUT_POS_UNLOCK;
        mutex_lock(&file->f_pos_lock);
    }
    return v;
}

void __f_unlock_pos(struct file *f) __no_thread_safety_analysis // taken by __fdget_pos
{
    mutex_unlock(&f->f_pos_lock);
}

// ---- closing ----

// Takes the file out of slot fd (the number is released): NULL when empty.
static struct file *pick_file(files_struct *files, unsigned int fd) __requires(files->file_lock)
{
    fdtable *fdt = files_fdtable(files);
    if (fd >= fdt->max_fds)
        return nullptr;
    struct file *file = fdt->fd[fd];
    if (file) {
        // The slot is emptied and the number released in one hold of file_lock, so a number that
        // can be handed out again has a null slot, as fd_install demands.
        __atomic_store_n(&fdt->fd[fd], nullptr, __ATOMIC_RELEASE);
        __put_unused_fd(files, fd);
    }
    return file;
}

int close_fd(unsigned int fd)
{
    files_struct *files = current->files;
    spin_lock(&files->file_lock);
    struct file *file = pick_file(files, fd);
    spin_unlock(&files->file_lock);
    if (!file)
        return -EBADF;
    // Called without file_lock, since a flush may sleep. The number is already free by now, so an
    // error does not mean that fd is still open.
    return filp_close(file, files);
}

// The reference that the table held passes to the caller, and filp_close is not run.
struct file *close_fd_get_file(unsigned int fd)
{
    files_struct *files = current->files;
    spin_lock(&files->file_lock);
    struct file *file = pick_file(files, fd);
    spin_unlock(&files->file_lock);
    return file;
}

static inline void cond_resched_quiet(void) { (void)cond_resched(); }

static void __range_cloexec(files_struct *files, unsigned int fd, unsigned int max_fd)
{
    spin_lock(&files->file_lock);
    fdtable *fdt = files_fdtable(files);
    // A range up to ~0U is ordinary input; slots past the table do not exist and need no mark.
    if (max_fd >= fdt->max_fds)
        max_fd = fdt->max_fds - 1;
    // Unused numbers get the bit too. It has no lasting effect on them, since alloc_fd and do_dup2
    // set or clear it afresh when they fill a number.
    for (unsigned int i = fd; i <= max_fd && i >= fd; i++)
        __set_bit(i, fdt->close_on_exec);
    spin_unlock(&files->file_lock);
}

static void __range_close(files_struct *files, unsigned int fd, unsigned int max_fd)
{
    spin_lock(&files->file_lock);
    // Read once: if a sibling grows the table while the lock is dropped below, descriptors past
    // the old size are not closed.
    unsigned int n = files_fdtable(files)->max_fds;
    if (max_fd >= n)
        max_fd = n - 1;
    for (; fd <= max_fd; fd++) {
        struct file *file = pick_file(files, fd);
        if (file) {
            spin_unlock(&files->file_lock);
            (void)filp_close(file, files); // close_range reports no flush error
            cond_resched_quiet();
            spin_lock(&files->file_lock);
        } else if (need_resched()) {
            spin_unlock(&files->file_lock);
            cond_resched_quiet();
            spin_lock(&files->file_lock);
        }
        if (fd == ~0U)
            break;
    }
    spin_unlock(&files->file_lock);
}

int __close_range(unsigned int fd, unsigned int max_fd, unsigned int flags)
{
    task_struct *me = current;
    files_struct *cur_fds = me->files, *fds = nullptr;

    if (flags & ~(CLOSE_RANGE_UNSHARE | CLOSE_RANGE_CLOEXEC))
        return -EINVAL;
    if (fd > max_fd)
        return -EINVAL;
    // A table with a single user is private already, so the flag then asks for nothing.
    if ((flags & CLOSE_RANGE_UNSHARE) && atomic_read(&cur_fds->count) > 1) {
        // the files marked close-on-exec stay open: copy them all
        if (flags & CLOSE_RANGE_CLOEXEC)
            fds = dup_fd(cur_fds, 1, 0);
        else
            fds = dup_fd(cur_fds, fd, max_fd);
        if (IS_ERR(fds))
            return (int)PTR_ERR(fds);
        cur_fds = fds;
    }
    if (flags & CLOSE_RANGE_CLOEXEC)
        __range_cloexec(cur_fds, fd, max_fd);
    else
        __range_close(cur_fds, fd, max_fd);
    // The copy takes the old table's place after the work on it is done. The swap needs task_lock
    // because other tasks read files under it; the old table is put afterwards, since that may
    // close files and sleep.
    if (fds) {
        task_lock(me);
        files_struct *old = me->files;
        me->files = cur_fds;
        task_unlock(me);
        put_files_struct(old);
    }
    return 0;
}

void do_close_on_exec(files_struct *files)
{
    spin_lock(&files->file_lock);
    for (unsigned int i = 0;; i++) {
        fdtable *fdt = files_fdtable(files);
        unsigned int fd = i * BITS_PER_FD_WORD;
        if (fd >= fdt->max_fds)
            break;
        unsigned long set = fdt->close_on_exec[i];
        if (!set)
            continue;
        // The whole word is taken and cleared at once, because the lock is dropped inside the
        // loop. fd moves along with the bits: in word 1, a set of binary 101 closes 64 and 66.
        fdt->close_on_exec[i] = 0;
        for (; set; fd++, set >>= 1) {
            if (!(set & 1))
                continue;
            struct file *file = fdt->fd[fd];
            if (!file)
                continue;
            __atomic_store_n(&fdt->fd[fd], nullptr, __ATOMIC_RELEASE);
            __put_unused_fd(files, fd);
            spin_unlock(&files->file_lock);
            (void)filp_close(file, files); // exec goes on whatever a flush says
            cond_resched_quiet();
            spin_lock(&files->file_lock);
            // A sibling may have replaced the table while the lock was dropped.
            fdt = files_fdtable(files);
        }
    }
    spin_unlock(&files->file_lock);
}

void set_close_on_exec(unsigned int fd, int flag)
{
    files_struct *files = current->files;
    spin_lock(&files->file_lock);
    fdtable *fdt = files_fdtable(files);
    if (fd < fdt->max_fds)
        __set_close_on_exec(fd, fdt, flag);
    spin_unlock(&files->file_lock);
}

bool get_close_on_exec(unsigned int fd)
{
    files_struct *files = current->files;
    rcu_read_lock();
    fdtable *fdt = files_fdtable(files);
    bool res = fd < fdt->max_fds && test_bit(fd, fdt->close_on_exec);
    rcu_read_unlock();
    return res;
}

// ---- duplication ----

// Installs file at fd (reserved or not) and closes what was there; called
// with file_lock held, releases it.
static int do_dup2(files_struct *files, struct file *file, unsigned int fd, unsigned int flags)
    __releases(files->file_lock)
{
    fdtable *fdt = files_fdtable(files);
    struct file *tofree = fdt->fd[fd];
    // a sibling thread holds the number reserved for an open in progress
    if (!tofree && test_bit(fd, fdt->open_fds)) {
        spin_unlock(&files->file_lock);
        return -EBUSY;
    }
    // The slot gets a reference of its own. It must be taken before the lock is released, since
    // ksys_dup3 passes a file that it looked up without one.
    get_file(file);
    __atomic_store_n(&fdt->fd[fd], file, __ATOMIC_RELEASE);
    fdtable_set_open(fdt, fd);
    __set_close_on_exec(fd, fdt, flags & O_CLOEXEC);
    spin_unlock(&files->file_lock);
    if (tofree)
        (void)filp_close(tofree, files); // dup2 reports no error of the old file
    return (int)fd;
}

// A null file closes fd instead. Success is 0, not the number, which is why receive_fd_replace
// adds it.
int replace_fd(unsigned int fd, struct file *file, unsigned int flags)
{
    files_struct *files = current->files;
    if (!file)
        return close_fd(fd);
    if (fd >= rlimit(RLIMIT_NOFILE))
        return -EBADF;
    spin_lock(&files->file_lock);
    int err = expand_files(files, fd);
    if (unlikely(err < 0)) {
        spin_unlock(&files->file_lock);
        return err;
    }
    err = do_dup2(files, file, fd, flags);
    return err < 0 ? err : 0;
}

int __receive_fd(struct file *file, int __user *ufd, unsigned int o_flags)
{
    // FIXME: the security module's file-receive hook and the socket
    // ownership update of a received socket come with those subsystems.
    int new_fd = get_unused_fd_flags(o_flags);
    if (new_fd < 0)
        return new_fd;
    // The number is told to user space while it is merely reserved, so a failed write can still
    // take it back; once installed, a sibling could already be using it.
    if (ufd && put_user(new_fd, ufd)) {
        put_unused_fd((unsigned int)new_fd);
        return -EFAULT;
    }
    fd_install((unsigned int)new_fd, get_file(file));
    return new_fd;
}

int receive_fd(struct file *file, unsigned int o_flags) { return __receive_fd(file, nullptr, o_flags); }

int receive_fd_replace(int new_fd, struct file *file, unsigned int o_flags)
{
    int error = replace_fd((unsigned int)new_fd, file, o_flags);
    return error ? error : new_fd;
}

int ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags)
{
    files_struct *files = current->files;
    if ((flags & ~O_CLOEXEC) != 0)
        return -EINVAL;
    if (unlikely(oldfd == newfd))
        return -EINVAL;
    if (newfd >= rlimit(RLIMIT_NOFILE))
        return -EBADF;
    spin_lock(&files->file_lock);
    int err = expand_files(files, newfd);
    // Looked up after expand_files, which may have dropped the lock; the pointer then stays valid
    // under the lock until do_dup2 takes its reference. A bad oldfd is reported ahead of a failed
    // growth.
    struct file *file = files_lookup_fd_raw(files, oldfd);
    if (unlikely(!file)) {
        spin_unlock(&files->file_lock);
        return -EBADF;
    }
    if (unlikely(err < 0)) {
        spin_unlock(&files->file_lock);
        // A newfd past nr_open counts as a bad number here, as one past the resource limit does
        // above.
        return err == -EMFILE ? -EBADF : err;
    }
    return do_dup2(files, file, newfd, (unsigned int)flags);
}

int f_dupfd(unsigned int from, struct file *file, unsigned int flags)
{
    unsigned long nofile = rlimit(RLIMIT_NOFILE);
    if (from >= nofile)
        return -EINVAL;
    int err = alloc_fd(from, (unsigned int)min(nofile, 0x7fffffffUL), flags);
    // The table gets its own reference and the caller keeps the one it has; on an error none is
    // taken.
    if (err >= 0)
        fd_install((unsigned int)err, get_file(file));
    return err;
}

int iterate_fd(files_struct *files, unsigned int n, int (*f)(const void *, struct file *, unsigned),
               const void *p)
{
    int res = 0;
    if (!files)
        return 0;
    spin_lock(&files->file_lock);
    for (fdtable *fdt = files_fdtable(files); n < fdt->max_fds; n++, fdt = files_fdtable(files)) {
        struct file *file = fdt->fd[n];
        if (!file)
            continue;
        // Called with file_lock held, so f must not sleep. A non-zero answer ends the walk and is
        // returned.
        res = f(p, file, n);
        if (res)
            break;
    }
    spin_unlock(&files->file_lock);
    return res;
}

// ---- whole tables ----

files_struct *dup_fd(files_struct *oldf, unsigned int hole_first, unsigned int hole_last)
{
    // The copy takes a reference on each file it holds. Files in hole_first..hole_last may be left
    // out; callers pass (1, 0) for no hole.
    files_struct *newf = (files_struct *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
    if (!newf)
        return (files_struct *)ERR_PTR(-ENOMEM);
    atomic_set(&newf->count, 1);
    spin_lock_init(&newf->file_lock);
    newf->resize_in_progress = false;
    init_waitqueue_head(&newf->resize_wait);
    newf->next_fd = 0;
    fdtable *new_fdt = &newf->fdtab;
    new_fdt->max_fds = NR_OPEN_DEFAULT;
    new_fdt->close_on_exec = newf->close_on_exec_init;
    new_fdt->open_fds = newf->open_fds_init;
    new_fdt->full_fds_bits = newf->full_fds_bits_init;
    new_fdt->fd = &newf->fd_array[0];

    spin_lock(&oldf->file_lock);
    fdtable *old_fdt = files_fdtable(oldf);
    unsigned int open_files = fdtable_sane_size(old_fdt, hole_first, hole_last);
    // The allocation may sleep, so the lock is dropped, and the old table can grow meanwhile. The
    // size is measured again until the new table is large enough.
    while (unlikely(open_files > new_fdt->max_fds)) {
        spin_unlock(&oldf->file_lock);
        if (new_fdt != &newf->fdtab)
            __free_fdtable(new_fdt);
        new_fdt = alloc_fdtable(open_files);
        if (IS_ERR(new_fdt)) {
            kmem_cache_free(files_cachep, newf);
            return (files_struct *)new_fdt;
        }
        spin_lock(&oldf->file_lock);
        old_fdt = files_fdtable(oldf);
        open_files = fdtable_sane_size(old_fdt, hole_first, hole_last);
    }
    fdtable_copy_bits(new_fdt, old_fdt, open_files);
    struct file **old_fds = old_fdt->fd, **new_fds = new_fdt->fd;
    for (unsigned int i = 0; i < open_files; i++) {
        struct file *f = old_fds[i];
        if (f) {
            get_file(f);
        } else {
            // reserved by a sibling inside open: free in the copy
            fdtable_clear_open(new_fdt, i);
        }
        new_fds[i] = f;
    }
    spin_unlock(&oldf->file_lock);
    // The embedded array comes uncleared from the cache, so slots past the copied ones have to be
    // set to null here.
    memset(new_fds + open_files, 0, (new_fdt->max_fds - open_files) * sizeof(struct file *));
    __atomic_store_n(&newf->fdt, new_fdt, __ATOMIC_RELEASE);
    return newf;
}

static void close_files(files_struct *files)
{
    // the last reference: nobody else can reach the table
    fdtable *fdt = files->fdt;
    for (unsigned int j = 0;; j++) {
        unsigned int i = j * BITS_PER_FD_WORD;
        if (i >= fdt->max_fds)
            break;
        unsigned long set = fdt->open_fds[j];
        // Ends when no set bits remain, so a sparse word costs few steps: with just bit 2 set,
        // three slots are passed.
        for (; set; i++, set >>= 1) {
            if (!(set & 1))
                continue;
            struct file *file = __atomic_exchange_n(&fdt->fd[i], nullptr, __ATOMIC_ACQ_REL);
            if (file) {
                (void)filp_close(file, files); // nobody is left to report to
                cond_resched_quiet();
            }
        }
    }
}

void put_files_struct(files_struct *files)
{
    if (!atomic_dec_and_test(&files->count))
        return;
    // The files are closed while the structure still exists, as filp_close is handed it; a
    // separately allocated table goes next and the structure last.
    close_files(files);
    fdtable *fdt = files->fdt;
    if (fdt != &files->fdtab)
        __free_fdtable(fdt);
    kmem_cache_free(files_cachep, files);
}

void exit_files(task_struct *tsk)
{
    files_struct *files = tsk->files;
    if (!files)
        return;
    task_lock(tsk);
    // Detached before the put, so that lookups from other tasks find null instead of a table being
    // torn down.
    tsk->files = nullptr;
    task_unlock(tsk);
    put_files_struct(files);
    // an exiting task releases its files before it goes
    flush_delayed_fput();
}

int copy_files(u64 clone_flags, task_struct *tsk)
{
    files_struct *oldf = current->files;
    // kernel threads started before the file layer have no table
    if (!oldf)
        return 0;
    // Sharing adds a user and writes nothing to tsk, which must already carry current's pointer.
    if (clone_flags & CLONE_SHARE_FILES) {
        atomic_inc(&oldf->count);
        return 0;
    }
    files_struct *newf = dup_fd(oldf, 1, 0);
    if (IS_ERR(newf))
        return (int)PTR_ERR(newf);
    tsk->files = newf;
    return 0;
}

// ---- system calls ----

// The releases a system call's closes queued run before it returns, as
// they would from task work on the way back to user space.
// FIXME: fput queues them as task work once task work exists.
static inline void release_before_return(void) { flush_delayed_fput(); }

SYSCALL_DEFINE1(close, unsigned int, fd)
{
    int retval = close_fd(fd);
    release_before_return();
    // the descriptor is gone: a restart would close another file
    if (unlikely(retval == -ERESTARTSYS || retval == -ERESTARTNOINTR ||
                 retval == -ERESTARTNOHAND || retval == -ERESTART_RESTARTBLOCK))
        retval = -EINTR;
    return retval;
}

SYSCALL_DEFINE3(close_range, unsigned int, fd, unsigned int, max_fd, unsigned int, flags)
{
    int ret = __close_range(fd, max_fd, flags);
    release_before_return();
    return ret;
}

SYSCALL_DEFINE3(dup3, unsigned int, oldfd, unsigned int, newfd, int, flags)
{
    int ret = ksys_dup3(oldfd, newfd, flags);
    release_before_return();
    return ret;
}

// FIXME: dup2 is a call of the 32-bit table only; it takes its slot with the
// compatibility layer.
SYSCALL_DEFINE2(dup2, unsigned int, oldfd, unsigned int, newfd)
{
    // ksys_dup3 refuses equal numbers, whereas here an open descriptor duplicated onto itself is
    // answered with its own number and nothing changes.
    if (unlikely(newfd == oldfd)) {
        int retval = (int)oldfd;
        rcu_read_lock();
        if (!files_lookup_fd_raw(current->files, oldfd))
            retval = -EBADF;
        rcu_read_unlock();
        return retval;
    }
    return ksys_dup3(oldfd, newfd, 0);
}

SYSCALL_DEFINE1(dup, unsigned int, fildes)
{
    // The reference taken here goes to the new slot through fd_install, or is dropped when no
    // number is free.
    struct file *file = fget_raw(fildes);
    if (!file)
        return -EBADF;
    int ret = get_unused_fd_flags(0);
    if (ret >= 0)
        fd_install((unsigned int)ret, file);
    else
        fput(file);
    return ret;
}

// Directories always, and shared regular files, serialise their position.
static bool file_needs_f_pos_lock(struct file *file)
{
    if (!(file->f_mode & FMODE_ATOMIC_POS))
        return false;
    // A count of 1 means that no other holder can move the position meanwhile, so a regular file
    // skips the lock then.
    return file_count(file) > 1 || S_ISDIR(file_inode(file)->i_mode);
}
