// Simple control files on open files: one-number files and
// one-request-one-response transaction files.
//
// Locking: simple_transaction_lock attaches a file's page once; the
// response size is published after a full barrier.
#include <ovrel/simple_attr.h>
#include <ovrel/fs.h>
#include <ovrel/file.h>
#include <ovrel/slab.h>
#include <ovrel/mm.h>
#include <ovrel/uaccess.h>
#include <ovrel/guard.h>
#include <ovrel/errno.h>

// Gives an open file a record in private_data, which later calls cast back without checking, so
// the two kinds of file must not be mixed. A one-number file gets a simple_attr_state at open,
// passes reads and writes to the shared state functions and frees the record at release. A
// transaction file gets a zeroed page at its first request: simple_transaction_get stores the
// request there, the caller builds the answer in the same page, and simple_transaction_set makes
// it readable by storing its size.
int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *),
                     int (*set)(void *, u64), const char *fmt)
{
    auto *attr = (struct simple_attr_state *)kzalloc(sizeof(struct simple_attr_state), GFP_KERNEL);
    if (!attr)
        return -ENOMEM;
    // Either callback may be null; a read without get or a write without set then fails with
    // -EACCES. The fmt pointer is kept as it is, so the string has to outlive the open file.
    simple_attr_state_init(attr, get, set, fmt, inode->i_private);
    file->private_data = attr;
    return nonseekable_open(inode, file);
}

int simple_attr_release(struct inode *inode, struct file *file)
{
    kfree(file->private_data);
    return 0;
}

ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
    return simple_attr_state_read((struct simple_attr_state *)file->private_data, buf, len, ppos);
}

ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
    return simple_attr_state_write((struct simple_attr_state *)file->private_data, buf, len, ppos,
                                   false);
}

ssize_t simple_attr_write_signed(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
    return simple_attr_state_write((struct simple_attr_state *)file->private_data, buf, len, ppos,
                                   true);
}

static DEFINE_SPINLOCK(simple_transaction_lock);

char *simple_transaction_get(struct file *file, const char __user *buf, size_t size)
{
    if (size >= SIMPLE_TRANSACTION_LIMIT)
        return (char *)ERR_PTR(-EFBIG);
    // Allocated before the lock is taken, since a GFP_KERNEL allocation may sleep and a spinlock
    // holder must not. The zeroed page also starts with size 0, so a read before
    // simple_transaction_set returns 0 bytes.
    auto *ar = (struct simple_transaction_argresp *)get_zeroed_page(GFP_KERNEL);
    if (!ar)
        return (char *)ERR_PTR(-ENOMEM);
    {
        guard<spinlock> g(&simple_transaction_lock);
        // one request per open
        if (file->private_data) {
            g.unlock();
            free_page((unsigned long)ar);
            return (char *)ERR_PTR(-EBUSY);
        }
        file->private_data = ar;
    }
    // The copy may fault and sleep, so it runs after the lock is dropped; the page is already
    // claimed, and a second request gets -EBUSY. A failed copy leaves the page attached, so this
    // open file takes no further request.
    if (copy_from_user(ar->data, buf, size))
        return (char *)ERR_PTR(-EFAULT);
    return ar->data;
}

void simple_transaction_set(struct file *file, size_t n)
{
    // The pointer is used unchecked, so a successful simple_transaction_get has to come first.
    auto *ar = (struct simple_transaction_argresp *)file->private_data;
    // the response is written before its size is seen
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    WRITE_ONCE(ar->size, (u64)n);
}

ssize_t simple_transaction_read(struct file *file, char __user *buf, size_t size, loff_t *pos)
{
    auto *ar = (struct simple_transaction_argresp *)file->private_data;
    if (!ar)
        return 0;
    return simple_read_from_buffer(buf, size, pos, ar->data, (size_t)READ_ONCE(ar->size));
}

int simple_transaction_release(struct inode *inode, struct file *file)
{
    free_page((unsigned long)file->private_data);
    return 0;
}
