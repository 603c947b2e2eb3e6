// The process status files: "stat", one line of numbers in a fixed order.
#include "internal.h"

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

// Reportable state texts, indexed by task_state_index.
static const char *const task_state_array[] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)",
    "X (dead)",    "Z (zombie)",   "P (parked)",     "I (idle)",
};

#define TASK_REPORT_BITS 0x7f

static unsigned int task_state_index(task_struct *tsk)
{
    unsigned int tsk_state = READ_ONCE(tsk->__state);
    unsigned int state = (tsk_state | (unsigned int)tsk->exit_state) & TASK_REPORT_BITS;
    if ((tsk_state & (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)) == (TASK_UNINTERRUPTIBLE | TASK_NOLOAD))
        return 8;
    if (tsk_state & (0x1000 | 0x8000)) // waiting on a real-time lock, or frozen
        return 2;
    return state ? (unsigned int)fls(state) : 0;
}

const char *get_task_state(task_struct *tsk) { return task_state_array[task_state_index(tsk)]; }

static unsigned long clamp_counter(long v) { return v < 0 ? 0 : (unsigned long)v; }

// FIXME: the exec-update lock, the tracing access check, the terminal of
// the session, signal sets, children's and group-wide fault and time sums
// come with the signal, terminal and process-tracing interfaces; those
// fields print as a task without them would.
static int do_task_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task, int whole)
{
    char tcomm[TASK_COMM_LEN];
    unsigned long vsize = 0, rss = 0, start_code = 0, end_code = 0, start_stack = 0;
    unsigned long start_data = 0, end_data = 0, start_brk = 0, arg_start = 0, arg_end = 0;
    unsigned long env_start = 0, env_end = 0;
    mm_struct *mm = get_task_mm(task);
    if (mm) {
        vsize = mm->total_vm << PAGE_SHIFT;
        rss = clamp_counter(get_mm_counter(mm, MM_ANONPAGES)) + clamp_counter(get_mm_counter(mm, MM_FILEPAGES)) +
              clamp_counter(get_mm_counter(mm, MM_SHMEMPAGES));
        start_code = mm->start_code;
        end_code = mm->end_code;
        start_stack = mm->start_stack;
        start_data = mm->start_data;
        end_data = mm->end_data;
        start_brk = mm->start_brk;
        arg_start = mm->arg_start;
        arg_end = mm->arg_end;
        env_start = mm->env_start;
        env_end = mm->env_end;
    }
    int num_threads = get_nr_threads(task);
    pid_t ppid = task_ppid_nr_ns(task, ns);
    pid_t pgid = task_pgrp_nr_ns(task, ns);
    pid_t sid = task_session_nr_ns(task, ns);
    unsigned long rsslim = task->signal ? task_rlimit(task, RLIMIT_RSS) : 0;
    u64 utime, stime;
    task_cputime_adjusted(task, &utime, &stime);
    int priority = task->prio - 100;
    int nice = task->static_prio - 120;
    u64 start_time = nsec_to_clock_t(task->start_boottime);
    int exit_code = task->exit_code;
    if (whole && task->signal && (task->signal->flags & (SIGNAL_GROUP_EXIT | SIGNAL_STOP_STOPPED)))
        exit_code = task->signal->group_exit_code;

    __get_task_comm(tcomm, sizeof(tcomm), task);
    seq_printf(m, "%d (%.64s) %c", pid_nr_ns(pid, ns), tcomm, *get_task_state(task));
    seq_printf(m, " %d %d %d %d %d", ppid, pgid, sid, 0, -1);
    seq_printf(m, " %u", task->flags);
    seq_printf(m, " %lu %lu %lu %lu", task->min_flt, 0UL, task->maj_flt, 0UL);
    seq_printf(m, " %llu %llu", (unsigned long long)nsec_to_clock_t(utime),
               (unsigned long long)nsec_to_clock_t(stime));
    seq_printf(m, " %lld %lld", 0LL, 0LL);
    seq_printf(m, " %d %d %d 0", priority, nice, num_threads);
    seq_printf(m, " %llu", (unsigned long long)start_time);
    seq_printf(m, " %lu %lu %lu", vsize, rss, rsslim);
    seq_printf(m, " %lu %lu %lu", mm ? start_code : 0, mm ? end_code : 0, mm ? start_stack : 0);
    seq_printf(m, " %lu %lu", 0UL, 0UL); // stack pointer and program counter
    // pending, blocked, ignored and caught signals (obsolete fields)
    seq_printf(m, " %lu %lu %lu %lu", 0UL, 0UL, 0UL, 0UL);
    seq_printf(m, " %d 0 0 %d %u %u %u", 0, task->exit_signal, task_cpu(task), task->rt_priority, task->policy);
    seq_printf(m, " %llu %llu %lld", 0ULL, 0ULL, 0LL); // block I/O delay, guest and children's guest time
    seq_printf(m, " %lu %lu %lu %lu %lu %lu %lu", start_data, end_data, start_brk, arg_start, arg_end, env_start,
               env_end);
    seq_printf(m, " %d\n", exit_code);
    if (mm)
        mmput(mm);
    return 0;
}

