// The raw-memory files of a process: "mem", "environ", "auxv" and
// "cmdline". All read the target's memory through the remote-access
// service; the first three hold the address-space record from open on,
// checked once against the opener.
#include "pid_files.h"

#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/gfp.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/ptrace.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/simple_attr.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>

// Looks up the task behind inode, checks the caller's access with its filesystem credentials, and
// trades the user count from mm_access for a plain record count. Returns an error pointer, null
// for a task without an address space, or a record the caller must release with mmdrop.
mm_struct *proc_mem_open(inode *inode, unsigned int mode)
{
    task_struct *task = get_proc_task(inode);
    if (!task)
        return (mm_struct *)ERR_PTR(-ESRCH);
    mm_struct *mm = mm_access(task, mode | PTRACE_MODE_FSCREDS);
    put_task_struct(task);
    if (!IS_ERR_OR_NULL(mm)) {
        // keep the record, not the memory: an open file must not keep a
        // dead process's pages alive
        mmgrab(mm);
        // Comes after mmgrab: dropping the user count first could free the record when it was the
        // last one.
        mmput(mm);
    }
    return mm;
}

// Shared open step of the files that keep the record. A null mm is stored as well and the open
// succeeds; the read and write handlers then return 0 bytes.
static int __mem_open(inode *inode, file *file, unsigned int mode)
{
    mm_struct *mm = proc_mem_open(inode, mode);
    if (IS_ERR(mm))
        return (int)PTR_ERR(mm);
    file->private_data = mm;
    return 0;
}

// Drops the record count taken at open, and copes with the null stored for a task without an
// address space.
int mem_release(inode *inode, file *file)
{
    mm_struct *mm = (mm_struct *)file->private_data;
    if (mm)
        mmdrop(mm);
    return 0;
}

// ---- "mem" ----

// When "mem" may reach through read-only or inaccessible mappings.
enum proc_mem_force { PROC_MEM_FORCE_ALWAYS, PROC_MEM_FORCE_PTRACE, PROC_MEM_FORCE_NEVER };
static enum proc_mem_force proc_mem_force_override = PROC_MEM_FORCE_ALWAYS;

// Returns 0 for an unknown word too, so a misspelt value is not reported as an error here.
static int __init early_proc_mem_force_override(char *buf)
{
    if (!buf)
        return -EINVAL;
    // an unknown value keeps the previous setting
    if (!strcmp(buf, "always"))
        proc_mem_force_override = PROC_MEM_FORCE_ALWAYS;
    else if (!strcmp(buf, "ptrace"))
        proc_mem_force_override = PROC_MEM_FORCE_PTRACE;
    else if (!strcmp(buf, "never"))
        proc_mem_force_override = PROC_MEM_FORCE_NEVER;
    return 0;
}
early_param("proc_mem.force_override", early_proc_mem_force_override);

// Evaluated at each read or write, not at open, so under the "ptrace" setting the answer follows
// the tracing state of the moment.
static bool proc_mem_foll_force(file *file, mm_struct *mm)
{
    switch (proc_mem_force_override) {
    case PROC_MEM_FORCE_NEVER:
        return false;
    case PROC_MEM_FORCE_PTRACE: {
        task_struct *task = get_proc_task(file_inode(file));
        if (!task)
            return false;
        // Three conditions: the target is being traced, it still runs on the address space this
        // file was opened on (an exec would have replaced it), and the caller is the tracer.
        bool ptrace_active = task->ptrace && task->mm == mm && task->parent == current;
        put_task_struct(task);
        return ptrace_active;
    }
    default:
        return true;
    }
}

// Moves data through one kernel page, at most PAGE_SIZE bytes a round: with 4096-byte pages, 10000
// bytes go as 4096, 4096 and 1808. The file position is the address in the target.
static ssize_t mem_rw(file *file, char __user *buf, size_t count, loff_t *ppos, int write)
{
    mm_struct *mm = (mm_struct *)file->private_data;
    if (!mm)
        return 0;
    char *page = (char *)__get_free_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    ssize_t copied = 0;
    // The open file holds just the record, so the memory may have been torn down since. If no user
    // is left, the result is 0, as at end of file.
    if (!mmget_not_zero(mm))
        goto free;
    {
        unsigned long addr = (unsigned long)*ppos;
        unsigned int flags = write ? FOLL_WRITE : 0;
        // Force is added for the whole call; the setting is not looked at again between pages.
        if (proc_mem_foll_force(file, mm))
            flags |= GUP_FORCE;
        while (count > 0) {
            size_t this_len = min_t(size_t, count, PAGE_SIZE);
            // For a write the page is filled from the caller first; for a read it is filled by the
            // remote access below and copied out afterwards.
            if (write && copy_from_user(page, buf, this_len)) {
                copied = -EFAULT;
                break;
            }
            int got = access_remote_vm(mm, addr, page, (int)this_len, flags);
            // Hitting an unreachable address after some progress returns the partial count; with
            // none it returns -EIO. A failed user copy is different: it replaces the count with
            // -EFAULT.
            if (got <= 0) {
                if (!copied)
                    copied = -EIO;
                break;
            }
            if (!write && copy_to_user(buf, page, (size_t)got)) {
                copied = -EFAULT;
                break;
            }
            // Advances by what was really moved, which may be less than this_len.
            buf += got;
            addr += (unsigned long)got;
            copied += got;
            count -= (size_t)got;
        }
        *ppos = (loff_t)addr;
        mmput(mm);
    }
free:
    free_page((unsigned long)page);
    return copied;
}

