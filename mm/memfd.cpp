// Anonymous memory files: memfd_create over tmpfs, and the seal word that
// F_ADD_SEALS and F_GET_SEALS change and read. tmpfs itself refuses what the
// seals forbid on its write, truncate, fallocate and mmap paths.
#include <ovrel/memfd.h>
#include <ovrel/address_space.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/fcntl.h>
#include <ovrel/fdtable.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/mm.h>
#include <ovrel/pagemap.h>
#include <ovrel/rmap.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/shmem_fs.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <ovrel/wait.h>
#include <ovrel/xarray.h>
#include <uapi/ovrel/fcntl_cmd.h>

// Page-cache mark of pages that still had extra references when a write
// seal was being added.
#define MEMFD_TAG_PINNED XA_MARK_2
// Pages looked at before the walk lets go of the lock for a while.
static constexpr unsigned MEMFD_WALK_BATCH = 4096;
static constexpr int MEMFD_PIN_SCANS = 5;

// References beyond the page cache's own and the mappings' ones: direct
// I/O or other pinning still holds the page.
static bool memfd_folio_pinned(folio *f)
{
    return folio_ref_count(f) - folio_mapcount(f) != (int)folio_cache_pages(f);
}

// Marks every page of the mapping that has extra references.
static void memfd_tag_pins(xa_state *xas)
{
    unsigned seen = 0;
    xas_lock_irq(xas);
    void *entry;
    xas_for_each(xas, entry, ULONG_MAX) {
        if (xas_retry(xas, entry) || xa_is_value(entry))
            continue;
        folio *f = (folio *)entry;
        if (memfd_folio_pinned(f))
            xas_set_mark(xas, MEMFD_TAG_PINNED);
        // a large folio fills several slots: the mark of its first is enough
        if (folio_nr_pages(f) > 1)
            xas_set(xas, f->page.index + folio_nr_pages(f));
        if (++seen % MEMFD_WALK_BATCH)
            continue;
        xas_pause(xas);
        xas_unlock_irq(xas);
        cond_resched();
        xas_lock_irq(xas);
    }
    xas_unlock_irq(xas);
}

// Waits, a bounded time, until no page of the mapping is pinned: the data
// must not change behind a write seal through references taken earlier.
static int memfd_wait_for_pins(address_space *mapping)
{
    XA_STATE(xas, &mapping->folio_tree, 0);
    memfd_tag_pins(&xas);
    int error = 0;
    for (int scan = 0; scan < MEMFD_PIN_SCANS; scan++) {
        if (!xa_marked(&mapping->folio_tree, MEMFD_TAG_PINNED))
            break;
        bool last = scan == MEMFD_PIN_SCANS - 1;
        if (scan > 0) {
            (void)schedule_timeout_killable((250L << scan) / 200);
            if (fatal_signal_pending(current))
                last = true;
        }
        unsigned seen = 0;
        xas_set(&xas, 0);
        xas_lock_irq(&xas);
        void *entry;
        xas_for_each_marked(&xas, entry, ULONG_MAX, MEMFD_TAG_PINNED) {
            if (xas_retry(&xas, entry))
                continue;
            bool clear = true;
            if (!xa_is_value(entry) && memfd_folio_pinned((folio *)entry)) {
                if (last)
                    error = -EBUSY;
                else
                    clear = false;
            }
            if (clear)
                xas_clear_mark(&xas, MEMFD_TAG_PINNED);
            if (++seen % MEMFD_WALK_BATCH)
                continue;
            xas_pause(&xas);
            xas_unlock_irq(&xas);
            cond_resched();
            xas_lock_irq(&xas);
        }
        xas_unlock_irq(&xas);
        if (last)
            break;
    }
    return error;
}

u32 *memfd_file_seals_ptr(file *file)
{
    // only tmpfs files carry seals: no huge-page file system exists here
    if (file->f_mapping->aops == &shmem_aops)
        return &SHMEM_I(file_inode(file))->seals;
    return nullptr;
}

static int memfd_add_seals(file *file, unsigned long arg)
{
    if (arg > 0xffffffffUL)
        return -EINVAL;
    u32 seals = (u32)arg;
    // seals restrict writers, so only a writer may add them
    if (!(file->f_mode & FMODE_WRITE))
        return -EPERM;
    if (seals & ~F_SEAL_ALL)
        return -EINVAL;
    inode *inode = file_inode(file);
    inode_lock(inode);
    int error = 0;
    u32 *word = memfd_file_seals_ptr(file);
    if (!word) {
        error = -EINVAL;
    } else if (*word & F_SEAL_SEAL) {
        error = -EPERM;
    } else {
        if ((seals & F_SEAL_WRITE) && !(*word & F_SEAL_WRITE)) {
            if (!mapping_deny_writable(file->f_mapping)) {
                error = -EBUSY;
            } else {
                error = memfd_wait_for_pins(file->f_mapping);
                if (error)
                    mapping_allow_writable(file->f_mapping);
            }
        }
        if (!error)
            *word |= seals;
    }
    inode_unlock(inode);
    return error;
}

static long memfd_get_seals(file *file)
{
    u32 *word = memfd_file_seals_ptr(file);
    return word ? (long)READ_ONCE(*word) : -EINVAL;
}

long memfd_fcntl(file *file, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case F_ADD_SEALS:
        return memfd_add_seals(file, arg);
    case F_GET_SEALS:
        return memfd_get_seals(file);
    default:
        return -EINVAL;
    }
}

static constexpr char MFD_NAME_PREFIX[] = "memfd:";
static constexpr long MFD_NAME_PREFIX_LEN = sizeof(MFD_NAME_PREFIX) - 1;

SYSCALL_DEFINE2(memfd_create, const char __user *, uname, unsigned int, flags)
{
    if (!memfd_flags_valid(flags))
        return -EINVAL;
    // the length with its terminator, read once; a name that changes
    // while it is copied is caught below
    long len = strnlen_user(uname, MFD_NAME_MAX_LEN + 1);
    if (len <= 0)
        return -EFAULT;
    if (len > MFD_NAME_MAX_LEN + 1)
        return -EINVAL;
    char *name = (char *)kmalloc((size_t)(len + MFD_NAME_PREFIX_LEN), GFP_KERNEL);
    if (!name)
        return -ENOMEM;
    memcpy(name, MFD_NAME_PREFIX, MFD_NAME_PREFIX_LEN);
    long error = 0;
    int fd = -1;
    file *filp = nullptr;
    if (copy_from_user(name + MFD_NAME_PREFIX_LEN, uname, (unsigned long)len) ||
        name[MFD_NAME_PREFIX_LEN + len - 1]) {
        error = -EFAULT;
        goto out;
    }
    fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
    if (fd < 0) {
        error = fd;
        goto out;
    }
    if (flags & MFD_HUGETLB) {
        // there is no huge-page file system to back such a file
        put_unused_fd(fd);
        error = -EINVAL;
        goto out;
    }
    filp = shmem_file_setup(name, 0, VM_NORESERVE);
    if (IS_ERR(filp)) {
        put_unused_fd(fd);
        error = PTR_ERR(filp);
        goto out;
    }
    filp->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    filp->f_flags |= O_LARGEFILE;
    if (flags & MFD_ALLOW_SEALING)
        SHMEM_I(file_inode(filp))->seals &= ~F_SEAL_SEAL;
    fd_install(fd, filp);
    error = fd;
out:
    kfree(name);
    return error;
}
