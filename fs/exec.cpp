// Program execution: the exec request, the copying of argument and
// environment strings into the new address space, the open of the program,
// the search of the format handlers, and the execve/execveat/kernel_execve
// entry points. What a handler does after accepting a file (the point of no
// return and the new image) is in exec_image.cpp.
#include <ovrel/binfmts.h>
#include <ovrel/cred.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/fcntl.h>
#include <ovrel/fdtable.h>
#include <ovrel/file.h>
#include <ovrel/filename.h>
#include <ovrel/fs.h>
#include <ovrel/fs_struct.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/module.h>
#include <ovrel/mount.h>
#include <ovrel/namei.h>
#include <ovrel/personality.h>
#include <ovrel/user_namespace.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/security.h>
#include <ovrel/slab.h>
#include <ovrel/spinlock.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <uapi/ovrel/fcntl.h>
#include "exec_internal.h"
#include "exec_rules.h"

// ---- the format registry ----------------------------------------------------------------

static LIST_HEAD(formats);
// Guards the formats list. The search holds it for reading but drops it around each load_binary
// call, because a handler may sleep and a spinning lock must not be held then.
static DEFINE_RWLOCK(binfmt_lock);

// A nonzero insert puts the format at the head. The search walks from the head and stops at the
// first handler that does not answer -ENOEXEC, so the position decides who gets a file that two
// formats could take.
void __register_binfmt(linux_binfmt *fmt, int insert)
{
    write_lock(&binfmt_lock);
    if (insert)
        list_add(&fmt->lh, &formats);
    else
        list_add_tail(&fmt->lh, &formats);
    write_unlock(&binfmt_lock);
}

void unregister_binfmt(linux_binfmt *fmt)
{
    write_lock(&binfmt_lock);
    list_del(&fmt->lh);
    write_unlock(&binfmt_lock);
}

// ---- small services -----------------------------------------------------------------------

bool path_noexec(const path *p)
{
    return (p->mnt->mnt_flags & MNT_NOEXEC) || (p->mnt->mnt_sb->s_iflags & SB_I_NOEXEC);
}

// Returns buf so that the call can stand inside a print argument list, as in do_execveat_common.
// The task lock is the one __set_task_comm takes, which keeps a concurrent rename from yielding a
// half-old name.
char *__get_task_comm(char *buf, size_t buf_size, task_struct *tsk)
{
    task_lock(tsk);
    memset(buf, 0, buf_size);
    (void)strscpy(buf, tsk->comm, buf_size); // truncation is what the caller asked for
    task_unlock(tsk);
    return buf;
}

// The whole field is cleared first, so replacing a long name by "sh" leaves zeros, not the tail of
// the old name, behind the terminator.
void __set_task_comm(task_struct *tsk, const char *from, bool exec)
{
    task_lock(tsk);
    memset(tsk->comm, 0, sizeof(tsk->comm));
    (void)strscpy(tsk->comm, from, sizeof(tsk->comm)); // names are cut to 15 bytes
    task_unlock(tsk);
    // FIXME: report the new name to performance events once they exist
    (void)exec;
}

// interp_name is either an alias of shown_name or an allocation of its own, and comparing the two
// pointers tells which; free_bprm relies on the same rule. If the copy fails, the alias is
// restored so that the freed pointer is not freed again. interp must not point into the old
// interp_name, which is gone before the copy is made.
int bprm_change_interp(const char *interp, linux_binprm *bprm)
{
    if (bprm->interp_name != bprm->shown_name)
        kfree(bprm->interp_name);
    bprm->interp_name = kstrdup(interp, GFP_KERNEL);
    if (!bprm->interp_name) {
        bprm->interp_name = bprm->shown_name;
        return -ENOMEM;
    }
    return 0;
}

// ---- argument pages -----------------------------------------------------------------------

// Charges the provisional stack's pages to the caller's old address space,
// so that memory checks see the argument area growing.
void acct_arg_size(linux_binprm *bprm, unsigned long pages)
{
    mm_struct *mm = current->mm;
    // The unsigned difference read as signed also covers shrinking: going from 5 pages to 0 adds
    // -5, which is how free_bprm takes the charge back.
    long diff = (long)(pages - bprm->stack_area_pages);
    if (!mm || !diff)
        return;
    bprm->stack_area_pages = pages;
    add_mm_counter(mm, MM_ANONPAGES, diff);
}

