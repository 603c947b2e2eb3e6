// The point of no return of an exec and the set-up of the new image: the
// set-id credentials, becoming the only thread, the switch to the new
// address space, private signal handlers and descriptor table, the command
// name and dumpability, and the final placement of the argument stack.
#include <ovrel/binfmts.h>
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/fdtable.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/module.h>
#include <ovrel/mount.h>
#include <ovrel/personality.h>
#include <ovrel/pid.h>
#include <ovrel/printk.h>
#include <ovrel/rwsem.h>
#include <ovrel/sched.h>
#include <ovrel/posix-timers.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/security.h>
#include <ovrel/signal.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/tlb.h>
#include <ovrel/user_namespace.h>
#include <asm/fpsimd.h>
#include <asm/mmu_context.h>
#include <asm/processor.h>
#include <asm/sysreg.h>
#include "../mm/vma_internal.h"
#include "exec_internal.h"
#include <ovrel/init.h>
#include <ovrel/sysctl.h>
#include <ovrel/coredump.h>

int suid_dumpable = 0;

// ---- sysctl: fs.suid_dumpable ----
// A write that makes the core pattern unsafe warns (see the core-dump code).
static ctl_table fs_exec_sysctls[] = {
    {.procname = "suid_dumpable", .data = &suid_dumpable, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax_coredump, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO},
    {},
};

static int __init init_fs_exec_sysctls(void)
{
    register_sysctl_init("fs", fs_exec_sysctls);
    return 0;
}
fs_initcall(init_fs_exec_sysctls);
// ---- end sysctl ----

// ---- dumpability --------------------------------------------------------------------------

