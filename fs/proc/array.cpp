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
