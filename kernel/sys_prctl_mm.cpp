// PR_SET_MM: editing the description of the caller's address space (the
// image, heap, stack, argument and environment boundaries, the saved
// auxiliary vector and the executable file), used to restore a process.
#include <ovrel/prctl.h>
#include <ovrel/binfmts.h>
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/errno.h>
#include <ovrel/fdtable.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/fs_masks.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/mount.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
#include <asm/syscall.h>
#include <uapi/ovrel/resource.h>

// copy_auxv clears AT_VECTOR_SIZE words but accepts up to PRCTL_SAVED_AUXV_WORDS from the user;
// this keeps the accepted length inside the buffer. The 368 bytes below are 46 words of 8 bytes.
static_assert(PRCTL_SAVED_AUXV_WORDS <= AT_VECTOR_SIZE);
#define AUXV_BYTES (PRCTL_SAVED_AUXV_WORDS * sizeof(unsigned long))
static_assert(AUXV_BYTES == 368);

// The upper address limit depends on whether the calling task is a 32-bit one.
static unsigned long task_size_of_current(void)
{
    return syscall_task_is_compat(current) ? TASK_SIZE_32 : TASK_SIZE_64;
}

// The three trailing zeros fill fields that write_map does not copy back, so a map read here,
// edited and written changes only the eleven boundaries.
static void read_map(const mm_struct *mm, prctl_mm_map *m)
{
    *m = {mm->start_code, mm->end_code, mm->start_data, mm->end_data, mm->start_brk, mm->brk,
          mm->start_stack, mm->arg_start, mm->arg_end, mm->env_start, mm->env_end, 0, 0, 0};
}

// Stores all eleven boundaries as one set. Both callers hold arg_lock, so code that takes the same
// lock does not see a half-written set.
static void write_map(mm_struct *mm, const prctl_mm_map *m)
{
    mm->start_code = m->start_code;
    mm->end_code = m->end_code;
    mm->start_data = m->start_data;
    mm->end_data = m->end_data;
    mm->start_brk = m->start_brk;
    mm->brk = m->brk;
    mm->start_stack = m->start_stack;
    mm->arg_start = m->arg_start;
    mm->arg_end = m->arg_end;
    mm->env_start = m->env_start;
    mm->env_end = m->env_end;
}

// Judges the boundaries as a whole, against the lowest mappable address, the task's address limit
// and the caller's data size limit. It therefore needs a complete map even when a single field
// changes.
static bool map_valid(const prctl_mm_map *m)
{
    return prctl_mm_map_valid(m, mmap_min_addr, task_size_of_current(), rlimit(RLIMIT_DATA));
}

// Replaces the executable file with descriptor fd: an executable regular
// file on a mount that allows execution.
static int prctl_set_mm_exe_file(mm_struct *mm, unsigned int fd)
{
    ::fd exe = fdget(fd);
    if (fd_empty(exe))
        return -EBADF;
    file *f = fd_file(exe);
    inode *ino = file_inode(f);
    // Preset for the file type and mount test; a file that passes it gets its result from the
    // permission check, then from the replacement.
    int err = -EACCES;
    if (S_ISREG(ino->i_mode) && !path_noexec(&f->f_path)) {
        err = inode_permission(mnt_user_ns(f->f_path.mnt), ino, MAY_EXEC);
        if (!err)
            err = replace_mm_exe_file(mm, f);
    }
    // Every path that obtained a file comes through here, so the descriptor reference is dropped
    // on failure as well as on success.
    fdput(exe);
    return err;
}

// Copies a user auxiliary vector into a zeroed buffer, its last two words
// forced to zero (the terminating pair).
static int copy_auxv(unsigned long *buf, const void __user *addr, unsigned long len)
{
    // The whole buffer is cleared first because callers copy all of it into the mm: a short vector
    // is then followed by zeros rather than stale stack contents. With len 16, words 0 and 1 come
    // from the user and the rest stay 0.
    memset(buf, 0, AT_VECTOR_SIZE * sizeof(unsigned long));
    if (len > AUXV_BYTES)
        return -EINVAL;
    // A zero length skips the user access and yields an empty vector.
    if (len && copy_from_user(buf, addr, len))
        return -EFAULT;
    // At the full 368 bytes this overwrites words 44 and 45, so the last pair a caller supplies is
    // lost and the vector always ends.
    buf[PRCTL_SAVED_AUXV_WORDS - 2] = 0;
    buf[PRCTL_SAVED_AUXV_WORDS - 1] = 0;
    return 0;
}

static int prctl_set_auxv(mm_struct *mm, unsigned long addr, unsigned long len)
{
    unsigned long user_auxv[AT_VECTOR_SIZE];
    // User memory is read into a local buffer before the lock is taken, since that access may
    // fault and sleep. A failed copy leaves the saved vector as it was.
    int err = copy_auxv(user_auxv, (const void __user *)addr, len);
    if (err)
        return err;
    task_lock(current);
    memcpy(mm->saved_auxv, user_auxv, sizeof(user_auxv));
    task_unlock(current);
    return 0;
}