void set_dumpable(mm_struct *mm, int value)
{
    if (WARN_ON((unsigned int)value > SUID_DUMP_ROOT))
        return;
    unsigned long old = __atomic_load_n(&mm->flags, __ATOMIC_RELAXED);
    unsigned long want;
    do {
        want = (old & ~MMF_DUMPABLE_MASK) | (unsigned long)value;
    } while (!__atomic_compare_exchange_n(&mm->flags, &old, want, false, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
}

int get_dumpable(mm_struct *mm) { return (int)(__atomic_load_n(&mm->flags, __ATOMIC_RELAXED) & MMF_DUMPABLE_MASK); }

void would_dump(linux_binprm *bprm, file *f)
{
    inode *ino = file_inode(f);
    user_namespace *mnt_userns = mnt_user_ns(f->f_path.mnt);
    if (inode_permission(mnt_userns, ino, MAY_READ) < 0) {
        bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
        // the new image's user namespace must be privileged over the file
        user_namespace *old = bprm->mm->user_ns, *user_ns = old;
        while (user_ns != &init_user_ns && !privileged_wrt_inode_uidgid(user_ns, mnt_userns, ino))
            user_ns = user_ns->parent;
        if (old != user_ns) {
            bprm->mm->user_ns = get_user_ns(user_ns);
            put_user_ns(old);
        }
    }
}

void set_binfmt(linux_binfmt *new_fmt)
{
    mm_struct *mm = current->mm;
    if (mm->binfmt)
        module_put(mm->binfmt->module);
    mm->binfmt = new_fmt;
    if (new_fmt)
        (void)try_module_get(new_fmt->module); // built-in handlers have no module to pin
}

// ---- set-id credentials -------------------------------------------------------------------

static void bprm_fill_uid(linux_binprm *bprm, file *f)
{
    inode *ino = file_inode(f);
    user_namespace *mnt_userns = mnt_user_ns(f->f_path.mnt);

    if ((f->f_path.mnt->mnt_flags & MNT_NOSUID) || test_bit(PFA_NO_NEW_PRIVS, &current->atomic_flags))
        return;
    umode_t mode = READ_ONCE(ino->i_mode);
    if (!(mode & (S_ISUID | S_ISGID)))
        return;

    inode_lock(ino);
    mode = ino->i_mode;
    kuid_t uid = i_uid_into_mnt(mnt_userns, ino);
    kgid_t gid = i_gid_into_mnt(mnt_userns, ino);
    int err = inode_permission(mnt_userns, ino, MAY_EXEC);
    inode_unlock(ino);
    if (err)
        return;
    if (!kuid_has_mapping(bprm->cred->user_ns, uid) || !kgid_has_mapping(bprm->cred->user_ns, gid))
        return;
    if (mode & S_ISUID) {
        bprm->personality_clear |= PER_CLEAR_ON_SETID;
        bprm->cred->euid = uid;
    }
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
        bprm->personality_clear |= PER_CLEAR_ON_SETID;
        bprm->cred->egid = gid;
    }
}

// ---- becoming the only thread -------------------------------------------------------------

// Puts `repl` where `old` is in its list; readers walking under RCU see
// either. `old` is left pointing at itself.
static void exec_list_replace(list_head *old, list_head *repl, bool rcu)
{
    repl->next = old->next;
    repl->prev = old->prev;
    repl->next->prev = repl;
    if (rcu)
        __atomic_store_n(&repl->prev->next, repl, __ATOMIC_RELEASE);
    else
        repl->prev->next = repl;
    if (!rcu)
        INIT_LIST_HEAD(old);
}

static int de_thread(task_struct *tsk)
{
    signal_struct *sig = tsk->signal;
    sighand_struct *sighand = tsk->sighand;
    spinlock_t *lock = &sighand->siglock;

    if (thread_group_empty(tsk))
        goto no_thread_group;

    spin_lock_irq(lock);
    if (signal_group_exit(sig)) {
        // another thread is exiting the group or executing: let it win
        spin_unlock_irq(lock);
        return -EAGAIN;
    }
    sig->group_exec_task = tsk;
    sig->notify_count = zap_other_threads(tsk);
    if (!thread_group_leader(tsk))
        sig->notify_count--;
    while (sig->notify_count) {
        __set_current_state(TASK_KILLABLE);
        spin_unlock_irq(lock);
        schedule();
        if (__fatal_signal_pending(tsk))
            goto killed;
        spin_lock_irq(lock);
    }
    spin_unlock_irq(lock);

    // A non-leader takes over the leader's identity once it is a zombie.
    if (!thread_group_leader(tsk)) {
        task_struct *leader = tsk->group_leader;
        for (;;) {
            write_lock_irq(&task_list_lock);
            // the leader's exit wakes the exec task when the count is negative
            sig->notify_count = -1;
            if (leader->exit_state)
                break;
            __set_current_state(TASK_KILLABLE);
            write_unlock_irq(&task_list_lock);
            schedule();
            if (__fatal_signal_pending(tsk))
                goto killed;
        }
        tsk->start_time = leader->start_time;
        tsk->start_boottime = leader->start_boottime;

        exchange_tids(tsk, leader);
        transfer_pid(leader, tsk, PIDTYPE_TGID);
        transfer_pid(leader, tsk, PIDTYPE_PGID);
        transfer_pid(leader, tsk, PIDTYPE_SID);
        exec_list_replace(&leader->tasks, &tsk->tasks, true);
        exec_list_replace(&leader->sibling, &tsk->sibling, false);
        tsk->group_leader = tsk;
        leader->group_leader = tsk;
        tsk->exit_signal = SIGCHLD;
        leader->exit_signal = -1;
        BUG_ON(leader->exit_state != EXIT_ZOMBIE);
        leader->exit_state = EXIT_DEAD;
        // FIXME: wake the old leader's tracer's waiters once ptrace exists
        write_unlock_irq(&task_list_lock);
        release_task(leader);
    }
    sig->group_exec_task = nullptr;
    sig->notify_count = 0;

no_thread_group:
    tsk->exit_signal = SIGCHLD;
    return 0;

killed:
    read_lock(&task_list_lock);
    sig->group_exec_task = nullptr;
    sig->notify_count = 0;
    read_unlock(&task_list_lock);
    return -EAGAIN;
}

// Gives the task a signal-handler table of its own.
static int unshare_sighand(task_struct *me)
{
    sighand_struct *oldsighand = me->sighand;
    if (refcount_read(&oldsighand->count) == 1)
        return 0;
    sighand_struct *newsighand = (sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
    if (!newsighand)
        return -ENOMEM;
    sighand_struct_init(newsighand);
    refcount_set(&newsighand->count, 1);

    write_lock_irq(&task_list_lock);
    spin_lock(&oldsighand->siglock);
    memcpy(newsighand->action, oldsighand->action, sizeof(newsighand->action));
    rcu_assign_pointer(me->sighand, newsighand);
    spin_unlock(&oldsighand->siglock);
    write_unlock_irq(&task_list_lock);
    __cleanup_sighand(oldsighand);
    return 0;
}

// Gives the task a descriptor table of its own.
static int unshare_files(void)
{
    task_struct *task = current;
    files_struct *old = task->files;
    if (!old || atomic_read(&old->count) == 1)
        return 0;
    files_struct *copy = dup_fd(old, ~0U, 0);
    if (IS_ERR(copy))
        return (int)PTR_ERR(copy);
    task_lock(task);
    task->files = copy;
    task_unlock(task);
    put_files_struct(old);
    return 0;
}

// ---- the address-space switch -------------------------------------------------------------

static int exec_mmap(mm_struct *mm)
    __no_thread_safety_analysis // exec_update_lock stays held until setup_new_exec; old mm lock only with old mm
{
    task_struct *tsk = current;
    mm_struct *old_mm = current->mm;
    if (old_mm) {
        // the old image's robust-futex and clear-child-tid state, and a
        // vfork parent waiting for us
        exec_mm_release(tsk, old_mm);
        sync_mm_rss(old_mm);
    }

    int ret = down_write_killable(&tsk->signal->exec_update_lock);
    if (ret)
        return ret;
    if (old_mm) {
        ret = mmap_read_lock_killable(old_mm);
        if (ret) {
            up_write(&tsk->signal->exec_update_lock);
            return ret;
        }
    }

    task_lock(tsk);
    mm_struct *active_mm = tsk->active_mm;
    local_irq_disable();
    tsk->active_mm = mm;
    tsk->mm = mm;
    check_and_switch_context(mm);
    local_irq_enable();
    cpumask_set_cpu(smp_processor_id(), mm_cpumask(mm));
    task_unlock(tsk);

    if (old_mm) {
        mmap_read_unlock(old_mm);
        unsigned long rss = get_mm_rss(old_mm);
        unsigned long hiwater = old_mm->hiwater_rss > rss ? old_mm->hiwater_rss : rss;
        if (tsk->signal->maxrss < hiwater)
            tsk->signal->maxrss = hiwater;
        // FIXME: hand the owner role to another task once memory control
        // groups track owners
        mmput(old_mm);
        return 0;
    }
    mmdrop_lazy_tlb(active_mm);
    return 0;
}

// The architecture's part of a new image: no thread-local pointer, fresh
// FP/SIMD state.
static void exec_flush_thread(void)
{
    fpsimd_flush_thread();
    current->thread.tp_value = 0;
    current->thread.tp2_value = 0;
    write_sysreg(0, tpidr_el0);
    // FIXME: new pointer-authentication keys and hardware breakpoints go
    // with their subsystems
}

// The command name: the last component of the shown name.
static const char *kbasename(const char *path)
{
    const char *tail = strrchr(path, '/');
    return tail ? tail + 1 : path;
}

int begin_new_exec(linux_binprm *bprm)
    __no_thread_safety_analysis // the exec locks are released by setup_new_exec, or here on error
{
    task_struct *me = current;
    int retval;

    bprm_fill_uid(bprm, bprm->creds_from_executable ? bprm->executable : bprm->file);
    retval = security_bprm_creds_from_file(bprm, bprm->creds_from_executable ? bprm->executable : bprm->file);
    if (retval)
        return retval;

    // from here on a failure kills the process
    bprm->point_of_no_return = 1;

    retval = de_thread(me);
    if (retval)
        return retval;
    // The new image starts without the old one's thread CPU timers and
    // POSIX timers.
    spin_lock_irq(&me->sighand->siglock);
    posix_cpu_timers_exit(me);
    spin_unlock_irq(&me->sighand->siglock);
    exit_itimers(&me->signal->posix_timers);
    flush_itimer_signals();

    retval = unshare_files();
    if (retval)
        return retval;
    do_close_on_exec(me->files);

    retval = set_mm_exe_file(bprm->mm, bprm->file);
    if (retval)
        return retval;
    would_dump(bprm, bprm->file);
    if (bprm->pass_execfd)
        would_dump(bprm, bprm->executable);

    acct_arg_size(bprm, 0);
    retval = exec_mmap(bprm->mm);
    if (retval)
        return retval;
    bprm->mm = nullptr;

    retval = unshare_sighand(me);
    if (retval)
        goto out_unlock;

    me->flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC | PF_NOFREEZE | PF_NO_SETAFFINITY);
    exec_flush_thread();
    me->personality &= ~bprm->personality_clear;

    if (bprm->secure_exec) {
        me->pdeath_signal = 0;
        if (bprm->rlim_stack.rlim_cur > _STK_LIM)
            bprm->rlim_stack.rlim_cur = _STK_LIM;
    }
    me->sas_ss_sp = 0;
    me->sas_ss_size = 0;

    // judged on the credentials the program will run with: a set-id
    // program (effective id not the real one) must not leave core dumps the
    // caller can read
    if ((bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP) || !uid_eq(bprm->cred->euid, bprm->cred->uid) ||
        !gid_eq(bprm->cred->egid, bprm->cred->gid))
        set_dumpable(current->mm, suid_dumpable);
    else
        set_dumpable(current->mm, SUID_DUMP_USER);

    __set_task_comm(me, bprm->comm_from_file ? (const char *)bprm->file->f_path.dentry->d_name.name
                                             : kbasename(bprm->shown_name),
                    true);

    WRITE_ONCE(me->self_exec_id, me->self_exec_id + 1);
    flush_signal_handlers(me, 0);

    // FIXME: attach the user counts to the new credentials with the
    // resource-limit counters
    security_bprm_committing_creds(bprm);
    commit_creds(bprm->cred);
    bprm->cred = nullptr;
    security_bprm_committed_creds(bprm);

    if (bprm->pass_execfd) {
        retval = get_unused_fd_flags(0);
        if (retval < 0)
            goto out_unlock;
        fd_install((unsigned int)retval, bprm->executable);
        bprm->executable = nullptr;
        bprm->execfd = retval;
    }
    return 0;

out_unlock:
    up_write(&me->signal->exec_update_lock);
    if (!bprm->cred)
        mutex_unlock(&me->signal->cred_guard_mutex);
    return retval;
}

void setup_new_exec(linux_binprm *bprm)
    __no_thread_safety_analysis // releases the locks begin_new_exec and the exec core took
{
    task_struct *me = current;
    arch_pick_mmap_layout(me->mm, &bprm->rlim_stack);
    // FIXME: the architecture's new-exec hook (tagged-address and
    // memory-tagging state) with those features
    me->mm->task_size = TASK_SIZE_64;
    up_write(&me->signal->exec_update_lock);
    mutex_unlock(&me->signal->cred_guard_mutex);
}

void finalize_exec(linux_binprm *bprm)
{
    task_lock(current->group_leader);
    current->signal->rlim[RLIMIT_STACK] = bprm->rlim_stack;
    task_unlock(current->group_leader);
}

// ---- the final stack ----------------------------------------------------------------------

// Moves the stack area down by shift bytes: the area must be alone at its
// new place; its page tables move with it.
static int shift_arg_pages(vm_area_struct *vma, unsigned long shift) __requires(vma->vm_mm->mmap_lock)
{
    mm_struct *mm = vma->vm_mm;
    unsigned long old_start = vma->vm_start, old_end = vma->vm_end;
    unsigned long length = old_end - old_start;
    unsigned long new_start = old_start - shift, new_end = old_end - shift;

    BUG_ON(new_start > new_end);
    {
        VMA_ITERATOR(vmi, mm, new_start);
        if (vma != vma_next(&vmi))
            return -EFAULT;
    }
    MA_STATE(mas, &mm->mm_mt, new_start, old_end - 1);
    if (vma_expand(&mas, vma, new_start, old_end, vma->vm_pgoff, nullptr))
        return -ENOMEM;
    if (length != move_page_tables(vma, old_start, vma, new_start, length, false))
        return -ENOMEM;

    mmu_gather tlb;
    tlb_gather_mmu(&tlb, mm);
    // the first area above the stack bounds the tables that may go
    vm_area_struct *next;
    {
        VMA_ITERATOR(vmi, mm, old_end);
        next = vma_next(&vmi);
    }
    unsigned long ceiling = next ? next->vm_start : USER_PGTABLES_CEILING;
    if (new_end > old_start) {
        // overlapping: only the part above the new end is left empty
        free_pgd_range(&tlb, new_end, old_end, new_end, ceiling);
    } else {
        free_pgd_range(&tlb, old_start, old_end, new_end, ceiling);
    }
    tlb_finish_mmu(&tlb);

    return __vma_adjust(vma, new_start, new_end, vma->vm_pgoff, nullptr, nullptr);
}

int setup_arg_pages(linux_binprm *bprm, unsigned long stack_top, int executable_stack)
    __no_thread_safety_analysis // mm and vma->vm_mm are the same address space
{
    mm_struct *mm = current->mm;
    vm_area_struct *vma = bprm->stack_area;

    stack_top = arch_align_stack(stack_top);
    stack_top = PAGE_ALIGN(stack_top);
    if (unlikely(stack_top < mmap_min_addr) ||
        unlikely(vma->vm_end - vma->vm_start >= stack_top - mmap_min_addr))
        return -ENOMEM;

    unsigned long stack_shift = vma->vm_end - stack_top;
    bprm->p -= stack_shift;
    mm->arg_start = bprm->p;
    if (bprm->loader_pos)
        bprm->loader_pos -= stack_shift;
    bprm->exec_pos -= stack_shift;

    if (mmap_write_lock_killable(mm))
        return -EINTR;

    unsigned long vm_flags = VM_STACK_FLAGS;
    if (unlikely(executable_stack == EXSTACK_ENABLE_X))
        vm_flags |= VM_EXEC;
    else if (executable_stack == EXSTACK_DISABLE_X)
        vm_flags &= ~VM_EXEC;
    else if (current->personality & READ_IMPLIES_EXEC)
        vm_flags |= VM_EXEC;
    vm_flags |= mm->def_flags;
    vm_flags |= VM_STACK_INCOMPLETE_SETUP;

    int ret = 0;
    // the area is this exec's own and holds only the argument pages, which
    // stay writable: new flags and protection apply to it whole
    vma->vm_flags = vm_flags;
    vma->vm_page_prot = vm_get_page_prot(vm_flags);
    if (vm_flags & VM_EXEC)
        pr_warn_once("process '%s' started with executable stack\n", bprm->shown_name);

    if (stack_shift) {
        ret = shift_arg_pages(vma, stack_shift);
        if (ret)
            goto out_unlock;
    }
    vma->vm_flags &= ~VM_STACK_INCOMPLETE_SETUP;

    {
        unsigned long stack_expand = 131072UL;
        unsigned long stack_size = vma->vm_end - vma->vm_start;
        unsigned long rlim_stack = bprm->rlim_stack.rlim_cur & PAGE_MASK;
        mm->start_stack = bprm->p;
        unsigned long stack_base;
        if (stack_size + stack_expand > rlim_stack)
            stack_base = vma->vm_end - rlim_stack;
        else
            stack_base = vma->vm_start - stack_expand;
        ret = expand_downwards(vma, stack_base);
        if (ret)
            ret = -EFAULT;
    }

out_unlock:
    mmap_write_unlock(mm);
    return ret;
}