// The page of the new stack at pos, referenced; grows the area down for a
// write below it. Null when there is none.
static page *get_arg_page(linux_binprm *bprm, unsigned long pos, bool write)
    __no_thread_safety_analysis // the lock taken depends on the growth, always dropped before return
{
    mm_struct *mm = bprm->mm;
    unsigned int gup_flags = write ? GUP_WRITE : 0;
    page *pg = nullptr;

    // Growing the area needs the mmap lock for writing. The downgrade keeps it held for reading,
    // so both branches reach the page lookup in the same lock state. A read below the area does
    // not grow it.
    if (write && pos < bprm->stack_area->vm_start) {
        mmap_write_lock(mm);
        if (expand_downwards(bprm->stack_area, pos) < 0) {
            mmap_write_unlock(mm);
            return nullptr;
        }
        mmap_write_downgrade(mm);
    } else {
        mmap_read_lock(mm);
    }
    // The lookup may drop the mmap lock itself and then clears this flag, so the unlock below must
    // depend on it.
    int locked = 1;
    long ret = get_user_pages_remote(mm, pos, 1, gup_flags, &pg, nullptr, &locked);
    if (locked)
        mmap_read_unlock(mm);
    if (ret <= 0)
        return nullptr;
    // Brings the charge up to the current size of the area; when nothing grew, the difference is
    // zero and the call does nothing.
    if (write)
        acct_arg_size(bprm, vma_pages(bprm->stack_area));
    return pg;
}

static void put_arg_page(page *pg) { put_page(pg); }

// Makes the provisional stack: one page ending at the top of user space,
// marked as a stack whose set-up is incomplete.
static int bprm_mm_init(linux_binprm *bprm)
{
    // Stored in the request at once, so that free_bprm drops the address space if a later step
    // fails.
    mm_struct *mm = bprm->mm = mm_alloc();
    if (!mm)
        return -ENOMEM;

    // One copy of the stack limit serves the whole exec, so a change made meanwhile cannot upset
    // the floor computed from it.
    task_lock(current->group_leader);
    bprm->rlim_stack = current->signal->rlim[RLIMIT_STACK];
    task_unlock(current->group_leader);

    vm_area_struct *vma = bprm->stack_area = vm_area_alloc(mm);
    if (!vma)
        return -ENOMEM;
    if (mmap_write_lock_killable(mm)) {
        vm_area_free(vma);
        bprm->stack_area = nullptr;
        return -EINTR;
    }
    vma->vm_ops = nullptr; // anonymous
    vma->vm_end = STACK_TOP_MAX;
    vma->vm_start = vma->vm_end - PAGE_SIZE;
    vma->vm_flags = VM_STACK_FLAGS | VM_STACK_INCOMPLETE_SETUP;
    if (current->personality & READ_IMPLIES_EXEC)
        vma->vm_flags |= VM_EXEC;
    vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
    int err = insert_vm_struct(mm, vma);
    // An area that was not inserted does not belong to mm yet, so mmput would not free it and it
    // must be freed here.
    if (err) {
        mmap_write_unlock(mm);
        vm_area_free(vma);
        bprm->stack_area = nullptr;
        return err;
    }
    mm->stack_vm = mm->total_vm = 1;
    mmap_write_unlock(mm);
    // Keeps one pointer-sized word free at the top. With 4096-byte pages and 8-byte pointers, p
    // starts at offset 4088 and the first string ends just below it.
    bprm->p = vma->vm_end - sizeof(void *);
    return 0;
}

