// The process status files: "stat", one line of numbers in a fixed order.
#include "pid_files.h"

#include <ovrel/binfmts.h>
#include <ovrel/jiffies.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/pid.h>
#include <ovrel/sched.h>
#include <ovrel/sched/cputime.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/seq_file.h>
#include <uapi/ovrel/resource.h>
#include <ovrel/cpumask.h>
#include <ovrel/cred.h>
#include <ovrel/fdtable.h>
#include <ovrel/fs_struct.h>
#include <ovrel/rcupdate.h>
#include <ovrel/string.h>
#include <ovrel/string_helpers.h>
#include <ovrel/uidgid.h>
#include <ovrel/ptrace.h>
#include <ovrel/signal.h>
#include <ovrel/stat.h>
#include <ovrel/tty.h>
#include <ovrel/user_namespace.h>
#include <uapi/ovrel/signal.h>

// Reportable state texts, indexed by task_state_index.
static const char *const task_state_array[] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)",
    "X (dead)",    "Z (zombie)",   "P (parked)",     "I (idle)",
};

// Keeps the seven low state bits, so fls() of the masked word yields 0 to 7 and index 8 stays free
// for the idle case.
#define TASK_REPORT_BITS 0x7f

// Turns the scheduler state and exit_state, merged into one word, into an index of
// task_state_array. Bit n selects entry n + 1 and an empty word entry 0: 0x02 gives fls 2, "D
// (disk sleep)", and 0x20 gives fls 6, "Z (zombie)". With several bits set the highest wins, so
// the order of the table must follow the order of the bits.
static unsigned int task_state_index(task_struct *tsk)
{
    // One read for the whole function: the task can change state meanwhile, and the tests below
    // must judge the same value.
    unsigned int tsk_state = READ_ONCE(tsk->__state);
    unsigned int state = (tsk_state | (unsigned int)tsk->exit_state) & TASK_REPORT_BITS;
    // Both bits must be set. This has to come before the fls() step, which would see the
    // uninterruptible bit and report an idle kernel thread as disk sleep.
    if ((tsk_state & (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)) == (TASK_UNINTERRUPTIBLE | TASK_NOLOAD))
        return 8;
    // These bits lie above TASK_REPORT_BITS, so the mask has already dropped them from state;
    // without this test a task with no other bit set would be shown as running.
    if (tsk_state & (0x1000 | 0x8000)) // waiting on a real-time lock, or frozen
        return 2;
    return state ? (unsigned int)fls(state) : 0;
}

// The text begins with the state letter. do_task_stat prints that first character alone,
// proc_pid_status the whole text.
const char *get_task_state(task_struct *tsk) { return task_state_array[task_state_index(tsk)]; }

static unsigned long clamp_counter(long v) { return v < 0 ? 0 : (unsigned long)v; }

// The ignored and caught signals of the task's action table.
static void collect_sigign_sigcatch(task_struct *p, sigset_t *sigign, sigset_t *sigcatch)
{
    // The caller must hold the sighand lock and pass in empty sets, as bits are added and not
    // cleared. The table starts at signal 1, so k and i advance together, with signal i at
    // action[i - 1].
    const k_sigaction *k = p->sighand->action;
    for (int i = 1; i <= _NSIG; ++i, ++k) {
        // A signal left at SIG_DFL goes into neither set.
        if (k->sa_handler == SIG_IGN)
            sigaddset(sigign, i);
        else if (k->sa_handler != SIG_DFL)
            sigaddset(sigcatch, i);
    }
}

