// debugfs file operations: the proxies that keep a removed file's creator
// from being called once removal has begun, and the typed files bound to a
// caller's variable.
#include "internal.h"
#include <ovrel/bug.h>
#include <ovrel/dcache.h>
#include <ovrel/err.h>
#include <ovrel/device.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/kstrtox.h>
#include <ovrel/libfs.h>
#include <ovrel/module.h>
#include <ovrel/poll.h>
#include <ovrel/printk.h>
#include <ovrel/io.h>
#include <ovrel/seq_file.h>
#include <ovrel/simple_attr.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/stat.h>
#include <ovrel/string.h>

// ---- files created without operations ----

static ssize_t default_read_file(file *file, char __user *buf, size_t count, loff_t *ppos) { return 0; }
// Claims the whole buffer as written, since a return of 0 or a short count would make callers such
// as cat or a shell redirect try again with the rest. The data itself is dropped.
static ssize_t default_write_file(file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    return (ssize_t)count;
}
// Returns the current position unchanged whatever offset and whence say, so a seek succeeds
// without moving anything.
static loff_t noop_llseek_file(file *file, loff_t offset, int whence) { return file->f_pos; }

// The entries here never look at a creator's data, so they need no debugfs_file_get around them.
const file_operations debugfs_noop_file_operations = {
    .llseek = noop_llseek_file,
    .read = default_read_file,
    .write = default_write_file,
    .open = simple_open,
};

// ---- active users ----

int debugfs_file_get(dentry *dentry)
{
    // Only regular files keep operations or a user record in d_fsdata; the field is not
    // interpreted for any other kind of entry.
    if (WARN_ON(!d_is_reg(dentry)))
        return -EINVAL;
    // d_fsdata has two forms. With the low bit set it is the creator's file_operations pointer
    // plus a tag; with the bit clear it points to a debugfs_fsdata. The acquire load pairs with
    // the release in the exchange below, so whoever sees the record also sees its fields filled
    // in.
    uintptr_t d_fsd = (uintptr_t)__atomic_load_n(&dentry->d_fsdata, __ATOMIC_ACQUIRE);
    debugfs_fsdata *fsd;
    if (!(d_fsd & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT)) {
        fsd = (debugfs_fsdata *)d_fsd;
    } else {
        // The record is made on first use, so entries that are never opened cost no allocation. A
        // failed allocation leaves the tagged pointer in place and a later call can try again.
        fsd = (debugfs_fsdata *)kmalloc(sizeof(*fsd), GFP_KERNEL);
        if (!fsd)
            return -ENOMEM;
        fsd->real_fops = (const file_operations *)(d_fsd & ~DEBUGFS_FSDATA_IS_REAL_FOPS_BIT);
        // The 1 is the entry's own count, not this caller's. With one user the count goes 1 to 2
        // here and back to 1 in debugfs_file_put, so it cannot reach zero until removal gives up
        // the entry's share.
        refcount_set(&fsd->active_users, 1);
        init_completion(&fsd->active_users_drained);
        void *expected = (void *)d_fsd;
        // Several first users may race here with separately allocated records. Only one exchange
        // succeeds; for the losers, expected is overwritten with the winner's pointer, and they
        // must count themselves there so that removal waits on a single counter.
        if (!__atomic_compare_exchange_n(&dentry->d_fsdata, &expected, (void *)fsd, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE)) {
            kfree(fsd); // another opener installed its record first
            fsd = (debugfs_fsdata *)expected;
        }
    }
    // Removal drops the entry's own count: from then on no new user gets in.
    if (d_unlinked(dentry))
        return -EIO;
    // A plain increment would revive a count that has already reached zero, when the drain was
    // signalled and the creator may be tearing down its data. Success must be matched by exactly
    // one debugfs_file_put; after an error there is nothing to put.
    if (!refcount_inc_not_zero(&fsd->active_users))
        return -EIO;
    return 0;
}

