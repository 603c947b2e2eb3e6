// "map_files": one link per memory area that maps a file, named by the
// area's start and end, resolving to the mapped file. Following one is a
// checkpoint/restore tool's business: it needs that capability or the
// administration capability, besides read access to the process.
#include "pid_files.h"

#include <ovrel/capability.h>
#include <ovrel/dcache.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/gfp.h>
#include <ovrel/hexdump.h>
#include <ovrel/libfs.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/namei.h>
#include <ovrel/ptrace.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/stat.h>

// One hexadecimal number at *p, ending at stop; a leading zero only as
// the number "0" itself, so each area has exactly one name.
static bool parse_hex_part(const char **p, const char *end, char stop, unsigned long *out)
{
    // Works on a local copy, so *p and *out change only on success; the caller finds *p resting on
    // the stop character or at the end of the name.
    const char *s = *p;
    if (s >= end)
        return false;
    // "0-1000" passes because the character after the zero is the stop, and a lone "0" at the end
    // of the name passes because nothing follows it. "00400000" is refused.
    if (*s == '0' && s + 1 < end && s[1] != stop)
        return false;
    unsigned long v = 0;
    int digits = 0;
    while (s < end && *s != stop) {
        int d = hex_to_bin((unsigned char)*s);
        // Sixteen hex digits fill a 64-bit value, so refusing the seventeenth keeps the shift
        // below from pushing high bits out and letting a longer name alias a real address.
        if (d < 0 || digits >= 16)
            return false;
        v = (v << 4) | (unsigned long)d;
        digits++;
        s++;
    }
    // An empty part, as in "-452000" or "400000-", stops the loop at once and has to fail here,
    // not read as zero.
    if (!digits)
        return false;
    *p = s;
    *out = v;
    return true;
}

// "start-end" of a dentry name; false when it is not exactly that.
static bool dname_to_vma_addr(const dentry *dentry, unsigned long *start, unsigned long *end)
{
    const char *p = (const char *)dentry->d_name.name;
    const char *e = p + dentry->d_name.len;
    // The first parse also succeeds when it runs out of text without meeting '-', as with
    // "400000", so the separator is checked before stepping over it.
    if (!parse_hex_part(&p, e, '-', start) || p >= e || *p != '-')
        return false;
    p++;
    // The second number has to use up the whole name; the length bounds the scan, not a
    // terminator.
    return parse_hex_part(&p, e, '\0', end) && p == e;
}

// The area starting and ending exactly there.
static vm_area_struct *find_exact_vma(mm_struct *mm, unsigned long start, unsigned long end)
    __requires_shared(mm->mmap_lock)
{
    // find_vma returns the first area ending above start, which may begin later or span start, so
    // both bounds are compared. With an area 400000-452000, asking for 400000-451000 gives null.
    vm_area_struct *vma = find_vma(mm, start);
    if (vma && vma->vm_start == start && vma->vm_end == end)
        return vma;
    return nullptr;
}

// Decides whether a cached link still stands: 1 keeps it, 0 makes the path walk drop it and look
// the name up again. An area that was unmapped, split, merged or resized no longer matches its old
// name and so fails here.
static int map_files_d_revalidate(dentry *dentry, unsigned int flags)
{
    // The work below takes references and may sleep, which an RCU walk forbids; -ECHILD asks for a
    // retry in the sleeping mode.
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    inode *inode = d_inode(dentry);
    if (!inode)
        return 0;
    task_struct *task = get_proc_task(inode);
    if (!task)
        return 0;
    int status = 0;
    mm_struct *mm = mm_access(task, PTRACE_MODE_READ_FSCREDS);
    if (!IS_ERR_OR_NULL(mm)) {
        unsigned long vm_start, vm_end;
        // The name is parsed before locking, so a bad one costs no lock. A fatal signal during the
        // wait leaves status at 0, and the entry counts as stale.
        if (dname_to_vma_addr(dentry, &vm_start, &vm_end) && !mmap_read_lock_killable(mm)) {
            status = find_exact_vma(mm, vm_start, vm_end) != nullptr;
            mmap_read_unlock(mm);
        }
        mmput(mm);
    }
    // The task's credentials may have changed since the inode was made, so a link that stays valid
    // gets its owner refreshed.
    if (status)
        task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
    put_task_struct(task);
    return status;
}