// Accepts a partly built request: alloc_bprm zeroes the record, and what was not acquired is still
// null. A resource handed on to the new image must have been cleared in bprm before this, or it
// would be released twice. The write denial is undone for file but not for executable, because
// exec_binprm already did that when it moved the program there.
void free_bprm(linux_binprm *bprm)
    __no_thread_safety_analysis // the credential guard is held exactly while bprm->cred is set
{
    if (bprm->mm) {
        acct_arg_size(bprm, 0);
        mmput(bprm->mm);
    }
    if (bprm->cred) {
        mutex_unlock(&current->signal->cred_guard_mutex);
        abort_creds(bprm->cred);
    }
    if (bprm->file) {
        allow_write_access(bprm->file);
        fput(bprm->file);
    }
    if (bprm->executable)
        fput(bprm->executable);
    if (bprm->interp_name != bprm->shown_name)
        kfree(bprm->interp_name);
    kfree(bprm->fd_path);
    kfree(bprm);
}

// Chooses the name the program is shown under. A path relative to a descriptor goes through
// /dev/fd: fd 5 with "bin/x" gives "/dev/fd/5/bin/x", and with an empty name "/dev/fd/5". In the
// other cases shown_name points into name, so callers must put the filename only after free_bprm.
static linux_binprm *alloc_bprm(int fd, filename *name)
{
    linux_binprm *bprm = (linux_binprm *)kzalloc(sizeof(*bprm), GFP_KERNEL);
    if (!bprm)
        return (linux_binprm *)ERR_PTR(-ENOMEM);

    int err = -ENOMEM;
    if (fd == AT_FDCWD || name->name[0] == '/') {
        bprm->shown_name = name->name;
    } else {
        if (name->name[0] == '\0') {
            bprm->fd_path = kasprintf(GFP_KERNEL, "/dev/fd/%d", fd);
            bprm->comm_from_file = 1;
        } else {
            bprm->fd_path = kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", fd, name->name);
        }
        if (!bprm->fd_path)
            goto fail;
        bprm->shown_name = bprm->fd_path;
    }
    bprm->interp_name = bprm->shown_name;

    err = bprm_mm_init(bprm);
    if (err)
        goto fail;
    return bprm;
fail:
    free_bprm(bprm);
    return (linux_binprm *)ERR_PTR(err);
}

// Sets the lowest address the strings may reach; a floor of zero means they cannot fit. argc and
// envc must be set before the call, and the string copies must follow it, since they check against
// str_floor.
int bprm_stack_limits(linux_binprm *bprm)
{
    unsigned long floor = exec_str_floor(bprm->p, bprm->rlim_stack.rlim_cur, bprm->argc, bprm->envc);
    if (!floor)
        return -E2BIG;
    bprm->str_floor = floor;
    return 0;
}

// ---- string vectors -----------------------------------------------------------------------

struct user_vector {
    const char __user *const __user *ptr;
};

static int read_user_ptr(void *ctx, unsigned long i, const void **out)
{
    const user_vector *v = (const user_vector *)ctx;
    const char __user *p;
    if (get_user(p, v->ptr + i))
        return -EFAULT;
    *out = __force_kernel_ptr(const void *, p);
    return 0;
}

static int read_kernel_ptr(void *ctx, unsigned long i, const void **out)
{
    *out = ((const char *const *)ctx)[i];
    return 0;
}

// Lets a killed task give up a long count and lets other tasks run in between, as a vector may
// hold very many pointers.
static bool count_should_stop(void *)
{
    if (fatal_signal_pending(current))
        return true;
    cond_resched();
    return false;
}

static int count(user_vector v)
{
    return exec_count_strings(v.ptr != nullptr, read_user_ptr, &v, MAX_ARG_STRINGS, count_should_stop);
}

static int count_strings_kernel(const char *const *argv)
{
    return exec_count_strings(argv != nullptr, read_kernel_ptr, (void *)argv, MAX_ARG_STRINGS,
                              count_should_stop);
}

