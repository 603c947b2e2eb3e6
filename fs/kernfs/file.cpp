// kernfs files: creation, openings, reads through seq_file or a direct read
// callback, writes, mappings with wrapped area operations, poll and change
// notification, and the draining of openings when a node goes away.
//
// Locking: an opening's prealloc_mutex, then its mutex, then the node's
// active reference. A node's open-file mutex (one of an array, picked by
// the node's address) guards its open pointer, the openings list, both
// counters and the released bits; release and drain run under it alone.
#include "kernfs-internal.h"
#include <ovrel/slab.h>
#include <ovrel/errno.h>
#include <ovrel/string.h>
#include <ovrel/seq_file.h>
#include <ovrel/uio.h>
#include <ovrel/mm.h>
#include <ovrel/poll.h>
#include <ovrel/libfs.h>
#include <ovrel/bug.h>

// Carries file operations from the VFS to the callbacks a node's owner supplied, and keeps those
// callbacks from running once the node is gone. Each open file has a kernfs_open_file, reached
// through its seq_file; the openings of one node hang on a shared kernfs_open_node, which holds
// the event counter and wait queue for poll. Reads, writes, faults and polls first take an active
// reference and fail if they cannot. When a node is removed, the drain unmaps its mappings and
// calls release early, so that a later close finds that work done.
constexpr unsigned int KERNFS_OPEN_LOCK_BITS = 10;
static struct mutex *kernfs_open_file_mutex; // 1 << KERNFS_OPEN_LOCK_BITS of them

// Has to run before the first open, since each open and close locks one of these mutexes. Failure
// to allocate them is fatal.
void kernfs_open_file_init(void)
{
    unsigned int n = 1U << KERNFS_OPEN_LOCK_BITS;
    kernfs_open_file_mutex = (struct mutex *)kcalloc(n, sizeof(struct mutex), GFP_KERNEL);
    BUG_ON(!kernfs_open_file_mutex);
    for (unsigned int i = 0; i < n; i++)
        mutex_init(&kernfs_open_file_mutex[i]);
}

// Keeps the top 10 bits of the product, an index from 0 to 1023. Unrelated nodes can share a
// mutex, so code holding one must not lock that of a second node: it may be the same lock.
static struct mutex *kernfs_open_file_mutex_ptr(kernfs_node *kn)
{
    u64 idx = ((u64)(uintptr_t)kn * 0x61C8864680B583EBull) >> (64 - KERNFS_OPEN_LOCK_BITS);
    return &kernfs_open_file_mutex[idx];
}


// The plain read holds as long as the opening is on the list, because the open node is detached
// only once that list is empty.
static kernfs_open_node *of_on(kernfs_open_file *of) { return of->kn->attr.open; }

// An opening is usable while it is not released and an active reference
// of its node can be taken (taken here; the caller puts it).
static bool kernfs_get_active_of(kernfs_open_file *of)
{
    // Nothing clears released again, so an opening whose release callback has run stays unusable
    // even if its node could be activated.
    if (of->released)
        return false;
    return kernfs_get_active(of->kn) != nullptr;
}

// ---- creating files -----------------------------------------------------------------------

kernfs_node *__kernfs_create_file(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
                                  kgid_t gid, loff_t size, const kernfs_ops *ops, void *priv,
                                  const void *ns)
{
    // Type bits in the caller's mode are dropped and the regular-file type is put in: 0644 becomes
    // 0100644.
    kernfs_node *kn = kernfs_new_node(parent, name, (mode & S_IALLUGO) | S_IFREG, uid, gid, KERNFS_FILE);
    if (!kn)
        return (kernfs_node *)ERR_PTR(-ENOMEM);
    kn->attr.ops = ops;
    kn->attr.size = size;
    kn->ns = ns;
    kn->priv = priv;
    // ops may be used only under an active reference. These flags record which callbacks exist, so
    // that paths without one, such as mmap's first check and close, can still decide. They are set
    // before kernfs_add_one makes the node visible.
    if (ops->seq_show)
        kn->flags |= KERNFS_HAS_SEQ_SHOW;
    if (ops->mmap)
        kn->flags |= KERNFS_HAS_MMAP;
    if (ops->release)
        kn->flags |= KERNFS_HAS_RELEASE;
    int rc = kernfs_add_one(kn);
    if (rc) {
        // The node was never linked, so this put drops the reference from its creation.
        kernfs_put(kn);
        return (kernfs_node *)ERR_PTR(rc);
    }
    return kn;
}