static int prctl_set_mm_map(int opt, const void __user *addr, unsigned long data_size)
    __no_thread_safety_analysis // the address space's arg_lock
{
    // The size query only writes to addr; it needs no capability and ignores data_size.
    if (opt == PR_SET_MM_MAP_SIZE) {
        unsigned int size = sizeof(prctl_mm_map);
        return put_user(size, (unsigned int __user *)addr) ? -EFAULT : 0;
    }
    if (data_size != sizeof(prctl_mm_map))
        return -EINVAL;
    prctl_mm_map m;
    if (copy_from_user(&m, addr, sizeof(m)))
        return -EFAULT;
    // The checks run on the kernel's own copy, so later writes to the user's structure cannot
    // alter what was validated.
    if (!map_valid(&m))
        return -EINVAL;
    unsigned long user_auxv[AT_VECTOR_SIZE];
    // A zero size means the saved vector is kept. user_auxv is then never filled, so the copy at
    // the end has to test the same condition.
    if (m.auxv_size) {
        if (!m.auxv || m.auxv_size > AUXV_BYTES)
            return -EINVAL;
        int err = copy_auxv(user_auxv, (const void __user *)(unsigned long)m.auxv, m.auxv_size);
        if (err)
            return err;
    }
    mm_struct *mm = current->mm;
    // An exe_fd of all ones keeps the current executable and needs no capability here; otherwise
    // either of the two capabilities is enough.
    if (m.exe_fd != (u32)-1) {
        // changing the executable is a restore privilege
        if (!ns_capable(current_user_ns(), CAP_CHECKPOINT_RESTORE) && !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
            return -EPERM;
        int err = prctl_set_mm_exe_file(mm, m.exe_fd);
        if (err)
            return err;
    }
    // User copies and validation are finished by now, as user memory must not be touched under the
    // spinlock. The mmap lock is taken before arg_lock, the same order prctl_set_mm uses;
    // reversing it in one place could deadlock.
    mmap_read_lock(mm);
    spin_lock(&mm->arg_lock);
    write_map(mm, &m);
    spin_unlock(&mm->arg_lock);
    mmap_read_unlock(mm);
    // the vector is written without a lock; a reader may see it change
    if (m.auxv_size)
        memcpy(mm->saved_auxv, user_auxv, sizeof(user_auxv));
    return 0;
}

int prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5) __no_thread_safety_analysis
// the address space's arg_lock and mmap lock
{
    // arg4 is a length and has meaning only for the vector and map options; elsewhere it must be
    // zero.
    if (arg5 || (arg4 && opt != PR_SET_MM_AUXV && opt != PR_SET_MM_MAP && opt != PR_SET_MM_MAP_SIZE))
        return -EINVAL;
    // Branches off ahead of the CAP_SYS_RESOURCE check, because the map options have their own
    // rules and ask for a capability only to change the executable.
    if (opt == PR_SET_MM_MAP || opt == PR_SET_MM_MAP_SIZE)
        return prctl_set_mm_map(opt, (const void __user *)addr, arg4);
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    mm_struct *mm = current->mm;
    if (!mm)
        return -EINVAL;
    if (opt == PR_SET_MM_EXE_FILE)
        return prctl_set_mm_exe_file(mm, (unsigned int)addr);
    if (opt == PR_SET_MM_AUXV)
        return prctl_set_auxv(mm, addr, arg4);
    // Reached only by options where addr is a boundary; for the executable it is a descriptor and
    // for the vector a user pointer, so both were dealt with above.
    if (addr >= task_size_of_current() || addr < mmap_min_addr)
        return -EINVAL;

    int error = -EINVAL;
    mmap_read_lock(mm);
    // The lookup needs the mmap lock and is done before the spinlock to keep that section short.
    vm_area_struct *vma = find_vma(mm, addr);
    spin_lock(&mm->arg_lock);
    prctl_mm_map m;
    // The one field is changed in a local map under arg_lock, so the check sees it together with
    // the current values of the others, and the mm stays untouched if the result is refused.
    read_map(mm, &m);
    switch (opt) {
    case PR_SET_MM_START_CODE: m.start_code = addr; break;
    case PR_SET_MM_END_CODE: m.end_code = addr; break;
    case PR_SET_MM_START_DATA: m.start_data = addr; break;
    case PR_SET_MM_END_DATA: m.end_data = addr; break;
    case PR_SET_MM_START_STACK: m.start_stack = addr; break;
    case PR_SET_MM_START_BRK: m.start_brk = addr; break;
    case PR_SET_MM_BRK: m.brk = addr; break;
    case PR_SET_MM_ARG_START: m.arg_start = addr; break;
    case PR_SET_MM_ARG_END: m.arg_end = addr; break;
    case PR_SET_MM_ENV_START: m.env_start = addr; break;
    case PR_SET_MM_ENV_END: m.env_end = addr; break;
    // An unknown option leaves with the preset -EINVAL, as does a map that fails validation.
    default: goto out;
    }
    if (!map_valid(&m))
        goto out;
    // the stack, argument and environment strings must lie in or below a
    // mapping
    if (!vma && (opt == PR_SET_MM_START_STACK || (opt >= PR_SET_MM_ARG_START && opt <= PR_SET_MM_ENV_END))) {
        error = -EFAULT;
        goto out;
    }
    write_map(mm, &m);
    error = 0;
out:
    // Success and failure both leave through here, releasing the locks in the reverse of the order
    // they were taken.
    spin_unlock(&mm->arg_lock);
    mmap_read_unlock(mm);
    return error;
}