// FIXME: the saved user stack pointer and program counter of an exiting
// task, the group-wide user and system times and the block-I/O delay come
// with the register-dump, thread-group time and delay-accounting
// interfaces; they print as 0 or as the thread's own.
static int do_task_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task, int whole)
{
    // Held until the line is complete, so an exec cannot replace the address space between the
    // permission check and the printing of the addresses it guards. A fatal signal during the wait
    // returns the error with nothing printed.
    int err = down_read_killable(&task->signal->exec_update_lock);
    if (err)
        return err;
    // address and exit-code fields are for readers who could trace the task
    bool permitted = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS | PTRACE_MODE_NOAUDIT);

    char tcomm[TASK_COMM_LEN];
    unsigned long vsize = 0;
    // Null for a kernel thread or a task that has given up its address space. The reference is
    // kept to the end because the mm fields are read while printing.
    mm_struct *mm = get_task_mm(task);
    if (mm)
        vsize = mm->total_vm << PAGE_SHIFT;

    // These initial values are what gets printed when the sighand lock cannot be taken: -1 for the
    // terminal's group, the process group and the session, 0 for the others.
    int tty_pgrp = -1, tty_nr = 0, num_threads = 0;
    pid_t ppid = 0, pgid = -1, sid = -1;
    sigset_t sigign = {}, sigcatch = {};
    unsigned long rsslim = 0;
    unsigned long cmin_flt = 0, cmaj_flt = 0, min_flt = task->min_flt, maj_flt = task->maj_flt;
    u64 cutime = 0, cstime = 0;
    int exit_code = task->exit_code;
    unsigned long flags;
    // Fails once the task has lost its signal handlers on exit. Under the lock the terminal,
    // limits, thread list and counters are copied to locals, so the printing can run after the
    // unlock.
    if (lock_task_sighand(task, &flags)) {
        signal_struct *sig = task->signal;
        if (sig->tty) {
            // The group comes with its own reference, which is dropped as soon as its number has
            // been taken.
            struct pid *pgrp = tty_get_pgrp(sig->tty);
            tty_pgrp = pid_nr_ns(pgrp, ns);
            put_pid(pgrp);
            tty_nr = (int)new_encode_dev(tty_devnum(sig->tty));
        }
        num_threads = get_nr_threads(task);
        collect_sigign_sigcatch(task, &sigign, &sigcatch);
        cmin_flt = sig->cmin_flt;
        cmaj_flt = sig->cmaj_flt;
        cutime = sig->cutime;
        cstime = sig->cstime;
        rsslim = sig->rlim[RLIMIT_RSS].rlim_cur;
        // For the process-wide file the thread's own fault counts are replaced by group sums. The
        // exit code changes to the group's when the group is exiting or stopped; otherwise the
        // thread's own code stays.
        if (whole) {
            if (sig->flags & (SIGNAL_GROUP_EXIT | SIGNAL_STOP_STOPPED))
                exit_code = sig->group_exit_code;
            // the group's faults: those of exited threads plus the live ones
            min_flt = sig->min_flt;
            maj_flt = sig->maj_flt;
            task_struct *t;
            __for_each_thread(sig, t) {
                min_flt += t->min_flt;
                maj_flt += t->maj_flt;
            }
        }
        sid = task_session_nr_ns(task, ns);
        ppid = task_tgid_nr_ns(task->real_parent, ns);
        pgid = task_pgrp_nr_ns(task, ns);
        unlock_task_sighand(task, &flags);
    }

    unsigned long wchan = 0;
    // A 0 or 1 flag, not an address: 1 means the task is not running. For a group of two or more
    // threads one thread's state would not describe the process, so the field stays 0.
    if (permitted && (!whole || num_threads < 2))
        wchan = !task_is_running(task);

    u64 utime, stime;
    task_cputime_adjusted(task, &utime, &stime);
    // Shifts the kernel's priority scale to the one users see: prio 120 prints as 20, and
    // static_prio 125 as nice 5.
    int priority = task->prio - 100;
    int nice = task->static_prio - 120;
    u64 start_time = nsec_to_clock_t(task->start_boottime);

    __get_task_comm(tcomm, sizeof(tcomm), task);
    // Readers find the fields by position, so from here on the order is fixed, and a value that is
    // unavailable must still print a placeholder. The first field has no leading space.
    seq_put_decimal_ull(m, "", (unsigned long long)pid_nr_ns(pid, ns));
    // The name may itself contain spaces and parentheses, so a reader should look for the last
    // closing parenthesis before splitting the rest.
    seq_printf(m, " (%.64s) %c", tcomm, *get_task_state(task));
    seq_put_decimal_ll(m, " ", ppid);
    seq_put_decimal_ll(m, " ", pgid);
    seq_put_decimal_ll(m, " ", sid);
    seq_put_decimal_ll(m, " ", tty_nr);
    seq_put_decimal_ll(m, " ", tty_pgrp);
    seq_put_decimal_ull(m, " ", task->flags);
    seq_put_decimal_ull(m, " ", min_flt);
    seq_put_decimal_ull(m, " ", cmin_flt);
    seq_put_decimal_ull(m, " ", maj_flt);
    seq_put_decimal_ull(m, " ", cmaj_flt);
    seq_put_decimal_ull(m, " ", nsec_to_clock_t(utime));
    seq_put_decimal_ull(m, " ", nsec_to_clock_t(stime));
    seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_t(cutime));
    seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_t(cstime));
    seq_put_decimal_ll(m, " ", priority);
    seq_put_decimal_ll(m, " ", nice);
    seq_put_decimal_ll(m, " ", num_threads);
    // A constant that holds the place between the thread count and the start time.
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", start_time);
    seq_put_decimal_ull(m, " ", vsize);
    seq_put_decimal_ull(m, " ", mm ? get_mm_rss(mm) : 0);
    seq_put_decimal_ull(m, " ", rsslim);
    // Three outcomes: 0 without an address space, 1 when there is one but the reader may not see
    // it, and the real address otherwise. The stack start below prints 0 in both of the first two
    // cases.
    seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->start_code : 1) : 0);
    seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->end_code : 1) : 0);
    seq_put_decimal_ull(m, " ", (permitted && mm) ? mm->start_stack : 0);
    seq_put_decimal_ull(m, " ", 0); // stack pointer
    seq_put_decimal_ull(m, " ", 0); // program counter
    // the signal sets: obsolete fields, low 31 bits only
    seq_put_decimal_ull(m, " ", task->pending.signal.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, " ", task->blocked.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, " ", sigign.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, " ", sigcatch.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, " ", wchan);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ll(m, " ", task->exit_signal);
    seq_put_decimal_ll(m, " ", task_cpu(task));
    seq_put_decimal_ull(m, " ", task->rt_priority);
    seq_put_decimal_ull(m, " ", task->policy);
    seq_put_decimal_ull(m, " ", 0); // block I/O delay
    seq_put_decimal_ull(m, " ", 0); // guest time
    seq_put_decimal_ll(m, " ", 0);  // children's guest time
    // Both branches print seven fields, so the exit code keeps its position whatever the reader
    // may see.
    if (mm && permitted) {
        seq_put_decimal_ull(m, " ", mm->start_data);
        seq_put_decimal_ull(m, " ", mm->end_data);
        seq_put_decimal_ull(m, " ", mm->start_brk);
        seq_put_decimal_ull(m, " ", mm->arg_start);
        seq_put_decimal_ull(m, " ", mm->arg_end);
        seq_put_decimal_ull(m, " ", mm->env_start);
        seq_put_decimal_ull(m, " ", mm->env_end);
    } else {
        seq_puts(m, " 0 0 0 0 0 0 0");
    }
    if (permitted)
        seq_put_decimal_ll(m, " ", exit_code);
    else
        seq_puts(m, " 0");
    seq_putc(m, '\n');
    if (mm)
        mmput(mm);
    up_read(&task->signal->exec_update_lock);
    return 0;
}

