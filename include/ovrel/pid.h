#pragma once
// Process identifiers: a pid record holds one number in each pid namespace
// from the one it was allocated in up to the initial one, and the tasks that
// use it as thread, thread-group, process-group or session id.
// FIXME: pid namespaces other than the initial one are created with the
// namespace code; the allocator already works at every level.
#include <ovrel/idr.h>
#include <ovrel/list.h>
#include <ovrel/refcount.h>
#include <ovrel/rcupdate.h>
#include <ovrel/spinlock.h>
#include <ovrel/rculist.h>
#include <ovrel/wait.h>
#include <ovrel/ns_common.h>

struct task_struct;
struct kmem_cache;
struct user_namespace;

enum pid_type { PIDTYPE_PID, PIDTYPE_TGID, PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_MAX };

struct pid_namespace;
struct upid {
    int nr;
    pid_namespace *ns;
};

struct pid {
    refcount_t count;
    unsigned int level;  // depth of the namespace it was allocated in (0: initial)
    spinlock lock;
    hlist_head tasks[PIDTYPE_MAX];
    hlist_head inodes;   // proc inodes that refer to this pid
    wait_queue_head wait_pidfd; // pidfd pollers; woken when the thread group exits
    rcu_head rcu;
    upid numbers[1];     // level + 1 entries: entry i is the number at depth i
};

struct pid_namespace {
    idr idr;                     // numbers to pids, under pidmap_lock
    unsigned int pid_allocated;  // numbers in use, plus PIDNS_ADDING while open
    task_struct *child_reaper;   // the namespace's init: adopts orphans
    kmem_cache *pid_cachep;      // pid records of this depth
    unsigned int level;
    pid_namespace *parent;
    struct user_namespace *user_ns; // owner, for the set_tid capability check
    refcount_t ns_count;
    // ---- child namespaces ----
    struct ucounts *ucounts; // the namespace count charged to its creator
    int reboot;              // exit code of its init after a reboot call inside
    ns_common ns;            // operations "pid", the namespace file's inode number
    rcu_head rcu;            // delayed free
};
#define PIDNS_ADDING (1U << 31)

extern pid init_struct_pid;
extern pid_namespace init_pid_ns;
extern int pid_max;
extern int pid_max_min, pid_max_max;
#define RESERVED_PIDS 300

void pid_idr_init(void);
// Allocates a pid in ns and every parent namespace; set_tid holds requested
// numbers innermost first. An error pointer on failure.
pid *alloc_pid(pid_namespace *ns, pid_t *set_tid, size_t set_tid_size);
void free_pid(pid *pid);
void put_pid(pid *pid);
static inline pid *get_pid(pid *pid)
{
    if (pid)
        refcount_inc(&pid->count);
    return pid;
}
static inline pid_namespace *get_pid_ns(pid_namespace *ns)
{
    if (ns != &init_pid_ns)
        refcount_inc(&ns->ns_count);
    return ns;
}
void put_pid_ns(pid_namespace *ns);
// The pid's task lists change under task_list_lock (write).
void attach_pid(task_struct *task, enum pid_type type);
void detach_pid(task_struct *task, enum pid_type type);
void change_pid(task_struct *task, enum pid_type type, pid *pid);
void exchange_tids(task_struct *left, task_struct *right);
void transfer_pid(task_struct *old_task, task_struct *new_task, enum pid_type type);
void disable_pid_allocation(pid_namespace *ns);
// Lookups: the caller holds RCU.
pid *find_pid_ns(int nr, pid_namespace *ns);
pid *find_vpid(int nr);
pid *find_ge_pid(int nr, pid_namespace *ns);
pid *find_get_pid(int nr);
task_struct *pid_task(pid *pid, enum pid_type type);
// Some task uses the pid as this type.
static inline bool pid_has_task(pid *pid, enum pid_type type) { return !hlist_empty(&pid->tasks[type]); }
task_struct *get_pid_task(pid *pid, enum pid_type type);
task_struct *find_task_by_pid_ns(pid_t nr, pid_namespace *ns);
task_struct *find_task_by_vpid(pid_t nr);
task_struct *find_get_task_by_vpid(pid_t nr);
pid *get_task_pid(task_struct *task, enum pid_type type);
pid_namespace *task_active_pid_ns(task_struct *tsk);
pid_t pid_nr_ns(pid *pid, pid_namespace *ns);
pid_t pid_vnr(pid *pid);
static inline pid_t pid_nr(pid *pid) { return pid ? pid->numbers[0].nr : 0; }
pid_t __task_pid_nr_ns(task_struct *task, enum pid_type type, pid_namespace *ns);
pid_t task_pid_vnr(task_struct *tsk);
pid_t task_tgid_vnr(task_struct *tsk);
static inline pid_t task_pid_nr_ns(task_struct *tsk, pid_namespace *ns)
{
    return __task_pid_nr_ns(tsk, PIDTYPE_PID, ns);
}
static inline pid_t task_tgid_nr_ns(task_struct *tsk, pid_namespace *ns)
{
    return __task_pid_nr_ns(tsk, PIDTYPE_TGID, ns);
}
static inline pid_t task_pgrp_nr_ns(task_struct *tsk, pid_namespace *ns)
{
    return __task_pid_nr_ns(tsk, PIDTYPE_PGID, ns);
}
static inline pid_t task_session_nr_ns(task_struct *tsk, pid_namespace *ns)
{
    return __task_pid_nr_ns(tsk, PIDTYPE_SID, ns);
}
pid_t task_pgrp_vnr(task_struct *tsk);
pid_t task_session_vnr(task_struct *tsk);
// The numbers in the initial namespace.
pid_t task_pgrp_nr(task_struct *tsk);
// The parent's thread-group id seen from ns (the caller holds RCU).
pid_t task_ppid_nr_ns(task_struct *tsk, pid_namespace *ns);
// The task's pid of that type (thread pid, or the process's pids in the
// signal record), uncounted; the caller holds RCU or task_list_lock.
pid *task_pid_type(task_struct *task, enum pid_type type);
static inline pid *task_pid(task_struct *task) { return task_pid_type(task, PIDTYPE_PID); }
static inline pid *task_tgid(task_struct *task) { return task_pid_type(task, PIDTYPE_TGID); }
static inline pid *task_pgrp(task_struct *task) { return task_pid_type(task, PIDTYPE_PGID); }
static inline pid *task_session(task_struct *task) { return task_pid_type(task, PIDTYPE_SID); }
// The tasks of a pid of one type (callers hold RCU or task_list_lock).
#define do_each_pid_task(pid, type, task)                                                   \
    do {                                                                                    \
        if ((pid) != nullptr)                                                               \
            hlist_for_each_entry_rcu((task), &(pid)->tasks[type], pid_links[type]) {
#define while_each_pid_task(pid, type, task) \
    if (type == PIDTYPE_PID)                 \
        break;                               \
    }                                        \
    }                                        \
    while (0)