static ssize_t mem_read(file *file, char __user *buf, size_t count, loff_t *ppos)
{
    return mem_rw(file, buf, count, ppos, 0);
}

static ssize_t mem_write(file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    return mem_rw(file, (char __user *)buf, count, ppos, 1);
}

// Addresses are positions: they are never checked for sign.
static loff_t mem_lseek(file *file, loff_t offset, int orig)
{
    // 0 sets the position and 1 moves it. Seeking from the end is refused, as an address space has
    // no file size to count from.
    switch (orig) {
    case 0:
        file->f_pos = offset;
        break;
    case 1:
        file->f_pos += offset;
        break;
    default:
        return -EINVAL;
    }
    return file->f_pos;
}

// Asks for attach rights, stronger than the read rights used for "environ" and "auxv", since this
// file can also write.
static int mem_open(inode *inode, file *file)
{
    int ret = __mem_open(inode, file, PTRACE_MODE_ATTACH);
    // addresses above 2^63 are valid positions
    file->f_mode |= FMODE_UNSIGNED_OFFSET;
    return ret;
}

const file_operations proc_mem_operations = {
    .llseek = mem_lseek,
    .read = mem_read,
    .write = mem_write,
    .open = mem_open,
    .release = mem_release,
};

// ---- "environ" ----

static int environ_open(inode *inode, file *file) { return __mem_open(inode, file, PTRACE_MODE_READ); }

// Here the position is an offset into the environment area, unlike "mem", where it is an address.
static ssize_t environ_read(file *file, char __user *buf, size_t count, loff_t *ppos)
{
    mm_struct *mm = (mm_struct *)file->private_data;
    // env_end stays 0 until exec has set up the new stack, so there is no area to read yet.
    if (!mm || !mm->env_end)
        return 0;
    char *page = (char *)__get_free_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    ssize_t ret = 0;
    if (!mmget_not_zero(mm))
        goto free;
    {
        // The bounds can be changed by the process itself; taking both under arg_lock gives a
        // matching pair. The lock is dropped before the copying, which may sleep.
        spin_lock(&mm->arg_lock);
        unsigned long env_start = mm->env_start;
        unsigned long env_end = mm->env_end;
        spin_unlock(&mm->arg_lock);
        loff_t src = (loff_t)env_start + *ppos;
        // A negative position or one at or past the end reads as end of file. The second min below
        // trims the last piece: with 100 bytes left and a count of 4096, 100 are asked for.
        while (count > 0 && *ppos >= 0 && (unsigned long)src < env_end) {
            size_t this_len = min_t(size_t, PAGE_SIZE, count);
            this_len = min_t(size_t, this_len, env_end - (unsigned long)src);
            int retval = access_remote_vm(mm, (unsigned long)src, page, (int)this_len, GUP_ANON);
            // An error in a later round replaces the bytes counted so far, and the position then
            // stays where it was.
            if (retval <= 0) {
                ret = retval;
                break;
            }
            if (copy_to_user(buf, page, (size_t)retval)) {
                ret = -EFAULT;
                break;
            }
            ret += retval;
            src += retval;
            buf += retval;
            count -= (size_t)retval;
        }
        // src has moved by the bytes delivered, so its distance from env_start is the new offset.
        if (ret > 0)
            *ppos = src - (loff_t)env_start;
        mmput(mm);
    }
free:
    free_page((unsigned long)page);
    return ret;
}

const file_operations proc_environ_operations = {
    .llseek = generic_file_llseek,
    .read = environ_read,
    .open = environ_open,
    .release = mem_release,
};

// ---- "auxv" ----

static int auxv_open(inode *inode, file *file) { return __mem_open(inode, file, PTRACE_MODE_READ); }

// Reads the vector saved in the record itself, so no user count on the memory is needed.
static ssize_t auxv_read(file *file, char __user *buf, size_t count, loff_t *ppos)
{
    mm_struct *mm = (mm_struct *)file->private_data;
    if (!mm)
        return 0;
    // up to and including the terminating pair of type 0
    unsigned int nwords = 0;
    do {
        // For the pairs {6, 4096}, {0, 0}: nwords 2 sees type 6 and goes on, nwords 4 sees type 0
        // and stops, giving four words. The bound on nwords ends the scan if no terminator is
        // found.
        nwords += 2;
    } while (nwords < AT_VECTOR_SIZE && mm->saved_auxv[nwords - 2] != 0);
    return simple_read_from_buffer(buf, count, ppos, mm->saved_auxv, nwords * sizeof(mm->saved_auxv[0]));
}

