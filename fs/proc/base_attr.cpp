// The per-process attribute files: "comm", the out-of-memory adjustments,
// "coredump_filter", "limits", "personality", "wchan", "stack",
// "schedstat" and the same-page merging counters.
#include "pid_files.h"

#include <ovrel/binfmts.h>
#include <ovrel/capability.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/gfp.h>
#include <ovrel/kallsyms.h>
#include <ovrel/kernel.h>
#include <ovrel/kstrtox.h>
#include <ovrel/mm.h>
#include <ovrel/mutex.h>
#include <ovrel/printk.h>
#include <ovrel/ptrace.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/seq_file.h>
#include <ovrel/simple_attr.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/stacktrace.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
#include <uapi/ovrel/resource.h>

// ---- "comm" ----

static ssize_t comm_write(file *file, const char __user *buf, size_t count, loff_t *offset)
{
    // The copy stops one byte short of the zero-filled buffer, so the name always ends in a zero
    // byte. A longer write is cut, but its full count is still returned, which keeps the caller
    // from sending the rest as a second name.
    char buffer[TASK_COMM_LEN] = {};
    const size_t maxlen = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, count > maxlen ? maxlen : count))
        return -EFAULT;
    task_struct *p = get_proc_task(file_inode(file));
    if (!p)
        return -ESRCH;
    // FIXME: the process-event notification of the change comes with the
    // process connector.
    if (same_thread_group(current, p))
        set_task_comm(p, buffer);
    else
        count = (size_t)-EINVAL;
    put_task_struct(p);
    // On refusal count carries -EINVAL through an unsigned type, and the cast back to ssize_t
    // restores the negative value.
    return (ssize_t)count;
}

static int comm_show(seq_file *m, void *v)
{
    // The inode is the private data comm_open gave to single_open. The task is looked up at each
    // show rather than at open, so a file held open past the end of its task gives -ESRCH.
    inode *inode = (struct inode *)m->private_data;
    task_struct *p = get_proc_task(inode);
    if (!p)
        return -ESRCH;
    char tcomm[TASK_COMM_LEN];
    __get_task_comm(tcomm, sizeof(tcomm), p);
    seq_puts(m, tcomm);
    seq_putc(m, '\n');
    put_task_struct(p);
    return 0;
}

static int comm_open(inode *inode, file *filp) { return single_open(filp, comm_show, inode); }

const file_operations proc_pid_set_comm_operations = {
    .llseek = seq_lseek,
    .write = comm_write,
    .read_iter = seq_read_iter,
    .open = comm_open,
    .release = single_release,
};

// A thread's name is its group's business: members of the group may read
// and rename it whatever the file mode says.
static int proc_tid_comm_permission(user_namespace *mnt_userns, inode *inode, int mask)
{
    task_struct *task = get_proc_task(inode);
    if (!task)
        return -ESRCH;
    // The task reference is needed only for this comparison and is dropped before either return.
    bool is_same_tgroup = same_thread_group(current, task);
    put_task_struct(task);
    if (likely(is_same_tgroup && !(mask & MAY_EXEC)))
        return 0;
    // Tasks outside the group, and requests that include MAY_EXEC, go through the ordinary mode
    // check.
    return generic_permission(&init_user_ns, inode, mask);
}

const inode_operations proc_tid_comm_inode_operations = {
    .permission = proc_tid_comm_permission,
    .setattr = proc_nochmod_setattr,
};

// ---- checks under the exec-update lock ----

// The exec-update lock for reading and attach access to task.
static int lock_trace(task_struct *task) __no_thread_safety_analysis // held on success, for unlock_trace
{
    // The lock comes before the access check so that an exec cannot change the task's credentials
    // between the check and the caller's use of its data. The wait is killable: a fatal signal
    // ends it with an error and no lock held.
    int err = down_read_killable(&task->signal->exec_update_lock);
    if (err)
        return err;
    if (!ptrace_may_access(task, PROC_ATTACH_ACCESS)) {
        // Every failure leaves the lock released, so callers call unlock_trace only after a return
        // of 0.
        up_read(&task->signal->exec_update_lock);
        return -EPERM;
    }
    return 0;
}