static const dentry_operations tid_map_files_dentry_operations = {
    .d_revalidate = map_files_d_revalidate,
    .d_delete = pid_delete_dentry,
};

// Resolves the link afresh from the live address space, reached through op.proc_get_link. On
// success the caller owns a reference on the path in out; on failure out is untouched.
static int map_files_get_link(dentry *dentry, path *out, task_struct *task)
{
    unsigned long vm_start, vm_end;
    if (!dname_to_vma_addr(dentry, &vm_start, &vm_end))
        return -ENOENT;
    mm_struct *mm = get_task_mm(task);
    if (!mm)
        return -ENOENT;
    int rc = mmap_read_lock_killable(mm);
    if (rc) {
        mmput(mm);
        return rc;
    }
    // Covers both an area that has gone and one that maps no file, since neither has anything to
    // point to.
    rc = -ENOENT;
    vm_area_struct *vma = find_exact_vma(mm, vm_start, vm_end);
    if (vma && vma->vm_file) {
        *out = vma->vm_file->f_path;
        // The reference has to be taken while the mmap lock is held: after unlocking, the area may
        // be unmapped and drop the last hold on its file.
        path_get(out);
        rc = 0;
    }
    mmap_read_unlock(mm);
    mmput(mm);
    return rc;
}

// Adds the capability test in front of the common link follower; either capability is enough. The
// check runs at each follow, against the task doing the following.
static const char *proc_map_files_get_link(dentry *dentry, inode *inode, delayed_call *done)
{
    if (!capable(CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN))
        return (const char *)ERR_PTR(-EPERM);
    return proc_pid_get_link(dentry, inode, done);
}

static const inode_operations proc_map_files_link_inode_operations = {
    .get_link = proc_map_files_get_link,
    .readlink = proc_pid_readlink,
    .setattr = proc_nochmod_setattr,
};

// Builds the inode for one link, for both lookup and readdir. The pointer argument is no address:
// it carries the file's open mode as an integer, which becomes the owner's read and write bits.
static dentry *proc_map_files_instantiate(dentry *dentry, task_struct *task, const void *ptr)
{
    fmode_t mode = (fmode_t)(unsigned long)ptr;
    umode_t i_mode = S_IFLNK;
    if (mode & FMODE_READ)
        i_mode |= S_IRUSR;
    if (mode & FMODE_WRITE)
        i_mode |= S_IWUSR;
    inode *inode = proc_pid_make_inode(dentry->d_sb, task, i_mode);
    if (!inode)
        return (struct dentry *)ERR_PTR(-ENOENT);
    // The operations and the size are filled in before d_splice_alias makes the inode reachable
    // through the dentry.
    PROC_I(inode)->op.proc_get_link = map_files_get_link;
    inode->i_op = &proc_map_files_link_inode_operations;
    inode->i_size = 64;
    d_set_d_op(dentry, &tid_map_files_dentry_operations);
    return d_splice_alias(inode, dentry);
}

// Finds a single name without walking the other areas: the name gives the addresses, and the area
// must exist with just those bounds. A malformed name ends as -ENOENT before the address space is
// touched.
static dentry *proc_map_files_lookup(inode *dir, dentry *dentry, unsigned int flags)
{
    struct dentry *result = (struct dentry *)ERR_PTR(-ENOENT);
    task_struct *task = get_proc_task(dir);
    if (!task)
        return result;
    unsigned long vm_start, vm_end;
    if (!dname_to_vma_addr(dentry, &vm_start, &vm_end))
        goto out_put_task;
    {
        mm_struct *mm = mm_access(task, PTRACE_MODE_READ_FSCREDS);
        // Null means the task has no address space, as with a kernel thread or an exiting task; a
        // refused access check comes back as an error pointer and is passed on as it is.
        if (!mm) {
            result = (struct dentry *)ERR_PTR(-ESRCH);
            goto out_put_task;
        }
        if (IS_ERR(mm)) {
            result = (struct dentry *)mm;
            goto out_put_task;
        }
        if (mmap_read_lock_killable(mm)) {
            result = (struct dentry *)ERR_PTR(-EINTR);
            mmput(mm);
            goto out_put_task;
        }
        vm_area_struct *vma = find_exact_vma(mm, vm_start, vm_end);
        // The mode is copied while the lock still pins the area. Zero also stands for an area
        // without a file.
        fmode_t mode = (vma && vma->vm_file) ? vma->vm_file->f_mode : 0;
        mmap_read_unlock(mm);
        mmput(mm);
        // After the unlock, vma may be dangling, so it is compared with null here but not
        // dereferenced.
        if (vma && mode)
            result = proc_map_files_instantiate(dentry, task, (void *)(unsigned long)mode);
    }
out_put_task:
    put_task_struct(task);
    return result;
}