// May only follow a successful debugfs_file_get, which also guarantees that d_fsdata holds a
// record here rather than a tagged pointer.
void debugfs_file_put(dentry *dentry)
{
    debugfs_fsdata *fsd = (debugfs_fsdata *)__atomic_load_n(&dentry->d_fsdata, __ATOMIC_ACQUIRE);
    // The count reaches zero only once the entry's own share is gone, so the completion fires for
    // the last user during removal and not each time the file falls idle. Nothing of the creator's
    // may be used after this call.
    if (refcount_dec_and_test(&fsd->active_users))
        complete(&fsd->active_users_drained);
}

// Looks up the creator's table in the record. It works once some debugfs_file_get has swapped the
// tagged pointer for a record; before that the result is nullptr, which the callers here use
// without a test.
const file_operations *debugfs_real_fops(const file *filp)
{
    uintptr_t fsd = (uintptr_t)filp->f_path.dentry->d_fsdata;
    if (fsd & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT) {
        WARN_ON(1); // the caller did not hold debugfs_file_get
        return nullptr;
    }
    return ((debugfs_fsdata *)fsd)->real_fops;
}

// FIXME: the lockdown test against debugfs joins here with the kernel
// lockdown policy; until then nothing is refused.
static int debugfs_locked_down(inode *inode, file *filp, const file_operations *real_fops)
{
    if ((inode->i_mode & 07777 & ~0444) == 0 && !(filp->f_mode & FMODE_WRITE) && !real_fops->ioctl &&
        !real_fops->compat_ioctl && !real_fops->mmap)
        return 0;
    return 0;
}

// Light variant of full_proxy_open: it guards only the open call and then gives the file the
// creator's own table. Later operations do not pass through a proxy, so handlers installed this
// way must call debugfs_file_get themselves, as debugfs_attr_read does.
static int open_proxy_open(inode *inode, file *filp)
{
    dentry *dentry = filp->f_path.dentry;
    int r = debugfs_file_get(dentry);
    // -EIO means the entry is being removed, and to someone opening by name that is the same as a
    // file that does not exist. Other errors, such as -ENOMEM, pass through unchanged.
    if (r)
        return r == -EIO ? -ENOENT : r;
    const file_operations *real_fops = debugfs_real_fops(filp);
    r = debugfs_locked_down(inode, filp, real_fops);
    if (r)
        goto out;
    // Pins the module holding the table and its code, because the open file goes on using both
    // after this function returns. A module already on its way out cannot be pinned, and the open
    // fails with -ENXIO.
    if (real_fops->owner && !try_module_get(real_fops->owner)) {
        r = -ENXIO;
        goto out;
    }
    // Set before the creator's open runs, so that open sees its own table in f_op and can still
    // replace it.
    filp->f_op = real_fops;
    if (real_fops->open)
        r = real_fops->open(inode, filp);
// Every path after a successful get ends here, the failures included. A missed put would leave the
// count above zero and removal waiting forever.
out:
    debugfs_file_put(dentry);
    return r;
}

const file_operations debugfs_open_proxy_file_operations = {.open = open_proxy_open};

// Runs one operation of the creator between get and put.
#define FULL_PROXY_FUNC(name, ret_type, proto, args)                      \
    static ret_type full_proxy_##name proto                               \
    {                                                                     \
        dentry *dentry = filp->f_path.dentry;                             \
        int r = debugfs_file_get(dentry);                                 \
        if (r)                                                            \
            return r;                                                     \
        const file_operations *real_fops = debugfs_real_fops(filp);       \
        ret_type ret = real_fops->name args;                              \
        debugfs_file_put(dentry);                                         \
        return ret;                                                       \
    }

// These wrappers call the creator's slot without testing it for null. That holds because
// full_proxy_open fills a proxy slot only when the creator has the matching one. When the entry is
// being removed they return -EIO without entering the creator's code.
FULL_PROXY_FUNC(llseek, loff_t, (file * filp, loff_t offset, int whence), (filp, offset, whence))
FULL_PROXY_FUNC(read, ssize_t, (file * filp, char __user *buf, size_t size, loff_t *ppos), (filp, buf, size, ppos))
FULL_PROXY_FUNC(write, ssize_t, (file * filp, const char __user *buf, size_t size, loff_t *ppos),
                (filp, buf, size, ppos))