static void unlock_trace(task_struct *task) __no_thread_safety_analysis // taken in lock_trace
{
    up_read(&task->signal->exec_update_lock);
}

int proc_pid_personality(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task)
{
    int err = lock_trace(task);
    if (!err) {
        seq_printf(m, "%08x\n", task->personality);
        unlock_trace(task);
    }
    return err;
}

// Deeper stacks are cut to this many entries.
#define MAX_STACK_TRACE_DEPTH 64

int proc_pid_stack(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task)
{
    // kernel addresses are for the administrator of the whole system only
    if (!proc_opener_capable(m->file, CAP_SYS_ADMIN))
        return -EACCES;
    // The array is allocated before lock_trace, so running out of memory needs no unlock and the
    // lock is not held while the allocation waits.
    unsigned long *entries = (unsigned long *)kmalloc_array(MAX_STACK_TRACE_DEPTH, sizeof(*entries), GFP_KERNEL);
    if (!entries)
        return -ENOMEM;
    int err = lock_trace(task);
    if (!err) {
        // Returns how many entries were filled in; the final 0 skips none of them.
        unsigned int nr = stack_trace_save_tsk(task, entries, MAX_STACK_TRACE_DEPTH, 0);
        // The bracketed part is fixed text in place of the raw address; %pB prints the symbol and
        // the offset within it.
        for (unsigned int i = 0; i < nr; i++)
            seq_printf(m, "[<0>] %pB\n", (void *)entries[i]);
        unlock_trace(task);
    }
    kfree(entries);
    return err;
}

int proc_pid_wchan(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task)
{
    // lock_trace does not fit here: this file asks for the weaker read access, and a refusal is
    // not an error but leaves wchan at 0, which prints as "0".
    int err = down_read_killable(&task->signal->exec_update_lock);
    if (err)
        return err;
    unsigned long wchan = 0;
    if (ptrace_may_access(task, PROC_READ_ACCESS))
        wchan = get_wchan(task);
    up_read(&task->signal->exec_update_lock);
    char symname[KSYM_NAME_LEN];
    // lookup_symbol_name returns 0 when it finds a name. A refused caller, a task with no wait
    // address and an address without a symbol all end in the same "0". No newline follows in
    // either case.
    if (wchan && !lookup_symbol_name(wchan, symname)) {
        seq_puts(m, symname);
        return 0;
    }
    seq_putc(m, '0');
    return 0;
}

int proc_pid_schedstat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task)
{
    // The fields carry no labels, so their order is the format that readers depend on.
    seq_printf(m, "%llu %llu %lu\n", (unsigned long long)task->se.sum_exec_runtime,
               (unsigned long long)task->run_delay, task->pcount);
    return 0;
}

// ---- "limits" ----

struct limit_names {
    const char *name;
    // Null for a limit that has no unit.
    const char *unit;
};

// Rows are matched to limits by position alone: row i labels rlim[i], so the order must follow the
// RLIMIT_ numbers. A limit without a row here would have a null name.
static const limit_names lnames[RLIM_NLIMITS] = {
    {"Max cpu time", "seconds"},      {"Max file size", "bytes"},       {"Max data size", "bytes"},
    {"Max stack size", "bytes"},      {"Max core file size", "bytes"},  {"Max resident set", "bytes"},
    {"Max processes", "processes"},   {"Max open files", "files"},      {"Max locked memory", "bytes"},
    {"Max address space", "bytes"},   {"Max file locks", "locks"},      {"Max pending signals", "signals"},
    {"Max msgqueue size", "bytes"},   {"Max nice priority", nullptr},   {"Max realtime priority", nullptr},
    {"Max realtime timeout", "us"},
};