// ---- seq_file -----------------------------------------------------------------------------

static void *kernfs_seq_start(seq_file *sf, loff_t *ppos) __no_thread_safety_analysis // of->mutex held until stop
{
    kernfs_open_file *of = (kernfs_open_file *)sf->private_data;
    mutex_lock(&of->mutex);
    // Returns with of->mutex still held: seq_file calls stop even after a failed start, and stop
    // unlocks it. The -ENODEV pointer tells stop that no active reference is held.
    if (!kernfs_get_active_of(of))
        return ERR_PTR(-ENODEV);
    const kernfs_ops *ops = of->kn->attr.ops;
    if (ops->seq_start) {
        void *next = ops->seq_start(sf, ppos);
        if (next == ERR_PTR(-ENODEV))
            kernfs_put_active(of->kn); // stop skips it
        return next;
    }
    // Without an iterator the file is a single record: position 0 yields the token,
    // kernfs_seq_next moves the position to 1 and ends the walk, and a start at 1 returns null.
    return *ppos ? nullptr : SEQ_START_TOKEN;
}

static void *kernfs_seq_next(seq_file *sf, void *v, loff_t *ppos)
{
    kernfs_open_file *of = (kernfs_open_file *)sf->private_data;
    const kernfs_ops *ops = of->kn->attr.ops;
    if (ops->seq_next) {
        void *next = ops->seq_next(sf, v, ppos);
        // As in start, the active reference is given back here, because stop does not put it when
        // it is handed -ENODEV.
        if (next == ERR_PTR(-ENODEV))
            kernfs_put_active(of->kn);
        return next;
    }
    ++*ppos;
    return nullptr;
}

static void kernfs_seq_stop(seq_file *sf, void *v) __no_thread_safety_analysis // releases of->mutex taken by start
{
    kernfs_open_file *of = (kernfs_open_file *)sf->private_data;
    if (v != ERR_PTR(-ENODEV)) {
        const kernfs_ops *ops = of->kn->attr.ops;
        if (ops->seq_stop)
            ops->seq_stop(sf, v);
        kernfs_put_active(of->kn);
    }
    mutex_unlock(&of->mutex);
}

static int kernfs_seq_show(seq_file *sf, void *v)
{
    kernfs_open_file *of = (kernfs_open_file *)sf->private_data;
    // Noted before the content is produced, so a notification arriving during show still makes a
    // later poll report a change.
    of->event = atomic_read(&of_on(of)->event);
    return of->kn->attr.ops->seq_show(sf, v);
}

static const seq_operations kernfs_seq_ops = {
    .start = kernfs_seq_start,
    .stop = kernfs_seq_stop,
    .next = kernfs_seq_next,
    .show = kernfs_seq_show,
};

// ---- read and write -----------------------------------------------------------------------