FULL_PROXY_FUNC(ioctl, long, (file * filp, unsigned int cmd, unsigned long arg), (filp, cmd, arg))

static __poll_t full_proxy_poll(file *filp, poll_table *wait)
{
    // Written out rather than made by the macro because a poll result is a mask of event bits: a
    // negative errno would read as a set of unrelated events. A removed file reports a hangup
    // instead, which wakes pollers and tells them to close.
    dentry *dentry = filp->f_path.dentry;
    if (debugfs_file_get(dentry))
        return EPOLLHUP;
    __poll_t r = debugfs_real_fops(filp)->poll(filp, wait);
    debugfs_file_put(dentry);
    return r;
}

// Release runs unprotected: the creator must be able to free what open made.
static int full_proxy_release(inode *inode, file *filp)
{
    // No get is needed for this lookup, since the open that installed the proxy already put a
    // record in d_fsdata. A get would fail after removal, and the creator's release would then be
    // skipped.
    const file_operations *real_fops = debugfs_real_fops(filp);
    const file_operations *proxy_fops = filp->f_op;
    int r = 0;
    if (real_fops->release)
        r = real_fops->release(inode, filp);
    // f_op still points at the proxy table, so it is moved to the inode's operations before the
    // table is freed. Otherwise the file would be left with a dangling pointer for the rest of its
    // teardown.
    filp->f_op = d_inode(filp->f_path.dentry)->i_fop;
    kfree((void *)proxy_fops);
    // Dropped last because real_fops and the release function just called may lie in that module,
    // which can be unloaded once the reference is gone. It balances try_module_get in
    // full_proxy_open.
    if (real_fops->owner)
        module_put(real_fops->owner);
    return r;
}

// Builds a table for this one open file, so that each later operation does its own get and put.
// The open itself runs under one get, and the proxy and the module reference then live until
// full_proxy_release.
static int full_proxy_open(inode *inode, file *filp)
{
    dentry *dentry = filp->f_path.dentry;
    int r = debugfs_file_get(dentry);
    if (r)
        return r == -EIO ? -ENOENT : r;
    const file_operations *real_fops = debugfs_real_fops(filp);
    file_operations *proxy_fops = nullptr;
    r = debugfs_locked_down(inode, filp, real_fops);
    if (r)
        goto out;
    if (real_fops->owner && !try_module_get(real_fops->owner)) {
        r = -ENXIO;
        goto out;
    }
    // Zeroed because a null slot is how the file layer learns that an operation is unsupported. A
    // shared table with every slot filled would claim operations that the creator lacks. The owner
    // field also stays null, so full_proxy_release has to drop the module reference itself.
    proxy_fops = (file_operations *)kzalloc(sizeof(*proxy_fops), GFP_KERNEL);
    if (!proxy_fops) {
        r = -ENOMEM;
        goto free_proxy;
    }
    // Set even when the creator has no release, because the table and the module reference must be
    // given back on the last close.
    proxy_fops->release = full_proxy_release;
    if (real_fops->llseek)
        proxy_fops->llseek = full_proxy_llseek;
    if (real_fops->read)
        proxy_fops->read = full_proxy_read;
    if (real_fops->write)
        proxy_fops->write = full_proxy_write;
    if (real_fops->poll)
        proxy_fops->poll = full_proxy_poll;
    if (real_fops->ioctl)
        proxy_fops->ioctl = full_proxy_ioctl;
    // Installed before the creator's open so that the comparison further down can tell whether
    // open put in a table of its own.
    filp->f_op = proxy_fops;
    if (real_fops->open) {
        r = real_fops->open(inode, filp);
        if (r) {
            // The file layer does not call release after a failed open, so the cleanup happens
            // here: f_op leaves the proxy first, then the module reference and the table go.
            filp->f_op = d_inode(dentry)->i_fop;
            goto free_proxy;
        }
        // Open succeeded but swapped in its own table, so nothing points at the proxy any more and
        // it can be freed. The file stays open with r at 0, and its later operations run without
        // the get and put around them.
        if (filp->f_op != proxy_fops) {
            pr_warn("debugfs file owner replaced proxy fops: %s\n", dentry->d_name.name);
            goto free_proxy_only;
        }
    }
    goto out;
// Also reached when the allocation failed; proxy_fops is null then and kfree accepts that.
free_proxy:
    if (real_fops->owner)
        module_put(real_fops->owner);
// The swapped-table case enters here and so keeps the module reference, because the open file
// still runs the creator's code.
free_proxy_only:
    kfree(proxy_fops);
out:
    debugfs_file_put(dentry);
    return r;
}