// Copies user strings (last first) below bprm->p.
static int copy_strings(int argc, user_vector argv, linux_binprm *bprm)
{
    page *kmapped_page = nullptr;
    char *kaddr = nullptr;
    unsigned long kpos = 0;
    int ret;

    // Taking the last string first while p moves down leaves the strings in ascending order, with
    // p at string 0 when the loop ends.
    while (argc-- > 0) {
        const char __user *str;
        if (get_user(str, argv.ptr + argc)) {
            ret = -EFAULT;
            goto out;
        }
        // The length includes the terminator. Zero reports a fault, and a value above the limit
        // means no terminator was found within it.
        long len = strnlen_user(str, MAX_ARG_STRLEN);
        if (!len) {
            ret = -EFAULT;
            goto out;
        }
        if (len > (long)MAX_ARG_STRLEN) {
            ret = -E2BIG;
            goto out;
        }
        // The subtraction is unsigned, so with p below the floor it would wrap to a huge value and
        // pass; the second test catches that case.
        if (bprm->p - bprm->str_floor < (unsigned long)len || bprm->p < bprm->str_floor) {
            ret = -E2BIG;
            goto out;
        }
        // copy from the end of the string backwards, one page piece at a time
        unsigned long pos = bprm->p;
        str += len;
        bprm->p -= len;
        while (len > 0) {
            if (fatal_signal_pending(current)) {
                ret = -ERESTARTNOHAND;
                goto out;
            }
            cond_resched();
            // Offset 0 means the piece ends on a page boundary and belongs to the page below,
            // hence PAGE_SIZE. With 4096-byte pages, pos at offset 100 and len 300, the first
            // piece is 100 bytes at offset 0, and the second is 200 bytes at offset 3896 of the
            // next lower page.
            unsigned long offset = pos % PAGE_SIZE;
            if (offset == 0)
                offset = PAGE_SIZE;
            long bytes_to_copy = (long)offset < len ? (long)offset : len;
            offset -= bytes_to_copy;
            pos -= bytes_to_copy;
            str -= bytes_to_copy;
            len -= bytes_to_copy;
            // The current page stays referenced across pieces and strings, so many short strings
            // in one page need a single lookup. The reference to the last page is dropped at out,
            // on success and failure alike.
            if (!kmapped_page || kpos != (pos & PAGE_MASK)) {
                page *pg = get_arg_page(bprm, pos, true);
                if (!pg) {
                    ret = -E2BIG;
                    goto out;
                }
                if (kmapped_page) {
                    flush_dcache_page(kmapped_page);
                    put_arg_page(kmapped_page);
                }
                kmapped_page = pg;
                kaddr = (char *)page_address(kmapped_page);
                kpos = pos & PAGE_MASK;
            }
            if (copy_from_user(kaddr + offset, str, (unsigned long)bytes_to_copy)) {
                memset(kaddr + offset, 0, (size_t)bytes_to_copy);
                ret = -EFAULT;
                goto out;
            }
        }
    }
    ret = 0;
out:
    if (kmapped_page) {
        flush_dcache_page(kmapped_page);
        put_arg_page(kmapped_page);
    }
    return ret;
}

// Pushes one kernel string below p. The length counts the terminator, so the longest string
// accepted has MAX_ARG_STRLEN - 1 characters. p moves before the bytes are written, so after a
// failure the request can only be discarded.
int copy_string_kernel(const char *arg, linux_binprm *bprm)
{
    long len = (long)strnlen(arg, MAX_ARG_STRLEN) + 1;
    if (len > (long)MAX_ARG_STRLEN)
        return -E2BIG;
    if (bprm->p < bprm->str_floor || bprm->p - bprm->str_floor < (unsigned long)len)
        return -E2BIG;
    unsigned long pos = bprm->p;
    arg += len;
    bprm->p -= len;
    while (len > 0) {
        // Splits at page boundaries from the end backwards: with 4096-byte pages, pos at offset 10
        // and len 14, 10 bytes go to offset 0, then 4 bytes to offset 4092 of the page below.
        unsigned long offset = pos % PAGE_SIZE;
        long bytes_to_copy = offset ? ((long)offset < len ? (long)offset : len)
                                    : ((long)PAGE_SIZE < len ? (long)PAGE_SIZE : len);
        pos -= bytes_to_copy;
        arg -= bytes_to_copy;
        len -= bytes_to_copy;
        page *pg = get_arg_page(bprm, pos, true);
        if (!pg)
            return -E2BIG;
        char *kaddr = (char *)page_address(pg);
        memcpy(kaddr + (pos & ~PAGE_MASK), arg, (size_t)bytes_to_copy);
        flush_dcache_page(pg);
        put_arg_page(pg);
    }
    return 0;
}