static ssize_t kernfs_file_read_iter(kiocb *iocb, iov_iter *iter) __no_thread_safety_analysis // prealloc_mutex held only with the preallocated buffer
{
    kernfs_open_file *of = kernfs_of(iocb->ki_filp);
    // One call passes on at most 4096 bytes; a larger read gets a short count and the caller asks
    // again from the new position.
    size_t len = min_t(size_t, iov_iter_count(iter), 4096);
    char *buf;
    ssize_t len_read;
    if (of->prealloc_buf) {
        // One buffer serves all reads and writes of this opening, so it stays locked until its
        // content has been copied out.
        mutex_lock(&of->prealloc_mutex);
        buf = of->prealloc_buf;
        // the buffer holds atomic_write_len (or 4096) bytes and a terminator
        if (of->atomic_write_len && len > of->atomic_write_len)
            len = of->atomic_write_len;
    } else {
        buf = (char *)kmalloc(len, GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
    }
    mutex_lock(&of->mutex);
    if (!kernfs_get_active_of(of)) {
        len_read = -ENODEV;
        mutex_unlock(&of->mutex);
        goto out_free;
    }
    of->event = atomic_read(&of_on(of)->event);
    if (of->kn->attr.ops->read)
        len_read = of->kn->attr.ops->read(of, buf, len, iocb->ki_pos);
    else
        len_read = -EINVAL;
    kernfs_put_active(of->kn);
    mutex_unlock(&of->mutex);
    if (len_read < 0)
        goto out_free;
    // Copying to user memory can fault, so it waits until of->mutex is dropped. kernfs_fop_mmap
    // takes that mutex with the mmap lock already held, and a fault under it would take the two in
    // the opposite order.
    if (copy_to_iter(buf, (size_t)len_read, iter) != (size_t)len_read) {
        len_read = -EFAULT;
        goto out_free;
    }
    iocb->ki_pos += len_read;
out_free:
    // Tells the two buffers apart: without a preallocated one the field is null, while buf came
    // from a successful kmalloc and is not.
    if (buf == of->prealloc_buf)
        mutex_unlock(&of->prealloc_mutex);
    else
        kfree(buf);
    return len_read;
}

// Picks the path by flag, since no active reference is held yet. The seq_file path takes its own
// in kernfs_seq_start.
static ssize_t kernfs_fop_read_iter(kiocb *iocb, iov_iter *iter)
{
    if (kernfs_of(iocb->ki_filp)->kn->flags & KERNFS_HAS_SEQ_SHOW)
        return seq_read_iter(iocb, iter);
    return kernfs_file_read_iter(iocb, iter);
}

static ssize_t kernfs_fop_write_iter(kiocb *iocb, iov_iter *iter) __no_thread_safety_analysis // prealloc_mutex held only with the preallocated buffer
{
    kernfs_open_file *of = kernfs_of(iocb->ki_filp);
    ssize_t len = (ssize_t)iov_iter_count(iter);
    char *buf;
    // With atomic_write_len set, a write reaches the callback whole or is refused. Without it, the
    // write is cut: of 10000 bytes the first 4096 are taken, and the short count tells the caller
    // to send the rest.
    if (of->atomic_write_len) {
        if (len > (ssize_t)of->atomic_write_len)
            return -E2BIG;
    } else {
        len = min_t(ssize_t, len, 4096);
    }
    if (of->prealloc_buf) {
        mutex_lock(&of->prealloc_mutex);
        buf = of->prealloc_buf;
    } else {
        // One extra byte for the terminator, which lands at buf[len]. The preallocated buffer has
        // the same spare byte.
        buf = (char *)kmalloc((size_t)len + 1, GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
    }
    // Done before of->mutex is taken, for the same lock order as the copy in the read path.
    if (copy_from_iter(buf, (size_t)len, iter) != (size_t)len) {
        len = -EFAULT;
        goto out_free;
    }
    buf[len] = '\0'; // guarantee string termination
    mutex_lock(&of->mutex);
    if (!kernfs_get_active_of(of)) {
        mutex_unlock(&of->mutex);
        len = -ENODEV;
        goto out_free;
    }
    if (of->kn->attr.ops->write)
        len = of->kn->attr.ops->write(of, buf, (size_t)len, iocb->ki_pos);
    else
        len = -EINVAL;
    kernfs_put_active(of->kn);
    mutex_unlock(&of->mutex);
    if (len > 0)
        iocb->ki_pos += len;
out_free:
    if (buf == of->prealloc_buf)
        mutex_unlock(&of->prealloc_mutex);
    else
        kfree(buf);
    return len;
}

// ---- mappings -----------------------------------------------------------------------------

static kernfs_open_file *kernfs_vma_of(vm_area_struct *vma) { return kernfs_of(vma->vm_file); }

// Runs when a mapping is duplicated or split. It has no way to report failure, so for a node that
// is gone the owner's callback is just skipped.
static void kernfs_vma_open(vm_area_struct *vma)
{
    kernfs_open_file *of = kernfs_vma_of(vma);
    if (!of->vm_ops)
        return;
    if (!kernfs_get_active_of(of))
        return;
    if (of->vm_ops->open)
        of->vm_ops->open(vma);
    kernfs_put_active(of->kn);
}

// After a drain has zapped the pages, the next touch of the mapping comes here, finds no active
// reference to take, and ends in SIGBUS instead of reaching the owner.
static unsigned int kernfs_vma_fault(vm_fault *vmf)
{
    kernfs_open_file *of = kernfs_vma_of(vmf->vma);
    if (!of->vm_ops)
        return VM_FAULT_SIGBUS;
    if (!kernfs_get_active_of(of))
        return VM_FAULT_SIGBUS;
    unsigned int ret = VM_FAULT_SIGBUS;
    if (of->vm_ops->fault)
        ret = of->vm_ops->fault(vmf);
    kernfs_put_active(of->kn);
    return ret;
}

static unsigned int kernfs_vma_page_mkwrite(vm_fault *vmf)
{
    kernfs_open_file *of = kernfs_vma_of(vmf->vma);
    if (!of->vm_ops)
        return VM_FAULT_SIGBUS;
    if (!kernfs_get_active_of(of))
        return VM_FAULT_SIGBUS;
    // 0 lets the write go ahead, so an owner without this callback still gets writable shared
    // mappings.
    unsigned int ret = 0;
    if (of->vm_ops->page_mkwrite)
        ret = of->vm_ops->page_mkwrite(vmf);
    else
        (void)file_update_time(vmf->vma->vm_file); // time stamps only: the page stays writable
    kernfs_put_active(of->kn);
    return ret;
}

static int kernfs_vma_access(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
    kernfs_open_file *of = kernfs_vma_of(vma);
    if (!of->vm_ops)
        return -EINVAL;
    if (!kernfs_get_active_of(of))
        return -EINVAL;
    // Stays the answer when the owner has no access callback, so the caller learns that nothing
    // was transferred.
    int ret = -EINVAL;
    if (of->vm_ops->access)
        ret = of->vm_ops->access(vma, addr, buf, len, write);
    kernfs_put_active(of->kn);
    return ret;
}

static int kernfs_vma_set_policy(vm_area_struct *vma, mempolicy *new_pol)
{
    kernfs_open_file *of = kernfs_vma_of(vma);
    if (!of->vm_ops)
        return 0;
    if (!kernfs_get_active(of->kn))
        return -EINVAL;
    // A missing set_policy callback counts as success, not as an error.
    int ret = 0;
    if (of->vm_ops->set_policy)
        ret = of->vm_ops->set_policy(vma, new_pol);
    kernfs_put_active(of->kn);
    return ret;
}

// FIXME: get_policy is wrapped once the memory-policy operations exist.
static const vm_operations_struct kernfs_vm_ops = {
    .open = kernfs_vma_open,
    .fault = kernfs_vma_fault,
    .page_mkwrite = kernfs_vma_page_mkwrite,
    .access = kernfs_vma_access,
    .set_policy = kernfs_vma_set_policy,
};

static int kernfs_fop_mmap(file *file, vm_area_struct *vma)
{
    kernfs_open_file *of = kernfs_of(file);
    // without an active reference: the flag stands for the table
    if (!(of->kn->flags & KERNFS_HAS_MMAP))
        return -ENODEV;
    mutex_lock(&of->mutex);
    int rc = -ENODEV;
    if (!kernfs_get_active_of(of))
        goto out_unlock;
    rc = of->kn->attr.ops->mmap(of, vma);
    if (rc)
        goto out_put;
    // the owner substituted another backing file: nothing to wrap
    if (vma->vm_file != file)
        goto out_put;
    rc = -EINVAL;
    // An opening has room for one wrapped table, through which all its mappings are served, so a
    // later mapping has to bring the same one.
    if (of->mmapped && of->vm_ops != vma->vm_ops)
        goto out_put;
    // a close cannot be wrapped: it would miss the node's removal
    if (vma->vm_ops && vma->vm_ops->close)
        goto out_put;
    rc = 0;
    // nr_mmapped counts openings, not mappings: three mappings of one opening add 1. Unmapping
    // does not lower it; the drain or the close does.
    if (!of->mmapped) {
        struct mutex *lock = kernfs_open_file_mutex_ptr(of->kn);
        mutex_lock(lock);
        of->mmapped = true;
        of_on(of)->nr_mmapped++;
        mutex_unlock(lock);
        of->vm_ops = vma->vm_ops;
    }
    // Comes last, after the owner's table is saved in of->vm_ops, because the wrappers find the
    // owner's callbacks there.
    vma->vm_ops = &kernfs_vm_ops;
out_put:
    kernfs_put_active(of->kn);
out_unlock:
    mutex_unlock(&of->mutex);
    return rc;
}

// ---- opening and closing ------------------------------------------------------------------

static int kernfs_get_open_node(kernfs_node *kn, kernfs_open_file *of)
{
    struct mutex *lock = kernfs_open_file_mutex_ptr(kn);
    mutex_lock(lock);
    kernfs_open_node *on = kn->attr.open;
    if (!on) {
        on = (kernfs_open_node *)kzalloc(sizeof(*on), GFP_KERNEL);
        if (!on) {
            mutex_unlock(lock);
            return -ENOMEM;
        }
        // A new opening's own event is 0 from kzalloc, so a poll before the first read sees 0 != 1
        // and reports a change; a read then copies the counter.
        atomic_set(&on->event, 1);
        init_waitqueue_head(&on->poll);
        INIT_LIST_HEAD(&on->files);
        // Published only after the fields are set, because kernfs_notify reads the pointer under
        // RCU without the mutex.
        rcu_assign_pointer(kn->attr.open, on);
    }
    list_add_tail(&of->list, &on->files);
    if (kn->flags & KERNFS_HAS_RELEASE)
        on->nr_to_release++;
    mutex_unlock(lock);
    return 0;
}

static void kernfs_open_node_free(rcu_head *head)
{
    kfree(container_of(head, kernfs_open_node, rcu_head));
}

// Unlinks an opening (open_failed: its open callback refused it, so it is
// not released).
static void kernfs_unlink_open_file(kernfs_node *kn, kernfs_open_file *of, bool open_failed)
{
    struct mutex *lock = kernfs_open_file_mutex_ptr(kn);
    mutex_lock(lock);
    kernfs_open_node *on = kn->attr.open;
    if (!on) {
        mutex_unlock(lock);
        return;
    }
    if (of) {
        if (kn->flags & KERNFS_HAS_RELEASE) {
            // Only two cases are in order: a normal close, already released, and a failed open,
            // never released. The first had its count lowered by kernfs_release_file, the second
            // has it lowered here.
            WARN_ON_ONCE(of->released == open_failed);
            if (open_failed)
                on->nr_to_release--;
        }
        // A drain clears mmapped as it lowers the counter, so the opening is not counted down
        // twice.
        if (of->mmapped)
            on->nr_mmapped--;
        list_del(&of->list);
    }
    if (list_empty(&on->files)) {
        rcu_assign_pointer(kn->attr.open, nullptr);
        // kernfs_notify and kernfs_should_drain_open_files may still be looking at the open node
        // under RCU, so the free waits for a grace period.
        call_rcu(&on->rcu_head, kernfs_open_node_free);
    }
    mutex_unlock(lock);
}

// Builds the opening under an active reference, so the node cannot be drained halfway through. The
// labels at the end undo the steps in reverse order, and the reference is put on success as well.
static int kernfs_fop_open(inode *inode, file *file)
{
    kernfs_node *kn = (kernfs_node *)inode->i_private;
    kernfs_root *root = kernfs_root_of(kn);
    if (!kernfs_get_active(kn))
        return -ENODEV;
    const kernfs_ops *ops = kn->attr.ops;
    bool has_read = ops->seq_show || ops->read || ops->mmap;
    bool has_write = ops->write || ops->mmap;
    bool has_mmap = ops->mmap;
    int error = -EACCES;
    kernfs_open_file *of;
    // Applies even to callers whose privileges override the mode bits: opening a 0444 file for
    // writing fails because 0444 & 0222 is 0. An mmap callback counts as both readable and
    // writable.
    if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
        if ((file->f_mode & FMODE_WRITE) && (!(inode->i_mode & S_IWUGO) || !has_write))
            goto err_out;
        if ((file->f_mode & FMODE_READ) && (!(inode->i_mode & S_IRUGO) || !has_read))
            goto err_out;
    }
    error = -ENOMEM;
    of = (kernfs_open_file *)kzalloc(sizeof(*of), GFP_KERNEL);
    if (!of)
        goto err_out;
    mutex_init(&of->mutex);
    mutex_init(&of->prealloc_mutex);
    (void)has_mmap; // no lock-class split is kept for mapped files
    of->kn = kn;
    of->file = file;
    of->atomic_write_len = ops->atomic_write_len;
    error = -EINVAL;
    // seq_file allocates its own buffer, so reads through seq_show could not make use of a
    // preallocated one.
    if (ops->prealloc && ops->seq_show)
        goto err_free;
    if (ops->prealloc) {
        size_t len = of->atomic_write_len ? of->atomic_write_len : 4096;
        error = -ENOMEM;
        of->prealloc_buf = (char *)kmalloc(len + 1, GFP_KERNEL);
        if (!of->prealloc_buf)
            goto err_free;
    }
    // Set up even for files without seq_show, so that private_data has the same shape for each
    // opening and kernfs_of works on both kinds.
    error = seq_open(file, ops->seq_show ? &kernfs_seq_ops : nullptr);
    if (error)
        goto err_free;
    of->seq_file = (seq_file *)file->private_data;
    of->seq_file->private_data = of;
    // seq_open clears it; kernfs files take positioned writes
    if (file->f_mode & FMODE_WRITE)
        file->f_mode |= FMODE_PWRITE;
    error = kernfs_get_open_node(kn, of);
    if (error)
        goto err_seq_release;
    if (ops->open) {
        // The opening is already linked and counted for release by now, hence the unlink with
        // open_failed set, which takes the count back without calling release.
        error = ops->open(of);
        if (error)
            goto err_put_node;
    }
    kernfs_put_active(kn);
    return 0;

err_put_node:
    kernfs_unlink_open_file(kn, of, true);
err_seq_release:
    seq_release(inode, file);
err_free:
    kfree(of->prealloc_buf);
    kfree(of);
err_out:
    kernfs_put_active(kn);
    return error;
}

// Calls release once per opening; the open-file mutex is held.
static void kernfs_release_file(kernfs_node *kn, kernfs_open_file *of)
{
    // Close and drain both come here, and the flag lets only the first call the owner. The
    // callback runs under the open-file mutex, so it must not open or close a kernfs file whose
    // node may share that mutex.
    if (!of->released) {
        kn->attr.ops->release(of);
        of->released = true;
        of->kn->attr.open->nr_to_release--;
    }
}

static int kernfs_fop_release(inode *inode, file *filp)
{
    kernfs_node *kn = (kernfs_node *)inode->i_private;
    kernfs_open_file *of = kernfs_of(filp);
    // Close holds no active reference, so it goes by the flag. After a drain, released is set and
    // ops is not touched.
    if (kn->flags & KERNFS_HAS_RELEASE) {
        struct mutex *lock = kernfs_open_file_mutex_ptr(kn);
        mutex_lock(lock);
        kernfs_release_file(kn, of);
        mutex_unlock(lock);
    }
    kernfs_unlink_open_file(kn, of, false);
    seq_release(inode, filp);
    kfree(of->prealloc_buf);
    kfree(of);
    return 0;
}

// A cheap test of whether a drain has work to do. It expects the node to be deactivated with no
// active references left; then no open or mmap can raise the counters, and reading them without
// the mutex is enough.
bool kernfs_should_drain_open_files(kernfs_node *kn)
{
    WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);
    rcu_read_lock();
    kernfs_open_node *on = rcu_dereference(kn->attr.open);
    bool ret = on && (on->nr_mmapped || on->nr_to_release);
    rcu_read_unlock();
    return ret;
}