// Only open is needed: it runs once per file and replaces f_op with the table that serves the
// rest.
const file_operations debugfs_full_proxy_file_operations = {.open = full_proxy_open};

// ---- integer attributes ----

ssize_t debugfs_attr_read(file *file, char __user *buf, size_t len, loff_t *ppos)
{
    dentry *dentry = file->f_path.dentry;
    int r = debugfs_file_get(dentry);
    if (r)
        return r;
    ssize_t ret = simple_attr_read(file, buf, len, ppos);
    debugfs_file_put(dentry);
    return ret;
}

// Common body of both write entry points. The get stays held across the libfs helper because that
// helper calls the set function, which stores into the creator's variable.
static ssize_t debugfs_attr_write_xsigned(file *file, const char __user *buf, size_t len, loff_t *ppos,
                                          bool is_signed)
{
    dentry *dentry = file->f_path.dentry;
    int r = debugfs_file_get(dentry);
    if (r)
        return r;
    ssize_t ret = is_signed ? simple_attr_write_signed(file, buf, len, ppos) : simple_attr_write(file, buf, len, ppos);
    debugfs_file_put(dentry);
    return ret;
}

ssize_t debugfs_attr_write(file *file, const char __user *buf, size_t len, loff_t *ppos)
{
    return debugfs_attr_write_xsigned(file, buf, len, ppos, false);
}

ssize_t debugfs_attr_write_signed(file *file, const char __user *buf, size_t len, loff_t *ppos)
{
    return debugfs_attr_write_xsigned(file, buf, len, ppos, true);
}

// Attribute files refuse to seek, so a seek fails with -ESPIPE and leaves the position alone.
static loff_t no_llseek_attr(file *file, loff_t offset, int whence) { return -ESPIPE; }

// The three tables (read-write, read-only, write-only) of one value type.
#define DEBUGFS_ATTR_TABLES(prefix, get, set, fmt, writer)                                       \
    static int prefix##_open(inode *inode, file *file)                                          \
    {                                                                                           \
        return simple_attr_open(inode, file, get, set, fmt);                                    \
    }                                                                                           \
    static int prefix##_open_ro(inode *inode, file *file)                                       \
    {                                                                                           \
        return simple_attr_open(inode, file, get, nullptr, fmt);                                \
    }                                                                                           \
    static int prefix##_open_wo(inode *inode, file *file)                                       \
    {                                                                                           \
        return simple_attr_open(inode, file, nullptr, set, fmt);                                \
    }                                                                                           \
    static const file_operations prefix##_rw = {.llseek = no_llseek_attr,                       \
                                                .read = debugfs_attr_read,                      \
                                                .write = writer,                                \
                                                .open = prefix##_open,                          \
                                                .release = simple_attr_release};                \
    static const file_operations prefix##_ro = {.llseek = no_llseek_attr,                       \
                                                .read = debugfs_attr_read,                      \
                                                .write = writer,                                \
                                                .open = prefix##_open_ro,                       \
                                                .release = simple_attr_release};                \
    static const file_operations prefix##_wo = {.llseek = no_llseek_attr,                       \
                                                .read = debugfs_attr_read,                      \
                                                .write = writer,                                \
                                                .open = prefix##_open_wo,                       \
                                                .release = simple_attr_release};

