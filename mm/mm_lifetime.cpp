// The life of an address space: creation, the two reference counts, the
// copy made at fork, teardown by the last user, and the area records.
#include <ovrel/mmu_notifier.h>
#include <ovrel/cred.h>
#include <ovrel/binfmts.h>
#include <ovrel/futex.h>
#include <ovrel/file.h>
#include <ovrel/pagemap.h>
#include <ovrel/completion.h>
#include <ovrel/mm.h>
#include <ovrel/rmap.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/ptrace.h>
#include <ovrel/sched/signal.h>
#include <ovrel/init.h>
#include <ovrel/kstrtox.h>
#include <ovrel/workqueue.h>
#include <ovrel/completion.h>
#include <ovrel/uaccess.h>
#include <ovrel/sched/task.h>
#include <asm/pgtable.h>
#include "vma_internal.h"

static kmem_cache *mm_cachep;
static kmem_cache *vm_area_cachep;

// Address-space flags of a process that has no parent address space: the
// core-dump filter in bits 2-10 ("coredump_filter=" replaces it).
static unsigned long default_dump_filter = MMF_DUMP_FILTER_DEFAULT;

static int __init coredump_filter_setup(char *s)
{
    unsigned long v;
    if (kstrtoul(s, 0, &v) == 0)
        default_dump_filter = v & ((1UL << MMF_DUMP_FILTER_BITS) - 1);
    return 1;
}
__setup("coredump_filter=", coredump_filter_setup);

unsigned long mm_default_flags(void) { return default_dump_filter << MMF_DUMP_FILTER_SHIFT; }

// The empty operation table: an area whose file's mmap failed gets it so
// that no hook of the file runs on it again.
const vm_operations_struct vma_dummy_vm_ops = {};

void __init mm_cache_init(void)
{
    // the CPU bitmap is part of the record (sized for every possible CPU)
    // only the saved auxiliary vector is ever copied to or from user space
    mm_cachep = kmem_cache_create_usercopy("mm_struct", sizeof(mm_struct), 64,
                                           SLAB_HWCACHE_ALIGN | SLAB_PANIC_ON_FAILURE | SLAB_MEMCG_ACCOUNT,
                                           offsetof(mm_struct, saved_auxv), sizeof(mm_struct::saved_auxv),
                                           nullptr);
}

void __init vma_cache_init(void)
{
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0,
                                       SLAB_PANIC_ON_FAILURE | SLAB_MEMCG_ACCOUNT, nullptr);
}

// ---- area records -------------------------------------------------------------------

static void vma_init(vm_area_struct *vma, mm_struct *mm)
{
    memset(vma, 0, sizeof(*vma));
    vma->vm_mm = mm;
    vma->vm_ops = &vma_dummy_vm_ops;
    INIT_LIST_HEAD(&vma->anon_vma_chain);
}