// Cuts the openings off from the owner but leaves them linked; each is unlinked and freed by its
// own close.
void kernfs_drain_open_files(kernfs_node *kn)
{
    struct mutex *lock = kernfs_open_file_mutex_ptr(kn);
    mutex_lock(lock);
    kernfs_open_node *on = kn->attr.open;
    if (!on) {
        mutex_unlock(lock);
        return;
    }
    kernfs_open_file *of;
    list_for_each_entry(of, &on->files, list) {
        inode *inode = file_inode(of->file);
        if (of->mmapped) {
            // A length of 0 means to the end of the file, and the last argument drops private
            // copies too. It comes before the release callback, so the owner is not released while
            // pages are still mapped.
            unmap_mapping_range(inode->i_mapping, 0, 0, 1);
            of->mmapped = false;
            on->nr_mmapped--;
        }
        if (kn->flags & KERNFS_HAS_RELEASE)
            kernfs_release_file(kn, of);
    }
    WARN_ON_ONCE(on->nr_mmapped || on->nr_to_release);
    mutex_unlock(lock);
}

// ---- poll and notification ----------------------------------------------------------------

__poll_t kernfs_generic_poll(kernfs_open_file *of, poll_table *wait)
{
    kernfs_open_node *on = of_on(of);
    // Joins the wait queue before comparing. kernfs_notify raises the counter before waking, so a
    // change that falls between these two steps is seen by the comparison or by the wakeup.
    poll_wait(of->file, &on->poll, wait);
    if (of->event != atomic_read(&on->event))
        return DEFAULT_POLLMASK | EPOLLERR | EPOLLPRI;
    return DEFAULT_POLLMASK;
}