// The process file: fault counts and exit code cover the whole thread group.
int proc_tgid_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task)
{
    return do_task_stat(m, ns, pid, task, 1);
}

// The thread file: the task's own fault counts and exit code, and the sleep flag however many
// threads the group has.
int proc_tid_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task)
{
    return do_task_stat(m, ns, pid, task, 0);
}

// ---- "status" ----

static void render_sigset_t(seq_file *m, const char *header, const sigset_t *set)
{
    seq_puts(m, header);
    // 4 signals per digit, from signal 64 down to 1
    for (int i = 64 - 4; i >= 0; i -= 4) {
        // Gathers bits i to i + 3 into one hex digit. Signal 9 is bit 8, met at i = 8 with b = 0,
        // so the third digit from the right becomes 1: 0000000000000100.
        unsigned int x = 0;
        for (int b = 0; b < 4; b++) {
            int sig = i + b; // signal sig+1 is bit sig
            if (set->sig[sig / 64] & (1UL << (sig % 64)))
                x |= 1U << b;
        }
        seq_printf(m, "%x", x);
    }
    seq_putc(m, '\n');
}

static void render_cap_t(seq_file *m, const char *header, const kernel_cap_t *a)
{
    // High word first, both padded to eight digits, so the line has 16 digits. Capability 32 is
    // bit 0 of cap[1] and shows as 0000000100000000.
    seq_printf(m, "%s%08x%08x\n", header, a->cap[1], a->cap[0]);
}