// Walks from the last string to the first, as copy_strings does, so that p ends at string 0.
static int copy_strings_kernel(int argc, const char *const *argv, linux_binprm *bprm)
{
    while (argc-- > 0) {
        int ret = copy_string_kernel(argv[argc], bprm);
        if (ret < 0)
            return ret;
        if (fatal_signal_pending(current))
            return -ERESTARTNOHAND;
        cond_resched();
    }
    return 0;
}

// Drops the first argument by moving p past its terminator; the bytes themselves stay in the page.
// With 4096-byte pages and p at offset 4094, "abc" has its 'c' at offset 0 of the next page and
// its terminator at 1, so p ends at offset 2 there. With argc already zero nothing moves.
int remove_arg_zero(linux_binprm *bprm)
{
    if (!bprm->argc)
        return 0;
    // walk the first string (it may span pages) without growing the stack
    for (;;) {
        unsigned long offset = bprm->p & ~PAGE_MASK;
        page *pg = get_arg_page(bprm, bprm->p, false);
        if (!pg)
            return -EFAULT;
        const char *kaddr = (const char *)page_address(pg);
        bool found = false;
        for (; offset < PAGE_SIZE; offset++, bprm->p++) {
            if (kaddr[offset] == '\0') {
                found = true;
                break;
            }
        }
        put_arg_page(pg);
        if (found) {
            bprm->p++;
            break;
        }
    }
    bprm->argc--;
    return 0;
}

// ---- opening the program ------------------------------------------------------------------

int deny_write_access(file *f)
{
    inode *ino = file_inode(f);
    int c = atomic_read(&ino->i_writecount);
    do {
        if (c > 0)
            return -ETXTBSY;
    } while (!atomic_try_cmpxchg(&ino->i_writecount, &c, c - 1));
    return 0;
}

void allow_write_access(file *f)
{
    if (f)
        atomic_inc(&file_inode(f)->i_writecount);
}

// The returned file carries both a reference and a write denial. Its holder must undo the two,
// allow_write_access before fput, as free_bprm does.
static file *do_open_execat(int fd, filename *name, int flags)
{
    open_flags open_exec_flags = {
        .open_flag = O_LARGEFILE | __FMODE_EXEC,
        .mode = 0,
        .acc_mode = MAY_EXEC,
        .intent = LOOKUP_OPEN,
        .lookup_flags = LOOKUP_FOLLOW,
    };
    if ((flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0)
        return (file *)ERR_PTR(-EINVAL);
    if (flags & AT_SYMLINK_NOFOLLOW)
        open_exec_flags.lookup_flags &= ~LOOKUP_FOLLOW;
    if (flags & AT_EMPTY_PATH)
        open_exec_flags.lookup_flags |= LOOKUP_EMPTY;

    file *f = do_filp_open(fd, name, &open_exec_flags);
    if (IS_ERR(f))
        return f;

    int err = -EACCES;
    // the permission check at open normally refuses these first
    if (!S_ISREG(file_inode(f)->i_mode) || path_noexec(&f->f_path)) {
        pr_warn_once("exec: refusing a program that is not a regular file on an exec mount\n");
        goto exit;
    }
    err = deny_write_access(f);
    if (err)
        goto exit;
    // FIXME: the open notifications (open and open-for-exec) once file
    // notification exists
    return f;
exit:
    fput(f);
    return (file *)ERR_PTR(err);
}

// Opens a program by a kernel-space path under the same checks as the exec itself, and the result
// carries the same two duties of release.
file *open_exec(const char *name)
{
    filename *fname = getname_kernel(name);
    if (IS_ERR(fname))
        return (file *)fname;
    file *f = do_open_execat(AT_FDCWD, fname, 0);
    putname(fname);
    return f;
}

// ---- the handler search -------------------------------------------------------------------

static bool exec_printable(char c) { return c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7f); }