int proc_pid_limits(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task)
{
    struct rlimit rlim[RLIM_NLIMITS];
    unsigned long flags;
    // This fails once the task has lost its signal handling state on exit; the file then reads as
    // empty, without an error.
    if (!lock_task_sighand(task, &flags))
        return 0;
    // The values are copied under the lock, which keeps task->signal in place, and all the
    // printing works from the copy after the unlock.
    memcpy(rlim, task->signal->rlim, sizeof(rlim));
    unlock_task_sighand(task, &flags);

    // The header's column widths are 25, 20, 20 and 10, as in the row formats below; change them
    // together.
    seq_puts(m, "Limit                     Soft Limit           Hard Limit           Units     \n");
    for (unsigned int i = 0; i < RLIM_NLIMITS; i++) {
        if (rlim[i].rlim_cur == RLIM_INFINITY)
            seq_printf(m, "%-25s %-20s ", lnames[i].name, "unlimited");
        else
            seq_printf(m, "%-25s %-20lu ", lnames[i].name, (unsigned long)rlim[i].rlim_cur);
        if (rlim[i].rlim_max == RLIM_INFINITY)
            seq_printf(m, "%-20s ", "unlimited");
        else
            seq_printf(m, "%-20lu ", (unsigned long)rlim[i].rlim_max);
        if (lnames[i].unit)
            seq_printf(m, "%-10s\n", lnames[i].unit);
        else
            seq_putc(m, '\n');
    }
    return 0;
}

// ---- same-page merging counters ----

// No pages are ever merged: the counters are 0 for every address space.
int proc_pid_ksm_merging_pages(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task)
{
    // A kernel thread or an exited task has no address space, and its file reads as empty instead
    // of showing 0.
    mm_struct *mm = get_task_mm(task);
    if (mm) {
        seq_printf(m, "%lu\n", 0UL);
        mmput(mm);
    }
    return 0;
}

int proc_pid_ksm_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task)
{
    mm_struct *mm = get_task_mm(task);
    if (mm) {
        seq_printf(m, "ksm_rmap_items %lu\n", 0UL);
        mmput(mm);
    }
    return 0;
}

// ---- out-of-memory adjustments ----

#define OOM_ADJUST_MIN (-16)
#define OOM_ADJUST_MAX 15
// Lies just below OOM_ADJUST_MIN, so range checks must admit it separately. Negated, it is also
// the ratio between the scales: 17 legacy steps to 1000 score points.
#define OOM_DISABLE (-17)
#define OOM_SCORE_ADJ_MIN (-1000)
#define OOM_SCORE_ADJ_MAX 1000