const file_operations proc_auxv_operations = {
    .llseek = generic_file_llseek,
    .read = auxv_read,
    .open = auxv_open,
    .release = mem_release,
};

// ---- "cmdline" ----

// The argument text of mm from position pos. A program that rewrote its
// arguments (the last byte of the area no longer 0) shows its first
// string only, which may run on into the environment area.
static ssize_t get_mm_cmdline(mm_struct *mm, char __user *buf, size_t count, loff_t *ppos)
{
    // Not set up by exec yet, so it reads as empty.
    if (!mm->env_end)
        return 0;
    spin_lock(&mm->arg_lock);
    unsigned long arg_start = mm->arg_start;
    unsigned long arg_end = mm->arg_end;
    unsigned long env_start = mm->env_start;
    unsigned long env_end = mm->env_end;
    spin_unlock(&mm->arg_lock);
    if (arg_start >= arg_end)
        return 0;
    unsigned long pos = (unsigned long)*ppos;
    // the readable length runs on into the environment when it follows the arguments
    unsigned long len = arg_end - arg_start;
    // With arguments at 1000-1010 and the environment at 1010-1050 (hex), len becomes 50 instead
    // of 10. This longer length serves the rewritten case alone.
    if (env_start == arg_end && env_end > env_start)
        len = env_end - arg_start;

    // Stays 0 if the probe below fails, so an unreadable last byte is treated like an untouched
    // argument area.
    char c = 0;
    if (access_remote_vm(mm, arg_end - 1, &c, 1, GUP_ANON) == 1 && c) {
        // a rewritten argument area: the first string alone
        if (pos >= PAGE_SIZE)
            return 0;
        char *page = (char *)__get_free_page(GFP_KERNEL);
        if (!page)
            return -ENOMEM;
        size_t size = (size_t)min(len, (unsigned long)PAGE_SIZE);
        // The string is fetched from its start at each call, whatever pos is, because its end has
        // to be found before pos can be judged. What is shown is thus at most one page.
        int got = access_remote_vm(mm, arg_start, page, (int)size, GUP_ANON);
        ssize_t ret = 0;
        if (got > 0) {
            size_t n = strnlen(page, (size_t)got);
            // For "abc" followed by a 0 byte, strnlen gives 3 and n becomes 4. Without a
            // terminator in what was read, n stays at got.
            if (n < (size_t)got)
                n++; // keep the terminator
            // A position at or past the end of the string leaves ret at 0, which is end of file.
            if (pos < n) {
                size_t out = min(n - pos, count);
                if (copy_to_user(buf, page + pos, out))
                    ret = -EFAULT;
                else
                    ret = (ssize_t)out;
            }
        }
        free_page((unsigned long)page);
        if (ret > 0)
            *ppos += ret;
        return ret;
    }

    // Back to the arguments alone: an untouched area ends in 0, and the environment must not be
    // shown after it.
    len = arg_end - arg_start;
    if (pos >= len)
        return 0;
    char *page = (char *)__get_free_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    ssize_t ret = 0;
    unsigned long p = arg_start + pos;
    // The zero bytes between arguments are copied as they are. Here pos is below len, so p starts
    // inside the area.
    while (count > 0 && p < arg_end) {
        size_t size = min_t(size_t, PAGE_SIZE, count);
        size = min_t(size_t, size, arg_end - p);
        int got = access_remote_vm(mm, p, page, (int)size, GUP_ANON);
        if (got <= 0)
            break;
        if (copy_to_user(buf, page, (size_t)got)) {
            // Bytes already delivered win over the fault, so the caller learns how far it got.
            if (!ret)
                ret = -EFAULT;
            break;
        }
        p += (unsigned long)got;
        buf += got;
        count -= (size_t)got;
        ret += got;
    }
    free_page((unsigned long)page);
    if (ret > 0)
        *ppos += ret;
    return ret;
}

// Keeps nothing between calls: each read finds the task and its address space anew, so a reader
// sees the new arguments after an exec. The user count from get_task_mm holds the memory during
// the copy.
static ssize_t proc_pid_cmdline_read(file *file, char __user *buf, size_t count, loff_t *pos)
{
    task_struct *tsk = get_proc_task(file_inode(file));
    if (!tsk)
        return -ESRCH;
    mm_struct *mm = get_task_mm(tsk);
    put_task_struct(tsk);
    if (!mm)
        return 0;
    ssize_t ret = get_mm_cmdline(mm, buf, count, pos);
    mmput(mm);
    return ret;
}

const file_operations proc_pid_cmdline_ops = {
    .llseek = generic_file_llseek,
    .read = proc_pid_cmdline_read,
};