static int search_binary_handler(linux_binprm *bprm)
{
    // This runs again for each interpreter, so the buffer is cleared and the read starts at offset
    // 0. A file shorter than the buffer then shows zeros, not bytes of the previous program.
    memset(bprm->buf, 0, BINPRM_BUF_SIZE);
    loff_t pos = 0;
    ssize_t n = kernel_read(bprm->file, bprm->buf, BINPRM_BUF_SIZE, &pos);
    if (n < 0)
        return (int)n;
    int retval = security_bprm_check(bprm);
    if (retval)
        return retval;

    bool need_retry = true;
retry:
    retval = -ENOENT;
    read_lock(&binfmt_lock);
    linux_binfmt *fmt;
    list_for_each_entry(fmt, &formats, lh) {
        // The reference keeps the handler's module loaded while the list lock is dropped. A format
        // whose module is already going away is skipped.
        if (!try_module_get(fmt->module))
            continue;
        read_unlock(&binfmt_lock);
        retval = fmt->load_binary(bprm);
        // The lock is retaken before the module reference goes, so that the walk can continue from
        // fmt while its module is still pinned.
        read_lock(&binfmt_lock);
        module_put(fmt->module);
        // -ENOEXEC means the handler does not know the format, and the search goes on. Another
        // result is final, and so is -ENOEXEC after the point of no return, when no old image is
        // left to fall back on.
        if (bprm->point_of_no_return || retval != -ENOEXEC) {
            read_unlock(&binfmt_lock);
            return retval;
        }
    }
    read_unlock(&binfmt_lock);

    if (need_retry) {
        // Four printable bytes look like text, for which no module is requested. Otherwise bytes 2
        // and 3 name the module, low byte first: an ELF file starts with 7f 45 4c 46, which gives
        // "binfmt-464c". The list is searched again just once, so a module that does not help
        // cannot cause a loop.
        if (!exec_printable(bprm->buf[0]) || !exec_printable(bprm->buf[1]) ||
            !exec_printable(bprm->buf[2]) || !exec_printable(bprm->buf[3])) {
            unsigned int magic = (u8)bprm->buf[2] | ((unsigned int)(u8)bprm->buf[3] << 8);
            if (request_module("binfmt-%04x", magic) < 0)
                return retval;
            need_retry = false;
            goto retry;
        }
    }
    return retval;
}

// Runs one handler search per program in the chain. A handler that wants another program run in
// place of this one leaves it in bprm->interpreter and returns success; the next round then loads
// that file. A script with a binary interpreter thus takes two rounds, at depths 1 and 2, and
// exec_search_allowed can end a chain by its depth.
static int exec_binprm(linux_binprm *bprm)
{
    // FIXME: the exec event reported to a tracer uses the pid as seen in
    // the parent's namespace once ptrace exists
    for (unsigned int depth = 1;; depth++) {
        int ret = exec_search_allowed(depth);
        if (ret)
            return ret;
        ret = search_binary_handler(bprm);
        if (ret < 0)
            return ret;
        if (!bprm->interpreter)
            break;
        file *exec = bprm->file;
        bprm->file = bprm->interpreter;
        bprm->interpreter = nullptr;
        allow_write_access(exec);
        if (bprm->pass_execfd) {
            // Just one program can be kept for passing on as a descriptor, so a second one is
            // refused. exec has already left bprm by now, so free_bprm would not drop it and it is
            // put here.
            if (bprm->executable) {
                fput(exec);
                return -ENOEXEC;
            }
            bprm->executable = exec;
        } else {
            fput(exec);
        }
    }
    // FIXME: audit, the ptrace exec event or SIGTRAP, and the process
    // connector once those subsystems exist
    return 0;
}