// Gathers its values in stages: the name, then fs and files under the task lock, ids under RCU,
// memory, then signals under the sighand lock. The stages are not atomic together, so a task that
// changes meanwhile can show older ids beside newer signal sets.
int proc_pid_status(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task)
{
    char tcomm[TASK_COMM_LEN];
    __get_task_comm(tcomm, sizeof(tcomm), task);
    seq_puts(m, "Name:\t");
    // A task can choose its own name; an unescaped newline in it would read as the start of
    // another field.
    seq_escape_mem(m, tcomm, strlen(tcomm), ESCAPE_SPACE | ESCAPE_SPECIAL, "\n\\");
    seq_putc(m, '\n');

    // An exiting task detaches fs and files under this lock. Without an fs the umask is -1 and its
    // line is left out; without files FDSize prints 0.
    task_lock(task);
    int umask = task->fs ? task->fs->umask : -1;
    unsigned int max_fds = task->files ? files_fdtable(task->files)->max_fds : 0;
    task_unlock(task);
    if (umask >= 0)
        seq_printf(m, "Umask:\t%#04o\n", umask);

    // The credentials may be freed after the read section ends, so the ids and groups are printed
    // inside it, and the capability sets are copied to caps for use further down.
    rcu_read_lock();
    const cred *cred = __task_cred(task);
    pid_t ppid = task_ppid_nr_ns(task, ns);
    seq_printf(m, "State:\t%s", get_task_state(task));
    pid_t tpid = 0;
    // The parent field names the tracer just while the task is traced; at other times it is the
    // ordinary parent, so TracerPid stays 0.
    if (task->ptrace) {
        task_struct *tracer = rcu_dereference(task->parent);
        if (tracer)
            tpid = task_pid_nr_ns(tracer, ns);
    }
    // The State line was left open. Strings from here to the session id begin with the newline
    // that ends the line before, which a new field must respect.
    seq_printf(m, "\nTgid:\t%d\nNgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d", task_tgid_nr_ns(task, ns), 0,
               pid_nr_ns(pid, ns), ppid, tpid);
    // Ids are translated into the reader's user namespace, not the task's.
    user_namespace *user_ns = current_user_ns();
    seq_printf(m, "\nUid:\t%d\t%d\t%d\t%d", from_kuid_munged(user_ns, cred->uid), from_kuid_munged(user_ns, cred->euid),
               from_kuid_munged(user_ns, cred->suid), from_kuid_munged(user_ns, cred->fsuid));
    seq_printf(m, "\nGid:\t%d\t%d\t%d\t%d", from_kgid_munged(user_ns, cred->gid), from_kgid_munged(user_ns, cred->egid),
               from_kgid_munged(user_ns, cred->sgid), from_kgid_munged(user_ns, cred->fsgid));
    seq_printf(m, "\nFDSize:\t%u", max_fds);
    seq_puts(m, "\nGroups:\t");
    group_info *gi = cred->group_info;
    for (int g = 0; gi && g < gi->ngroups; g++)
        seq_printf(m, "%d ", from_kgid_munged(user_ns, gi->gid[g]));
    kernel_cap_t caps[5] = {cred->cap_inheritable, cred->cap_permitted, cred->cap_effective, cred->cap_bset,
                            cred->cap_ambient};
    rcu_read_unlock();

    seq_puts(m, "\nNStgid:");
    seq_printf(m, "\t%d", task_tgid_nr_ns(task, ns));
    seq_puts(m, "\nNSpid:");
    seq_printf(m, "\t%d", pid_nr_ns(pid, ns));
    seq_puts(m, "\nNSpgid:");
    seq_printf(m, "\t%d", task_pgrp_nr_ns(task, ns));
    seq_puts(m, "\nNSsid:");
    seq_printf(m, "\t%d", task_session_nr_ns(task, ns));
    // FIXME: the numbers of nested pid namespaces come with pid namespace nesting.
    seq_putc(m, '\n');

    mm_struct *mm = get_task_mm(task);
    // Without an address space these lines are left out, not printed as zeros.
    if (mm) {
        task_mem(m, mm);
        seq_printf(m, "CoreDumping:\t%d\n", 0);
        seq_printf(m, "THP_enabled:\t%d\n", 1);
        mmput(mm);
    }
    seq_printf(m, "Threads:\t%d\n", get_nr_threads(task));
    // If the lock below fails, the sets stay empty and the lines still appear, filled with zeros.
    sigset_t pending = {}, shpending = {}, blocked = {}, ignored = {}, caught = {};
    unsigned long qsize = 0, qlim = 0;
    unsigned long flags;
    if (lock_task_sighand(task, &flags)) {
        pending = task->pending.signal;
        shpending = task->signal->shared_pending.signal;
        blocked = task->blocked;
        collect_sigign_sigcatch(task, &ignored, &caught);
        // The ucounts are reached through the credentials, which the sighand lock does not
        // protect, hence the nested read section.
        rcu_read_lock();
        ucounts *uc = __task_cred(task)->ucounts;
        qsize = uc ? (unsigned long)get_rlimit_value(uc, UCOUNT_RLIMIT_SIGPENDING) : 0;
        rcu_read_unlock();
        qlim = task->signal->rlim[RLIMIT_SIGPENDING].rlim_cur;
        unlock_task_sighand(task, &flags);
    }
    seq_printf(m, "SigQ:\t%lu/%lu\n", qsize, qlim);
    render_sigset_t(m, "SigPnd:\t", &pending);
    render_sigset_t(m, "ShdPnd:\t", &shpending);
    render_sigset_t(m, "SigBlk:\t", &blocked);
    render_sigset_t(m, "SigIgn:\t", &ignored);
    render_sigset_t(m, "SigCgt:\t", &caught);
    // The indexes follow the initializer of caps above; reordering one means reordering the other.
    render_cap_t(m, "CapInh:\t", &caps[0]);
    render_cap_t(m, "CapPrm:\t", &caps[1]);
    render_cap_t(m, "CapEff:\t", &caps[2]);
    render_cap_t(m, "CapBnd:\t", &caps[3]);
    render_cap_t(m, "CapAmb:\t", &caps[4]);
    // FIXME: no-new-privileges, seccomp and speculation states come with
    // those subsystems' task queries.
    seq_printf(m, "NoNewPrivs:\t%d\nSeccomp:\t%d\nSeccomp_filters:\t%d", 0, 0, 0);
    seq_puts(m, "\nSpeculation_Store_Bypass:\tunknown");
    seq_puts(m, "\nSpeculationIndirectBranch:\tunknown\n");
    seq_printf(m, "Cpus_allowed:\t%*pb\n", cpumask_pr_args(&task->cpus_mask));
    seq_printf(m, "Cpus_allowed_list:\t%*pbl\n", cpumask_pr_args(&task->cpus_mask));
    seq_printf(m, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n", task->nvcsw, task->nivcsw);
    return 0;
}

// ---- "statm" ----

int proc_pid_statm(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task)
{
    mm_struct *mm = get_task_mm(task);
    if (!mm) {
        seq_puts(m, "0 0 0 0 0 0 0\n");
        return 0;
    }
    unsigned long shared, text, data, resident;
    unsigned long size = task_statm(mm, &shared, &text, &data, &resident);
    // The counts are already in locals, so the address space can be let go before printing.
    mmput(mm);
    seq_put_decimal_ull(m, "", size);
    seq_put_decimal_ull(m, " ", resident);
    seq_put_decimal_ull(m, " ", shared);
    seq_put_decimal_ull(m, " ", text);
    // This zero and the last one keep the line at seven columns, with data in the sixth.
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", data);
    seq_put_decimal_ull(m, " ", 0);
    seq_putc(m, '\n');
    return 0;
}

// ---- "children" ----

// A continued read resumes after the child shown last when it is still
// ours and listed; otherwise it counts its position from the head.
static struct pid *get_children_pid(inode *inode, struct pid *pid_prev, loff_t pos)
    __requires_shared(task_list_lock)
{
    task_struct *start = pid_task(proc_pid(inode), PIDTYPE_PID);
    if (!start)
        return nullptr;
    if (pid_prev) {
        task_struct *task = pid_task(pid_prev, PIDTYPE_PID);
        // The lock was dropped since the last child was shown: it may have been reaped, given a
        // new parent or unlinked. In those cases its list link is no guide and the count below
        // takes over.
        if (task && task->real_parent == start && !list_empty(&task->sibling)) {
            if (list_is_last(&task->sibling, &start->children))
                return nullptr;
            // Treating the child's own link as a list head makes its first entry the next sibling.
            task = list_first_entry(&task->sibling, task_struct, sibling);
            return get_pid(task_pid(task));
        }
    }
    task_struct *task;
    // Counts pos down to 0, so pos 2 returns the third child; past the end the result is null.
    list_for_each_entry(task, &start->children, sibling) {
        if (pos-- == 0)
            return get_pid(task_pid(task));
    }
    return nullptr;
}

static void *children_seq_start(seq_file *seq, loff_t *pos) __no_thread_safety_analysis // lock dropped at once
{
    inode *inode = (struct inode *)((void **)seq->private_data)[0];
    read_lock(&task_list_lock);
    // Starts by position, with no previous child to go by. The pid comes with a reference because
    // the lock is released before it is shown.
    struct pid *pid = get_children_pid(inode, nullptr, *pos);
    read_unlock(&task_list_lock);
    return pid;
}

static void *children_seq_next(seq_file *seq, void *v, loff_t *pos) __no_thread_safety_analysis // as above
{
    inode *inode = (struct inode *)((void **)seq->private_data)[0];
    read_lock(&task_list_lock);
    // The position is advanced further down, so the fallback count needs *pos + 1 here. The old
    // pid serves as the anchor and is put after the search.
    struct pid *pid = get_children_pid(inode, (struct pid *)v, *pos + 1);
    read_unlock(&task_list_lock);
    put_pid((struct pid *)v);
    ++*pos;
    return pid;
}

// Drops the reference on the child at which the walk stopped.
static void children_seq_stop(seq_file *seq, void *v) { put_pid((struct pid *)v); }

static int children_seq_show(seq_file *seq, void *v)
{
    inode *inode = (struct inode *)((void **)seq->private_data)[0];
    pid_namespace *ns = proc_sb_info(inode->i_sb)->pid_ns;
    // Numbered as seen from the mount's pid namespace, not the reader's.
    seq_printf(seq, "%d ", pid_nr_ns((struct pid *)v, ns));
    return 0;
}

static const seq_operations children_seq_ops = {
    .start = children_seq_start,
    .stop = children_seq_stop,
    .next = children_seq_next,
    .show = children_seq_show,
};

static int children_seq_open(inode *inode, file *file)
{
    // Allocates a one-pointer slot for the inode, which the iterator callbacks read back and
    // seq_release_private frees.
    void **priv = (void **)__seq_open_private(file, &children_seq_ops, sizeof(void *));
    if (!priv)
        return -ENOMEM;
    priv[0] = inode;
    return 0;
}

const file_operations proc_tid_children_operations = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = children_seq_open,
    .release = seq_release_private,
};