// What one listed link needs, copied out so that nothing refers to the area once the lock is gone.
struct map_files_info {
    unsigned long start, end;
    fmode_t mode;
};

// Lists in two passes: the first copies the areas still to be shown into a growing array, the
// second emits them. The directory position counts the two dot entries and then file-backed areas,
// so it is an ordinal, not an address.
static int proc_map_files_readdir(file *file, dir_context *ctx)
{
    task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ENOENT;
    int ret = 0;
    map_files_info *info = nullptr;
    unsigned int nr = 0;
    if (!proc_dir_emit_dots(file, ctx))
        goto out_put_task;
    {
        mm_struct *mm = mm_access(task, PTRACE_MODE_READ_FSCREDS);
        // A task without an address space gives an empty directory, with ret still 0.
        if (!mm)
            goto out_put_task;
        if (IS_ERR(mm)) {
            ret = (int)PTR_ERR(mm);
            goto out_put_task;
        }
        if (mmap_read_lock_killable(mm)) {
            mmput(mm);
            ret = -EINTR;
            goto out_put_task;
        }
        // gathered under the lock, emitted after it: emitting may fault
        unsigned int cap = 0;
        loff_t pos = 2;
        VMA_ITERATOR(vmi, mm, 0);
        vm_area_struct *vma;
        for_each_vma(vmi, vma) {
            if (!vma->vm_file)
                continue;
            // Skips what earlier calls emitted. At ctx->pos 4, the first two file areas raise pos
            // to 3 and 4 and are passed over, and the third, at 5, is taken.
            if (++pos <= ctx->pos)
                continue;
            if (nr == cap) {
                unsigned int ncap = cap ? cap * 2 : 16;
                map_files_info *n = (map_files_info *)krealloc(info, ncap * sizeof(*info), GFP_KERNEL);
                // A failed krealloc leaves the old array allocated and info still pointing to it,
                // so the kfree at the end covers this path too.
                if (!n) {
                    ret = -ENOMEM;
                    break;
                }
                info = n;
                cap = ncap;
            }
            info[nr++] = {vma->vm_start, vma->vm_end, vma->vm_file->f_mode};
        }
        mmap_read_unlock(mm);
        mmput(mm);
    }
    if (ret)
        goto out_free;
    for (unsigned int i = 0; i < nr; i++) {
        // With 8-byte longs this is 34 bytes: two numbers of 16 digits, the dash and the
        // terminator.
        char buf[4 * sizeof(long) + 2]; // max "%lx-%lx"
        int len = snprintf(buf, sizeof(buf), "%lx-%lx", info[i].start, info[i].end);
        // When the caller's buffer is full, the position stays on this entry and the next call
        // starts with it.
        if (!proc_fill_cache(file, ctx, buf, (unsigned int)len, proc_map_files_instantiate, task,
                             (void *)(unsigned long)info[i].mode))
            break;
        ctx->pos++;
    }
// Reached with info null when no file area was gathered, which kfree accepts.
out_free:
    kfree(info);
out_put_task:
    put_task_struct(task);
    return ret;
}

const inode_operations proc_map_files_inode_operations = {
    .lookup = proc_map_files_lookup,
    .permission = proc_fd_permission,
    .setattr = proc_nochmod_setattr,
};

const file_operations proc_map_files_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_map_files_readdir,
};