// Get and set of one integer type through the inode's private pointer.
#define DEBUGFS_INT_ACCESSORS(name, type)                                \
    static int debugfs_##name##_set(void *data, u64 val)                 \
    {                                                                    \
        *(type *)data = (type)val;                                       \
        return 0;                                                        \
    }                                                                    \
    static int debugfs_##name##_get(void *data, u64 *val)                \
    {                                                                    \
        *val = *(type *)data;                                            \
        return 0;                                                        \
    }

// The setter keeps only the low bits that fit the type and reports success: writing 300 to a u8
// file stores 44, as 300 - 256 = 44. The getter widens to u64, which is why one unsigned format
// suits every width.
DEBUGFS_INT_ACCESSORS(u8, u8)
DEBUGFS_INT_ACCESSORS(u16, u16)
DEBUGFS_INT_ACCESSORS(u32, u32)
DEBUGFS_INT_ACCESSORS(u64, u64)
DEBUGFS_INT_ACCESSORS(ulong, unsigned long)
DEBUGFS_INT_ACCESSORS(size_t, size_t)

static int debugfs_atomic_t_set(void *data, u64 val)
{
    // The signed writer hands -1 over as a u64 with all bits set, and the cast to int turns it
    // back into -1.
    atomic_set((atomic_t *)data, (int)val);
    return 0;
}
// The step through s64 extends the sign. A counter at -1 fills val with ones and prints as -1 with
// %lld; going through an unsigned 32-bit value would show 4294967295.
static int debugfs_atomic_t_get(void *data, u64 *val)
{
    *val = (u64)(s64)atomic_read((atomic_t *)data); // printed signed
    return 0;
}

// The hex tables share accessors with the decimal ones and differ only in format, where the
// padding shows the width: the value 5 reads as 5 from a u8 file, 0x05 from x8 and 0x0005 from
// x16. Only atomic_t pairs a signed format with the signed writer, so a negative value that was
// read can be written back.
DEBUGFS_ATTR_TABLES(fops_u8, debugfs_u8_get, debugfs_u8_set, "%llu\n", debugfs_attr_write)
DEBUGFS_ATTR_TABLES(fops_u16, debugfs_u16_get, debugfs_u16_set, "%llu\n", debugfs_attr_write)
DEBUGFS_ATTR_TABLES(fops_u32, debugfs_u32_get, debugfs_u32_set, "%llu\n", debugfs_attr_write)
DEBUGFS_ATTR_TABLES(fops_u64, debugfs_u64_get, debugfs_u64_set, "%llu\n", debugfs_attr_write)
DEBUGFS_ATTR_TABLES(fops_ulong, debugfs_ulong_get, debugfs_ulong_set, "%llu\n", debugfs_attr_write)
DEBUGFS_ATTR_TABLES(fops_x8, debugfs_u8_get, debugfs_u8_set, "0x%02llx\n", debugfs_attr_write)
DEBUGFS_ATTR_TABLES(fops_x16, debugfs_u16_get, debugfs_u16_set, "0x%04llx\n", debugfs_attr_write)
DEBUGFS_ATTR_TABLES(fops_x32, debugfs_u32_get, debugfs_u32_set, "0x%08llx\n", debugfs_attr_write)
DEBUGFS_ATTR_TABLES(fops_x64, debugfs_u64_get, debugfs_u64_set, "0x%016llx\n", debugfs_attr_write)
DEBUGFS_ATTR_TABLES(fops_size_t, debugfs_size_t_get, debugfs_size_t_set, "%llu\n", debugfs_attr_write)
DEBUGFS_ATTR_TABLES(fops_atomic_t, debugfs_atomic_t_get, debugfs_atomic_t_set, "%lld\n",
                    debugfs_attr_write_signed)

// Picks the table by the permission bits: no write bits is read-only, no
// read bits is write-only.
static void debugfs_create_mode_unsafe(const char *name, umode_t mode, dentry *parent, void *value,
                                       const file_operations *fops, const file_operations *fops_ro,
                                       const file_operations *fops_wo)
{
    // For example, 0444 picks fops_ro, 0200 picks fops_wo and 0644 picks fops. The write bits are
    // tested first, so a mode with neither kind of bit also gets the read-only table. The handlers
    // in the tables passed here that touch the creator's data take debugfs_file_get themselves.
    if (!(mode & S_IWUGO))
        (void)debugfs_create_file_unsafe(name, mode, parent, value, fops_ro); // callers need no result
    else if (!(mode & S_IRUGO))
        (void)debugfs_create_file_unsafe(name, mode, parent, value, fops_wo); // callers need no result
    else
        (void)debugfs_create_file_unsafe(name, mode, parent, value, fops); // callers need no result
}