static __poll_t kernfs_fop_poll(file *filp, poll_table *wait)
{
    kernfs_open_file *of = kernfs_of(filp);
    kernfs_node *kn = of->kn;
    // Reports an error condition instead of letting the poller sleep on a node that is gone; its
    // next read then gets -ENODEV.
    if (!kernfs_get_active_of(of))
        return DEFAULT_POLLMASK | EPOLLERR | EPOLLPRI;
    __poll_t ret;
    if (kn->attr.ops->poll)
        ret = kn->attr.ops->poll(of, wait);
    else
        ret = kernfs_generic_poll(of, wait);
    kernfs_put_active(kn);
    return ret;
}

void kernfs_notify(kernfs_node *kn)
{
    if (WARN_ON(kernfs_type(kn) != KERNFS_FILE))
        return;
    // Takes neither an active reference nor the open-file mutex; RCU alone keeps the open node
    // allocated during the wakeup. With no opening there is nobody to wake, and a later first
    // opening starts out as changed anyway.
    rcu_read_lock();
    kernfs_open_node *on = rcu_dereference(kn->attr.open);
    if (on) {
        atomic_inc(&on->event);
        wake_up_interruptible(&on->poll);
    }
    rcu_read_unlock();
    // FIXME: file-change events to watchers of the node's inodes come with
    // the file-change notification subsystem.
}

const file_operations kernfs_file_fops = {
    .llseek = generic_file_llseek,
    .read_iter = kernfs_fop_read_iter,
    .write_iter = kernfs_fop_write_iter,
    .poll = kernfs_fop_poll,
    .mmap = kernfs_fop_mmap,
    .open = kernfs_fop_open,
    .release = kernfs_fop_release,
    .fsync = noop_fsync,
};