// Marks the file-system context unsafe to share, or as being exec'd.
static void check_unsafe_exec(linux_binprm *bprm)
{
    task_struct *p = current;
    if (p->ptrace)
        bprm->unsafe |= LSM_UNSAFE_PTRACE;
    if (test_bit(PFA_NO_NEW_PRIVS, &p->atomic_flags))
        bprm->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;

    // Counts the threads of this process that share its fs context, starting with the caller. With
    // 2 such threads and 3 users, someone outside the process shares it and the exec is marked
    // LSM_UNSAFE_SHARE. The fs lock makes the comparison and the setting of in_exec one step.
    int n_fs = 1;
    spin_lock(&p->fs->lock);
    rcu_read_lock();
    task_struct *t;
    for_each_thread(p, t) {
        if (t != p && t->fs == p->fs)
            n_fs++;
    }
    rcu_read_unlock();
    if (p->fs->users > n_fs)
        bprm->unsafe |= LSM_UNSAFE_SHARE;
    else
        p->fs->in_exec = 1;
    spin_unlock(&p->fs->lock);
}

// Takes the credential guard, marks the task as executing, opens the program and runs the
// handlers. The guard stays held on return after a failure, because free_bprm releases it together
// with bprm->cred. If the credentials cannot be prepared, cred stays null and the guard has to be
// dropped right here.
static int bprm_execve(linux_binprm *bprm, int fd, filename *name, int flags)
    __no_thread_safety_analysis // the credential guard passes to setup_new_exec or free_bprm
{
    int retval = mutex_lock_interruptible(&current->signal->cred_guard_mutex);
    if (retval)
        return -ERESTARTNOINTR;
    bprm->cred = prepare_exec_creds();
    if (!bprm->cred) {
        mutex_unlock(&current->signal->cred_guard_mutex);
        return -ENOMEM;
    }
    check_unsafe_exec(bprm);
    current->in_execve = 1;

    file *f = do_open_execat(fd, name, flags);
    retval = (int)PTR_ERR(f);
    if (IS_ERR(f))
        goto out_unmark;

    sched_exec();
    bprm->file = f;
    // The name under /dev/fd stops working once the descriptor is closed by the exec, so handlers
    // are told that the path cannot be reopened. fd_path is set only for a real descriptor, never
    // for AT_FDCWD.
    if (bprm->fd_path && get_close_on_exec((unsigned int)fd))
        bprm->interp_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;

    retval = security_bprm_creds_for_exec(bprm);
    if (retval)
        goto out;
    retval = exec_binprm(bprm);
    if (retval < 0)
        goto out;

    // the exec succeeded
    current->fs->in_exec = 0;
    current->in_execve = 0;
    // FIXME: clear the restartable-sequence registration, update the
    // accounting integrals and free NUMA-balancing state once they exist
    return retval;

out:
    // after the point of no return the old image is gone: the process dies
    if (bprm->point_of_no_return && !fatal_signal_pending(current))
        force_fatal_sig(SIGSEGV);
// A failed open enters here: no handler has run, so the old image is intact and just the two marks
// have to be cleared.
out_unmark:
    current->fs->in_exec = 0;
    current->in_execve = 0;
    return retval;
}

// Whether the task is over its process limit since its last set-user-id.
static bool exec_nproc_over(void)
{
    if (!(current->flags & PF_NPROC_OVER))
        return false;
    const cred *c = current_cred();
    if (is_rlimit_overlimit(c->ucounts, UCOUNT_RLIMIT_NPROC, rlimit(RLIMIT_NPROC)))
        return true;
    // Back under the limit: the mark is cleared, so that going over it again later does not fail
    // an exec unless the mark is set anew.
    current->flags &= ~PF_NPROC_OVER;
    return false;
}