static ssize_t oom_adj_read(file *file, char __user *buf, size_t count, loff_t *ppos)
{
    task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    int oom_adj;
    // The top is handled apart because the formula would turn 1000 into 17. Elsewhere it scales by
    // 17/1000 and drops the fraction: 500 gives 8 and -1000 gives -17.
    if (task->signal->oom_score_adj == OOM_SCORE_ADJ_MAX)
        oom_adj = OOM_ADJUST_MAX;
    else
        oom_adj = (task->signal->oom_score_adj * -OOM_DISABLE) / OOM_SCORE_ADJ_MAX;
    put_task_struct(task);
    // Scores from 942 to 999 scale to 16, one past the legacy maximum.
    if (oom_adj > OOM_ADJUST_MAX)
        oom_adj = OOM_ADJUST_MAX;
    char buffer[24];
    size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%d\n", oom_adj);
    return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

// Whether task shares its address space as the child of a vfork.
static bool task_in_vfork(task_struct *task)
{
    if (!task->vfork_done)
        return false;
    // real_parent can change when the parent exits, so it is read under RCU. A pending vfork_done
    // does not prove that memory is shared, hence the comparison of the two mm pointers.
    rcu_read_lock();
    task_struct *parent = rcu_dereference(task->real_parent);
    bool ret = parent && parent->mm == task->mm;
    rcu_read_unlock();
    return ret;
}

// One mutex for all tasks makes the permission check and the stores that follow a single step
// among writers.
static DEFINE_MUTEX(oom_adj_mutex);

static int __set_oom_adj(file *file, int oom_adj, bool legacy)
{
    mutex_lock(&oom_adj_mutex);
    int err = 0;
    mm_struct *mm = nullptr;
    task_struct *task = get_proc_task(file_inode(file));
    if (!task) {
        err = -ESRCH;
        goto out_unlock;
    }
    if (legacy) {
        // The legacy file needs the capability for any decrease from the current score. The newer
        // file compares with oom_score_adj_min instead: with a score of 500 and a minimum of 0, an
        // unprivileged write of 100 passes there, while a legacy write that scales to 100 or so is
        // refused.
        if (oom_adj < task->signal->oom_score_adj && !capable(CAP_SYS_RESOURCE)) {
            err = -EACCES;
            goto err_task;
        }
        // One flag for the whole system, guarded by oom_adj_mutex, so the warning appears once and
        // not once per task.
        static bool warned;
        if (!warned) {
            warned = true;
            char comm[TASK_COMM_LEN];
            pr_warn("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
                    __get_task_comm(comm, sizeof(comm), current), current->pid, task->pid, task->pid);
        }
    } else {
        if ((short)oom_adj < task->signal->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
            err = -EACCES;
            goto err_task;
        }
    }

    // Processes sharing one address space share its fate under memory
    // pressure: they get the same adjustment (a vfork child only borrows it).
    if (!task_in_vfork(task)) {
        // The task lock keeps p->mm from changing between the test and the grab. Without
        // MMF_MULTIPROCESS mm stays null and the walk over all processes is skipped.
        task_lock(task);
        task_struct *p = task;
        if (p->mm && test_bit(MMF_MULTIPROCESS, &p->mm->flags)) {
            mm = p->mm;
            // This pins only the structure, not the user memory. It keeps the address from being
            // reused for another mm while the walk compares pointers.
            mmgrab(mm);
        }
        task_unlock(task);
    }
    task->signal->oom_score_adj = (short)oom_adj;
    // A privileged write through the newer file also moves the floor, below which later
    // unprivileged writes cannot go. Legacy writes leave the floor alone.
    if (!legacy && has_capability_noaudit(current, CAP_SYS_RESOURCE))
        task->signal->oom_score_adj_min = (short)oom_adj;
    if (mm) {
        task_struct *p;
        rcu_read_lock();
        for_each_process(p) {
            // The group's threads share the signal structure that was updated above.
            if (same_thread_group(task, p))
                continue;
            // Kernel threads and the global init keep their own values even if they use this mm.
            if (p->flags & PF_KTHREAD || is_global_init(p))
                continue;
            task_lock(p);
            // The task lock holds p->mm steady for the comparison. A process with a vfork pending
            // is passed over, as its use of the mm is temporary.
            if (!p->vfork_done && p->mm == mm) {
                p->signal->oom_score_adj = (short)oom_adj;
                if (!legacy && has_capability_noaudit(current, CAP_SYS_RESOURCE))
                    p->signal->oom_score_adj_min = (short)oom_adj;
            }
            task_unlock(p);
        }
        rcu_read_unlock();
        mmdrop(mm);
    }
// Success falls through both labels with err at 0; out_unlock alone serves the case where no task
// reference was taken.
err_task:
    put_task_struct(task);
out_unlock:
    mutex_unlock(&oom_adj_mutex);
    return err;
}

// At most 12 bytes of a number with white space around it.
static int proc_read_small_int(const char __user *buf, size_t count, int *out)
{
    // Twelve bytes at most go into 24 zeroed ones, so the text is always terminated. "-1000\n" is
    // trimmed and parsed as -1000, and base 0 also accepts hexadecimal with a 0x prefix. The value
    // in out is set only when the return is 0.
    char buffer[24] = {};
    if (count > 12)
        count = 12;
    if (copy_from_user(buffer, buf, count))
        return -EFAULT;
    return kstrtoint(strim(buffer), 0, out);
}

static ssize_t oom_adj_write(file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    int oom_adj;
    int err = proc_read_small_int(buf, count, &oom_adj);
    if (err)
        return err;
    if ((oom_adj < OOM_ADJUST_MIN || oom_adj > OOM_ADJUST_MAX) && oom_adj != OOM_DISABLE)
        return -EINVAL;
    // the legacy scale's top means "always first"
    if (oom_adj == OOM_ADJUST_MAX)
        oom_adj = OOM_SCORE_ADJ_MAX;
    else
        oom_adj = (oom_adj * OOM_SCORE_ADJ_MAX) / -OOM_DISABLE;
    // The value is now on the score scale, as __set_oom_adj expects: -17 has become -1000, 8 has
    // become 470 and 15 has become 1000.
    err = __set_oom_adj(file, oom_adj, true);
    return err ? err : (ssize_t)count;
}

const file_operations proc_oom_adj_operations = {
    .llseek = generic_file_llseek,
    .read = oom_adj_read,
    .write = oom_adj_write,
};

static ssize_t oom_score_adj_read(file *file, char __user *buf, size_t count, loff_t *ppos)
{
    task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    // Copied before the reference is dropped, since task->signal may not be used afterwards.
    short oom_score_adj = task->signal->oom_score_adj;
    put_task_struct(task);
    char buffer[13];
    size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%hd\n", oom_score_adj);
    return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

static ssize_t oom_score_adj_write(file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    int oom_score_adj;
    int err = proc_read_small_int(buf, count, &oom_score_adj);
    if (err)
        return err;
    // This range also makes the casts to short in __set_oom_adj lossless.
    if (oom_score_adj < OOM_SCORE_ADJ_MIN || oom_score_adj > OOM_SCORE_ADJ_MAX)
        return -EINVAL;
    err = __set_oom_adj(file, oom_score_adj, false);
    return err ? err : (ssize_t)count;
}

const file_operations proc_oom_score_adj_operations = {
    .llseek = generic_file_llseek,
    .read = oom_score_adj_read,
    .write = oom_score_adj_write,
};

// ---- "coredump_filter" ----

static ssize_t proc_coredump_filter_read(file *file, char __user *buf, size_t count, loff_t *ppos)
{
    task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    // Stays 0 for a task without an address space, so the read reports end of file.
    ssize_t ret = 0;
    mm_struct *mm = get_task_mm(task);
    if (mm) {
        char buffer[24];
        size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%08lx\n",
                                      (mm->flags & MMF_DUMP_FILTER_MASK) >> MMF_DUMP_FILTER_SHIFT);
        // The text is already formatted, so the mm can be released before the copy to the user.
        mmput(mm);
        ret = simple_read_from_buffer(buf, count, ppos, buffer, len);
    }
    put_task_struct(task);
    return ret;
}

static ssize_t proc_coredump_filter_write(file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    char buffer[24] = {};
    size_t n = min(count, sizeof(buffer) - 1);
    if (copy_from_user(buffer, buf, n))
        return -EFAULT;
    unsigned int val;
    // Parsing comes before any lookup, so malformed input returns with no references to drop.
    int ret = kstrtouint(strim(buffer), 0, &val);
    if (ret < 0)
        return ret;
    task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    mm_struct *mm = get_task_mm(task);
    // Unlike the read, a write to a task without an address space is an error.
    if (!mm) {
        put_task_struct(task);
        return -ESRCH;
    }
    // Bit i of the value goes to flag i + MMF_DUMP_FILTER_SHIFT: writing 3 sets the first two
    // filter bits and clears the others. Higher bits of the value are ignored. The atomic bit
    // operations protect the unrelated flags in the same word, and the change affects every
    // process using this mm.
    for (unsigned int i = 0, mask = 1; i < MMF_DUMP_FILTER_BITS; i++, mask <<= 1) {
        if (val & mask)
            set_bit(i + MMF_DUMP_FILTER_SHIFT, &mm->flags);
        else
            clear_bit(i + MMF_DUMP_FILTER_SHIFT, &mm->flags);
    }
    mmput(mm);
    put_task_struct(task);
    return (ssize_t)count;
}

const file_operations proc_coredump_filter_operations = {
    .llseek = generic_file_llseek,
    .read = proc_coredump_filter_read,
    .write = proc_coredump_filter_write,
};