// The typed value parameter lets the compiler reject a variable of the wrong width, which the void
// pointer further down would hide. The pointer is kept and followed on each access, so the
// variable must live until the file has been removed.
#define DEBUGFS_CREATOR(name, type, prefix)                                                   \
    void debugfs_create_##name(const char *fname, umode_t mode, dentry *parent, type *value)   \
    {                                                                                         \
        debugfs_create_mode_unsafe(fname, mode, parent, value, &prefix##_rw, &prefix##_ro,    \
                                   &prefix##_wo);                                             \
    }

DEBUGFS_CREATOR(u8, u8, fops_u8)
DEBUGFS_CREATOR(u16, u16, fops_u16)
DEBUGFS_CREATOR(u32, u32, fops_u32)
DEBUGFS_CREATOR(u64, u64, fops_u64)
DEBUGFS_CREATOR(ulong, unsigned long, fops_ulong)
DEBUGFS_CREATOR(x8, u8, fops_x8)
DEBUGFS_CREATOR(x16, u16, fops_x16)
DEBUGFS_CREATOR(x32, u32, fops_x32)
DEBUGFS_CREATOR(x64, u64, fops_x64)
DEBUGFS_CREATOR(size_t, size_t, fops_size_t)
DEBUGFS_CREATOR(atomic_t, atomic_t, fops_atomic_t)

// ---- bool ----

ssize_t debugfs_read_file_bool(file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
    dentry *dentry = file->f_path.dentry;
    int r = debugfs_file_get(dentry);
    if (r)
        return r;
    // Sampled between get and put because the variable may be gone once removal has finished. The
    // copy to user space works on the local buffer and can run after the put.
    bool val = *(bool *)file->private_data;
    debugfs_file_put(dentry);
    // Two characters without a terminating NUL, which is why the length is given as 2. A reader
    // that has taken both is at position 2 and gets 0, the end of the file.
    char buf[2] = {val ? 'Y' : 'N', '\n'};
    return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

ssize_t debugfs_write_file_bool(file *file, const char __user *user_buf, size_t count, loff_t *ppos)
{
    bool bv;
    // Parsed before the get, so a slow or faulting copy from user space does not hold up removal,
    // and bad input returns an error with the variable untouched.
    int r = kstrtobool_from_user(user_buf, count, &bv);
    if (r)
        return r;
    dentry *dentry = file->f_path.dentry;
    r = debugfs_file_get(dentry);
    if (r)
        return r;
    *(bool *)file->private_data = bv;
    debugfs_file_put(dentry);
    return (ssize_t)count;
}

static const file_operations fops_bool = {.llseek = default_llseek,
                                          .read = debugfs_read_file_bool,
                                          .write = debugfs_write_file_bool,
                                          .open = simple_open};
// The one-way tables leave the other slot null, so that direction is missing from the file
// altogether.
static const file_operations fops_bool_ro = {.llseek = default_llseek,
                                             .read = debugfs_read_file_bool,
                                             .open = simple_open};
static const file_operations fops_bool_wo = {.llseek = default_llseek,
                                             .write = debugfs_write_file_bool,
                                             .open = simple_open};

void debugfs_create_bool(const char *name, umode_t mode, dentry *parent, bool *value)
{
    debugfs_create_mode_unsafe(name, mode, parent, value, &fops_bool, &fops_bool_ro, &fops_bool_wo);
}

// ---- blob ----

static ssize_t read_file_blob(file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
    debugfs_blob_wrapper *blob = (debugfs_blob_wrapper *)file->private_data;
    dentry *dentry = file->f_path.dentry;
    int r = debugfs_file_get(dentry);
    if (r)
        return r;
    // data and size are read afresh on each call, so the creator may fill the wrapper after making
    // the file. The get covers the copy to user space as well, since it reads straight from the
    // creator's memory.
    ssize_t ret = simple_read_from_buffer(user_buf, count, ppos, blob->data, blob->size);
    debugfs_file_put(dentry);
    return ret;
}

static const file_operations fops_blob = {.llseek = default_llseek, .read = read_file_blob, .open = simple_open};

dentry *debugfs_create_blob(const char *name, umode_t mode, dentry *parent, debugfs_blob_wrapper *blob)
{
    // The mask strips any write bits, because fops_blob has no write operation: 0644 becomes 0444.
    return debugfs_create_file_unsafe(name, mode & 0444, parent, blob, &fops_blob);
}

// ---- string ----

static ssize_t read_file_str(file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
    dentry *dentry = file->f_path.dentry;
    int r = debugfs_file_get(dentry);
    if (r)
        return r;
    // private_data holds the address of the creator's pointer, not the string, so each read
    // follows whatever string the pointer names at that moment.
    char *str = *(char **)file->private_data;
    // The extra byte makes room for the NUL, which becomes the newline in the copy. For "abc"
    // strlen gives 3, len is 4 and the reader receives "abc" and a newline.
    size_t len = strlen(str) + 1;
    // A private copy lets the newline be added without touching the creator's string, and lets the
    // put come before the copy to user space.
    char *copy = (char *)kmalloc(len, GFP_KERNEL);
    if (!copy) {
        debugfs_file_put(dentry);
        return -ENOMEM;
    }
    memcpy(copy, str, len);
    debugfs_file_put(dentry);
    copy[len - 1] = '\n';
    ssize_t ret = simple_read_from_buffer(user_buf, count, ppos, copy, len);
    kfree(copy);
    return ret;
}

static ssize_t write_file_str(file *file, const char __user *user_buf, size_t count, loff_t *ppos)
{
    return -EINVAL; // strings are read-only through this file
}

static const file_operations fops_str = {
    .llseek = default_llseek, .read = read_file_str, .write = write_file_str, .open = simple_open};
static const file_operations fops_str_ro = {.llseek = default_llseek, .read = read_file_str, .open = simple_open};
static const file_operations fops_str_wo = {.llseek = default_llseek, .write = write_file_str, .open = simple_open};

void debugfs_create_str(const char *name, umode_t mode, dentry *parent, char **value)
{
    // read_file_str calls strlen on *value without a test, so a null is turned away here and no
    // file is made. The creator must likewise not set the pointer to null while the file exists.
    if (WARN_ON(!value || !*value))
        return;
    debugfs_create_mode_unsafe(name, mode, parent, value, &fops_str, &fops_str_ro, &fops_str_wo);
}

// ---- u32 array ----

static int u32_array_open(inode *inode, file *file)
{
    // Formats the whole array once at open, so all reads through this file see the same text even
    // if the elements change meanwhile. Reopening the file gives fresh values.
    debugfs_u32_array *data = (debugfs_u32_array *)inode->i_private;
    // Ten digits at most plus one separator make 11 bytes per element, and the last byte is for
    // the NUL. Two elements get 23 bytes; 7 and 4294967295 use 2 + 11 = 13 of them. The cast makes
    // the product a size_t rather than 32 bits wide.
    size_t size = 11 * (size_t)data->n_elements + 1; // "4294967295 " per element
    char *buf = (char *)kmalloc(size, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    size_t len = 0;
    // With no elements the loop never runs, and this terminator is what lets the strlen in
    // u32_array_read find a length of 0.
    buf[0] = 0;
    for (u32 i = 0; i < data->n_elements; i++)
        len += (size_t)snprintf(buf + len, size - len, "%u%c", data->array[i],
                                i + 1 == data->n_elements ? '\n' : ' ');
    // The text belongs to the open file from here on and is freed in u32_array_release.
    file->private_data = buf;
    (void)len;
    return nonseekable_open(inode, file);
}

static ssize_t u32_array_read(file *file, char __user *buf, size_t len, loff_t *ppos)
{
    // Touches only the text made at open and never the creator's array, so no debugfs_file_get is
    // needed.
    const char *text = (const char *)file->private_data;
    return simple_read_from_buffer(buf, len, ppos, text, strlen(text));
}

static int u32_array_release(inode *inode, file *file)
{
    kfree(file->private_data);
    return 0;
}

static const file_operations u32_array_fops = {
    .read = u32_array_read, .open = u32_array_open, .release = u32_array_release};

void debugfs_create_u32_array(const char *name, umode_t mode, dentry *parent, debugfs_u32_array *array)
{
    (void)debugfs_create_file_unsafe(name, mode, parent, array, &u32_array_fops); // callers need no result
}

// ---- register sets ----

void debugfs_print_regs32(seq_file *s, const debugfs_reg32 *regs, int nregs, void __iomem *base,
                          const char *prefix)
{
    // Prints one line per register, each from a fresh 32-bit read at base plus the entry's byte
    // offset. A count of zero prints nothing, and a null prefix is skipped.
    for (int i = 0; i < nregs; i++, regs++) {
        if (prefix)
            seq_printf(s, "%s", prefix);
        seq_printf(s, "%s = 0x%08x\n", regs->name, readl((char __iomem *)base + regs->offset));
        // Once the buffer is full further output would be lost, so the remaining registers are not
        // read for nothing.
        if (seq_has_overflowed(s))
            break;
    }
}

static int debugfs_regset32_show(seq_file *s, void *data)
{
    // The regset reaches here from the inode's private pointer by way of single_open. It is used
    // on each read, so it and its register table must outlive the file.
    debugfs_regset32 *regset = (debugfs_regset32 *)s->private_data;
    // FIXME: resume regset->dev for runtime power management around the
    // reads once runtime power management exists.
    debugfs_print_regs32(s, regset->regs, regset->nregs, regset->base, "");
    return 0;
}

static int debugfs_regset32_open(inode *inode, file *file)
{
    return single_open(file, debugfs_regset32_show, inode->i_private);
}

static const file_operations fops_regset32 = {
    .llseek = seq_lseek, .read = seq_read, .open = debugfs_regset32_open, .release = single_release};

void debugfs_create_regset32(const char *name, umode_t mode, dentry *parent, debugfs_regset32 *regset)
{
    (void)debugfs_create_file(name, mode, parent, regset, &fops_regset32); // callers need no result
}

// ---- device sequence files ----

// Owned by the device: freed with its managed resources.
struct debugfs_devm_entry {
    // Used as the show callback of single_open, so it prints into seq rather than filling a user
    // buffer.
    int (*read)(seq_file *seq, void *data);
    device *dev;
};

static int debugfs_devm_entry_open(inode *inode, file *f)
{
    debugfs_devm_entry *entry = (debugfs_devm_entry *)inode->i_private;
    // The device, not the entry, becomes the private pointer of the seq_file, and that is where
    // the read callback finds it.
    return single_open(f, entry->read, entry->dev);
}

static const file_operations debugfs_devm_entry_ops = {
    .llseek = seq_lseek, .read = seq_read, .open = debugfs_devm_entry_open, .release = single_release};

void debugfs_create_devm_seqfile(device *dev, const char *name, dentry *parent,
                                 int (*read)(seq_file *s, void *data))
{
    // An error pointer from a failed directory creation ends the call quietly, so callers can pass
    // that result on without checking it.
    if (IS_ERR(parent))
        return;
    // The memory goes away with the device's managed resources, while the inode keeps pointing at
    // it. The file therefore has to be removed before those resources are released.
    debugfs_devm_entry *entry = (debugfs_devm_entry *)devm_kzalloc(dev, sizeof(*entry), GFP_KERNEL);
    if (!entry)
        return;
    // Both fields are filled in before the file is created, because it can be opened as soon as it
    // exists and open uses them at once.
    entry->read = read;
    entry->dev = dev;
    (void)debugfs_create_file(name, S_IRUGO, parent, entry, &debugfs_devm_entry_ops); // callers need no result
}