vm_area_struct *vm_area_alloc(mm_struct *mm)
{
    vm_area_struct *vma = (vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
    if (vma)
        vma_init(vma, mm);
    return vma;
}

vm_area_struct *vm_area_dup(vm_area_struct *orig)
{
    vm_area_struct *n = (vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
    if (!n)
        return nullptr;
    *n = *orig;
    INIT_LIST_HEAD(&n->anon_vma_chain);
    return n;
}

void vm_area_free(vm_area_struct *vma) { kmem_cache_free(vm_area_cachep, vma); }

// ---- creation -------------------------------------------------------------------------

static void mmdrop_async_fn(work_struct *work);

mm_struct *mm_init(mm_struct *mm, task_struct *p, user_namespace *user_ns)
{
    mt_init_flags(&mm->mm_mt, MM_MT_FLAGS);
    atomic_set(&mm->mm_users, 1);
    atomic_set(&mm->mm_count, 1);
    mm->write_protect_seq = 0;
    mmap_init_lock(mm);
    INIT_LIST_HEAD(&mm->mmlist);
    atomic_long_set(&mm->pgtables_bytes, 0);
    mm->map_count = 0;
    mm->locked_vm = 0;
    atomic64_set(&mm->pinned_vm, 0);
    for (int i = 0; i < NR_MM_COUNTERS; i++)
        atomic_long_set(&mm->rss_stat[i], 0);
    spin_lock_init(&mm->page_table_lock);
    spin_lock_init(&mm->arg_lock);
    cpumask_clear(mm_cpumask(mm));
    spin_lock_init(&mm->ioctx_lock);
    mm->ioctx_table = nullptr;
    mm->owner = p;
    mm->exe_file = nullptr;
    mm->notifier_subscriptions = nullptr;
    atomic_set(&mm->tlb_flush_pending, 0);
    mm->uprobes_state = nullptr;
    atomic_long_set(&mm->hugetlb_usage, 0);
    INIT_WORK(&mm->async_put_work, mmdrop_async_fn);

    if (current->mm) {
        mm->flags = current->mm->flags & MMF_INIT_MASK;
        mm->def_flags = current->mm->def_flags & VM_NOHUGEPAGE;
    } else {
        mm->flags = mm_default_flags();
        mm->def_flags = 0;
    }

    mm->pgd = pgd_alloc(mm);
    if (!mm->pgd) {
        kmem_cache_free(mm_cachep, mm);
        return nullptr;
    }
    atomic64_set(&mm->context.id, 0);
    refcount_set(&mm->context.pinned, 0);
    // FIXME: take a reference on user_ns once user namespaces are counted
    mm->user_ns = user_ns;
    INIT_LIST_HEAD(&mm->lru_gen_list);
    mm->lru_gen_bitmap = 0;
    return mm;
}

mm_struct *mm_alloc(void)
{
    mm_struct *mm = (mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
    if (!mm)
        return nullptr;
    memset(mm, 0, sizeof(*mm));
    // owned by the creator's user namespace: access checks on a
    // non-dumpable address space ask for capabilities there
    return mm_init(mm, current, current_user_ns());
}

// ---- references and teardown --------------------------------------------------------------

static void check_mm(mm_struct *mm)
{
    static const char *const resident_page_types[NR_MM_COUNTERS] = {
        "MM_FILEPAGES", "MM_ANONPAGES", "MM_SWAPENTS", "MM_SHMEMPAGES"};
    for (int i = 0; i < NR_MM_COUNTERS; i++) {
        long x = atomic_long_read(&mm->rss_stat[i]);
        if (x)
            pr_alert("BUG: Bad rss-counter state mm:%p type:%s val:%ld\n", mm, resident_page_types[i], x);
    }
    long bytes = atomic_long_read(&mm->pgtables_bytes);
    if (bytes)
        pr_alert("BUG: non-zero pgtables_bytes on freeing mm: %ld\n", bytes);
}

void __mmdrop(mm_struct *mm)
{
    BUG_ON(mm == &init_mm);
    WARN_ON_ONCE(mm == current->mm);
    WARN_ON_ONCE(mm == current->active_mm);
    pgd_free(mm, mm->pgd);
    mmu_notifier_subscriptions_destroy(mm);
    check_mm(mm);
    // FIXME: drop the user_ns reference once user namespaces are counted
    kmem_cache_free(mm_cachep, mm);
}

static void mmdrop_async_fn(work_struct *work)
{
    mm_struct *mm = container_of(work, mm_struct, async_put_work);
    __mmdrop(mm);
}

void mmdrop_async(mm_struct *mm)
{
    if (atomic_dec_and_test(&mm->mm_count)) {
        INIT_WORK(&mm->async_put_work, mmdrop_async_fn);
        schedule_work(&mm->async_put_work);
    }
}

// The last user went: tear down every mapping, then drop the users' record
// reference.
static void __mmput(mm_struct *mm)
{
    // FIXME: uprobes, asynchronous I/O, same-page merging and the collapse
    // daemon leave here once they exist.
    exit_mmap(mm);
    (void)set_mm_exe_file(mm, nullptr);
    if (!list_empty(&mm->mmlist)) {
        // FIXME: take mmlist_lock once swap keeps its list of address spaces
        list_del(&mm->mmlist);
    }
    mmdrop(mm);
}

void mmput(mm_struct *mm)
{
    if (atomic_dec_and_test(&mm->mm_users))
        __mmput(mm);
}

static void mmput_async_fn(work_struct *work)
{
    mm_struct *mm = container_of(work, mm_struct, async_put_work);
    __mmput(mm);
}

void mmput_async(mm_struct *mm)
{
    if (atomic_dec_and_test(&mm->mm_users)) {
        INIT_WORK(&mm->async_put_work, mmput_async_fn);
        schedule_work(&mm->async_put_work);
    }
}

mm_struct *get_task_mm(task_struct *task)
{
    // exec and exit switch mm under the task lock
    task_lock(task);
    mm_struct *mm = task->mm;
    if (mm) {
        if (task->flags & PF_KTHREAD)
            mm = nullptr;
        else
            mmget(mm);
    }
    task_unlock(task);
    return mm;
}

mm_struct *mm_access(task_struct *task, unsigned int mode)
{
    // the exec-update lock keeps exec from swapping the address space and
    // credentials between the check and the reference
    int err = down_read_killable(&task->signal->exec_update_lock);
    if (err)
        return (mm_struct *)ERR_PTR(err);
    mm_struct *mm = get_task_mm(task);
    if (mm && mm != current->mm && !ptrace_may_access(task, mode)) {
        mmput(mm);
        mm = (mm_struct *)ERR_PTR(-EACCES);
    }
    up_read(&task->signal->exec_update_lock);
    return mm;
}

// ---- the executable file ---------------------------------------------------------------
// The address space holds a reference on its executable file and keeps
// writers out of it while it is the executable.

file *get_mm_exe_file(mm_struct *mm)
{
    rcu_read_lock();
    file *f = READ_ONCE(mm->exe_file);
    if (f && !get_file_rcu(f))
        f = nullptr;
    rcu_read_unlock();
    return f;
}

file *get_task_exe_file(task_struct *task)
{
    file *exe_file = nullptr;
    task_lock(task);
    mm_struct *mm = task->mm;
    if (mm && !(task->flags & PF_KTHREAD))
        exe_file = get_mm_exe_file(mm);
    task_unlock(task);
    return exe_file;
}

int set_mm_exe_file(mm_struct *mm, file *new_exe_file)
{
    // nobody else can reach this address space: no lock needed
    file *old = READ_ONCE(mm->exe_file);
    if (new_exe_file) {
        if (deny_write_access(new_exe_file))
            return -EACCES;
        get_file(new_exe_file);
    }
    __atomic_store_n(&mm->exe_file, new_exe_file, __ATOMIC_RELEASE);
    if (old) {
        allow_write_access(old);
        fput(old);
    }
    return 0;
}

int replace_mm_exe_file(mm_struct *mm, file *new_exe_file)
{
    file *old = get_mm_exe_file(mm);
    if (old) {
        mmap_read_lock(mm);
        bool mapped = false;
        vm_area_struct *vma;
        VMA_ITERATOR(vmi, mm, 0);
        for_each_vma(vmi, vma) {
            if (vma->vm_file && vma->vm_file->f_path.mnt == old->f_path.mnt &&
                vma->vm_file->f_path.dentry == old->f_path.dentry) {
                mapped = true;
                break;
            }
        }
        mmap_read_unlock(mm);
        fput(old);
        if (mapped)
            return -EBUSY;
    }
    if (deny_write_access(new_exe_file))
        return -EACCES;
    get_file(new_exe_file);
    old = __atomic_exchange_n(&mm->exe_file, new_exe_file, __ATOMIC_ACQ_REL);
    if (old) {
        mmap_read_lock(mm);
        allow_write_access(old);
        fput(old);
        mmap_read_unlock(mm);
    }
    return 0;
}

// ---- release by a thread -----------------------------------------------------------------

void mm_release(task_struct *tsk, mm_struct *mm)
{
    // FIXME: free the thread's uprobes state once uprobes exist
    if (tsk->clear_child_tid) {
        // only when someone else can still see the word: with a single
        // user a core dump shows it unchanged
        if (atomic_read(&mm->mm_users) > 1 && (unsigned long)tsk->clear_child_tid < mm_task_size(mm)) {
            int zero = 0;
            // a failed write is ignored: the thread is going anyway
            (void)copy_to_user(tsk->clear_child_tid, &zero, sizeof(zero));
            // a joiner waits on the word: wake one (best effort, as above)
            (void)futex_wake((u32 __user *)tsk->clear_child_tid, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
        }
        tsk->clear_child_tid = nullptr;
    }
    if (tsk->vfork_done) {
        task_lock(tsk);
        completion *done = tsk->vfork_done;
        if (done) {
            tsk->vfork_done = nullptr;
            complete(done);
        }
        task_unlock(tsk);
    }
}

void exit_mm_release(task_struct *tsk, mm_struct *mm)
{
    futex_exit_release(tsk);
    mm_release(tsk, mm);
}

void exec_mm_release(task_struct *tsk, mm_struct *mm)
{
    futex_exec_release(tsk);
    mm_release(tsk, mm);
}

// ---- duplication at fork ---------------------------------------------------------------------

int dup_mmap(mm_struct *mm, mm_struct *oldmm)
{
    // FIXME: uprobes are told about the duplication once they exist
    if (mmap_write_lock_killable(oldmm))
        return -EINTR;
    mmap_write_lock_nested(mm, 1);

    // the copy holds its own reference and write denial on the executable
    // (writers are already kept out by the parent's)
    mm->exe_file = get_mm_exe_file(oldmm);
    if (mm->exe_file && deny_write_access(mm->exe_file))
        pr_warn_once("dup_mmap: the executable is open for writing\n");

    mm->total_vm = oldmm->total_vm;
    mm->data_vm = oldmm->data_vm;
    mm->exec_vm = oldmm->exec_vm;
    mm->stack_vm = oldmm->stack_vm;
    // FIXME: same-page merging (bit 16) and the collapse daemon (bit 17)
    // registration once they exist

    int retval = 0;
    MA_STATE(mas, &mm->mm_mt, 0, 0);
    vm_area_struct *mpnt;
    VMA_ITERATOR(old_vmi, oldmm, 0);
    // Nodes are allocated as the copies are stored (a store failure ends the
    // copy with -ENOMEM): a bulk reservation sized from map_count alone ran
    // short for real process layouts.

    for_each_vma(old_vmi, mpnt) {
        unsigned long charge = 0;
        vm_area_struct *tmp;
        if (mpnt->vm_flags & VM_DONTCOPY) {
            vm_stat_account(mm, mpnt->vm_flags, -(long)vma_pages(mpnt));
            continue;
        }
        if (vma_fatal_signal_pending()) {
            retval = -EINTR;
            goto loop_out;
        }
        if (mpnt->vm_flags & VM_ACCOUNT) {
            unsigned long len = vma_pages(mpnt);
            if (security_vm_enough_memory_mm(oldmm, (long)len))
                goto fail_nomem;
            charge = len;
        }
        tmp = vm_area_dup(mpnt);
        if (!tmp)
            goto fail_nomem_charge;
        // FIXME: duplicate the NUMA policy and the userfaultfd context once
        // they exist; the copy keeps neither.
        tmp->vm_policy = nullptr;
        tmp->vm_userfaultfd_ctx = nullptr;
        tmp->vm_mm = mm;
        if (tmp->vm_flags & VM_WIPEONFORK) {
            // the child starts with empty anonymous memory here
            tmp->anon_vma = nullptr;
        } else if (anon_vma_fork(tmp, mpnt)) {
            vm_area_free(tmp);
            goto fail_nomem_charge;
        }
        tmp->vm_flags &= ~VM_LOCKED_MASK;
        if (tmp->vm_file) {
            // the child's area sits next to the parent's in the file's tree
            address_space *mapping = tmp->vm_file->f_mapping;
            get_file(tmp->vm_file);
            i_mmap_lock_write(mapping);
            if ((tmp->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE))
                atomic_inc(&mapping->writable_map_count);
            vma_interval_tree_insert_after(tmp, mpnt, &mapping->i_mmap);
            i_mmap_unlock_write(mapping);
        }
        mas.index = tmp->vm_start;
        mas.last = tmp->vm_end - 1;
        if (mas_store_gfp(&mas, tmp, GFP_KERNEL)) {
            unlink_anon_vmas(tmp);
            vm_area_free(tmp);
            goto fail_nomem_charge;
        }
        mm->map_count++;
        if (!(tmp->vm_flags & VM_WIPEONFORK))
            retval = copy_page_range(tmp, mpnt);
        if (tmp->vm_ops && tmp->vm_ops->open)
            tmp->vm_ops->open(tmp);
        if (retval)
            goto loop_out;
        continue;
    fail_nomem_charge:
        vm_unacct_memory((long)charge);
    fail_nomem:
        retval = -ENOMEM;
        goto loop_out;
    }
loop_out:
    mas_destroy(&mas);
    mmap_write_unlock(mm);
    flush_tlb_mm(oldmm);
    mmap_write_unlock(oldmm);
    return retval;
}

mm_struct *dup_mm(task_struct *tsk, mm_struct *oldmm)
{
    mm_struct *mm = (mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
    if (!mm)
        return nullptr;
    memcpy(mm, oldmm, sizeof(*mm));
    if (!mm_init(mm, tsk, oldmm->user_ns))
        return nullptr;
    int err = dup_mmap(mm, oldmm);
    if (err)
        goto free_pt;
    {
        long rss = 0;
        static const int kinds[] = {MM_FILEPAGES, MM_ANONPAGES, MM_SHMEMPAGES};
        for (int i : kinds) {
            long v = get_mm_counter(mm, i);
            rss += v > 0 ? v : 0;
        }
        mm->hiwater_rss = (unsigned long)rss;
        mm->hiwater_vm = mm->total_vm;
    }
    // FIXME: pin binfmt's module once modules and program formats exist
    return mm;
free_pt:
    mm->binfmt = nullptr;
    mm->owner = nullptr;
    mmput(mm);
    return nullptr;
}