// Consumes name on every path and also accepts an error pointer, so the system calls can pass the
// result of getname straight in. The order is fixed: both counts, then the floor, then the copies
// that are checked against it, then the exec.
int do_execveat_common(int fd, filename *name, const char __user *const __user *uargv,
                       const char __user *const __user *uenvp, int flags)
{
    if (IS_ERR(name))
        return (int)PTR_ERR(name);

    int retval;
    user_vector argv = {uargv}, envp = {uenvp};
    if (exec_nproc_over()) {
        retval = -EAGAIN;
        goto out_ret;
    }
    {
        linux_binprm *bprm = alloc_bprm(fd, name);
        if (IS_ERR(bprm)) {
            retval = (int)PTR_ERR(bprm);
            goto out_ret;
        }
        retval = count(argv);
        if (retval == 0) {
            char comm[TASK_COMM_LEN];
            pr_warn_once("process '%s' launched '%s' with NULL argv: empty string added\n",
                         __get_task_comm(comm, sizeof(comm), current), bprm->shown_name);
        }
        if (retval < 0)
            goto out_free;
        bprm->argc = retval;

        retval = count(envp);
        if (retval < 0)
            goto out_free;
        bprm->envc = retval;

        retval = bprm_stack_limits(bprm);
        if (retval < 0)
            goto out_free;
        // The strings go down from the top as program name, environment, arguments. exec_pos
        // remembers where the name starts, and p ends at argv[0].
        retval = copy_string_kernel(bprm->shown_name, bprm);
        if (retval < 0)
            goto out_free;
        bprm->exec_pos = bprm->p;
        retval = copy_strings(bprm->envc, envp, bprm);
        if (retval < 0)
            goto out_free;
        retval = copy_strings(bprm->argc, argv, bprm);
        if (retval < 0)
            goto out_free;
        // a program must see argv[0]: an empty one stands in for none
        if (bprm->argc == 0) {
            // With no arguments copied, p still stands at the start of the environment strings, so
            // the single terminator byte pushed here lands directly below them as argv[0].
            retval = copy_string_kernel("", bprm);
            if (retval < 0)
                goto out_free;
            bprm->argc = 1;
        }
        retval = bprm_execve(bprm, fd, name, flags);
    out_free:
        // Success comes through here as well: the request is temporary, and only what is still
        // recorded in it gets released.
        free_bprm(bprm);
    }
out_ret:
    putname(name);
    return retval;
}

// Follows the same steps as do_execveat_common, but with vectors in kernel memory. It differs in
// two rules: the process limit is not checked, and an empty argv is refused with -EINVAL where the
// system calls add an empty string.
int kernel_execve(const char *kernel_filename, const char *const *argv, const char *const *envp)
{
    // a kernel thread has no user state to replace
    if (WARN_ON_ONCE(current->flags & PF_KTHREAD))
        return -EINVAL;

    filename *name = getname_kernel(kernel_filename);
    if (IS_ERR(name))
        return (int)PTR_ERR(name);

    int retval;
    linux_binprm *bprm = alloc_bprm(AT_FDCWD, name);
    if (IS_ERR(bprm)) {
        retval = (int)PTR_ERR(bprm);
        goto out_ret;
    }
    retval = count_strings_kernel(argv);
    if (WARN_ON_ONCE(retval == 0))
        retval = -EINVAL;
    if (retval < 0)
        goto out_free;
    bprm->argc = retval;
    retval = count_strings_kernel(envp);
    if (retval < 0)
        goto out_free;
    bprm->envc = retval;

    retval = bprm_stack_limits(bprm);
    if (retval < 0)
        goto out_free;
    retval = copy_string_kernel(bprm->shown_name, bprm);
    if (retval < 0)
        goto out_free;
    bprm->exec_pos = bprm->p;
    retval = copy_strings_kernel(bprm->envc, envp, bprm);
    if (retval < 0)
        goto out_free;
    retval = copy_strings_kernel(bprm->argc, argv, bprm);
    if (retval < 0)
        goto out_free;
    retval = bprm_execve(bprm, AT_FDCWD, name, 0);
out_free:
    free_bprm(bprm);
out_ret:
    putname(name);
    return retval;
}

SYSCALL_DEFINE3(execve, const char __user *, filename_user, const char __user *const __user *, argv,
                const char __user *const __user *, envp)
{
    return do_execveat_common(AT_FDCWD, getname(filename_user), argv, envp, 0);
}

// The flags are used twice: getname_uflags needs them to read the name, and do_open_execat rejects
// unknown bits with -EINVAL.
SYSCALL_DEFINE5(execveat, int, fd, const char __user *, filename_user,
                const char __user *const __user *, argv, const char __user *const __user *, envp, int,
                flags)
{
    return do_execveat_common(fd, getname_uflags(filename_user, flags), argv, envp, flags);
}