int proc_tgid_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task)
{
    return do_task_stat(m, ns, pid, task, 1);
}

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
    seq_printf(m, "%s%08x%08x\n", header, a->cap[1], a->cap[0]);
}

static void task_mem(seq_file *m, mm_struct *mm)
{
    unsigned long anon = clamp_counter(get_mm_counter(mm, MM_ANONPAGES));
    unsigned long file = clamp_counter(get_mm_counter(mm, MM_FILEPAGES));
    unsigned long shmem = clamp_counter(get_mm_counter(mm, MM_SHMEMPAGES));
    unsigned long rss = anon + file + shmem;
    unsigned long total_rss = rss;
    unsigned long text = PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK);
    auto kb = [&](const char *label, unsigned long pages) { seq_printf(m, "%s%8lu kB\n", label, pages << (PAGE_SHIFT - 10)); };
    // FIXME: peak sizes, pinned, data/stack/executable mapping sizes, page
    // tables and swap come with the address-space statistics.
    kb("VmPeak:\t", mm->total_vm);
    kb("VmSize:\t", mm->total_vm);
    kb("VmLck:\t", mm->locked_vm);
    kb("VmPin:\t", 0);
    kb("VmHWM:\t", total_rss);
    kb("VmRSS:\t", rss);
    kb("RssAnon:\t", anon);
    kb("RssFile:\t", file);
    kb("RssShmem:\t", shmem);
    kb("VmData:\t", 0);
    kb("VmStk:\t", 0);
    seq_printf(m, "VmExe:\t%8lu kB\n", text >> 10);
    kb("VmLib:\t", 0);
    kb("VmPTE:\t", 0);
    kb("VmSwap:\t", 0);
}

int proc_pid_status(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task)
{
    char tcomm[TASK_COMM_LEN];
    __get_task_comm(tcomm, sizeof(tcomm), task);
    seq_puts(m, "Name:\t");
    seq_escape_mem(m, tcomm, strlen(tcomm), ESCAPE_SPACE | ESCAPE_SPECIAL, "\n\\");
    seq_putc(m, '\n');

    task_lock(task);
    int umask = task->fs ? task->fs->umask : -1;
    unsigned int max_fds = task->files ? files_fdtable(task->files)->max_fds : 0;
    task_unlock(task);
    if (umask >= 0)
        seq_printf(m, "Umask:\t%#04o\n", umask);

    rcu_read_lock();
    const cred *cred = __task_cred(task);
    pid_t ppid = task_ppid_nr_ns(task, ns);
    seq_printf(m, "State:\t%s", get_task_state(task));
    seq_printf(m, "\nTgid:\t%d\nNgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d", task_tgid_nr_ns(task, ns), 0,
               pid_nr_ns(pid, ns), ppid, 0);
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
    if (mm) {
        task_mem(m, mm);
        seq_printf(m, "CoreDumping:\t%d\n", 0);
        seq_printf(m, "THP_enabled:\t%d\n", 1);
        mmput(mm);
    }
    seq_printf(m, "Threads:\t%d\n", get_nr_threads(task));
    // FIXME: the queued-signal count and limit, and the pending, ignored and
    // caught sets read under the signal-handler lock, come with the signal
    // accounting interface; the blocked set is the task's own.
    seq_printf(m, "SigQ:\t%u/%lu\n", 0U, 0UL);
    sigset_t empty = {};
    render_sigset_t(m, "SigPnd:\t", &empty);
    render_sigset_t(m, "ShdPnd:\t", &empty);
    render_sigset_t(m, "SigBlk:\t", &task->blocked);
    render_sigset_t(m, "SigIgn:\t", &empty);
    render_sigset_t(m, "SigCgt:\t", &empty);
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
