#pragma once
// Process identifiers: a pid record holds the number and the tasks that use
// it. FIXME: one (the initial) pid namespace until pid namespaces exist;
// process groups and sessions come with the signal record.
#include <ovrel/list.h>
#include <ovrel/refcount.h>
#include <ovrel/rcupdate.h>
#include <ovrel/spinlock.h>

struct task_struct;

enum pid_type { PIDTYPE_PID, PIDTYPE_TGID, PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_MAX };

struct pid_namespace;
struct upid {
    int nr;
    pid_namespace *ns;
};

struct pid {
    refcount_t count;
    unsigned int level;
    spinlock lock;
    hlist_head tasks[PIDTYPE_MAX];
    rcu_head rcu;
    upid numbers[1];
};

struct pid_namespace {
    unsigned int level;
    unsigned int pid_allocated; // PIDNS_ADDING while new pids may be added
    task_struct *child_reaper;
};
#define PIDNS_ADDING (1U << 31)

extern pid init_struct_pid;
extern pid_namespace init_pid_ns;
extern int pid_max;
extern int pid_max_min, pid_max_max;
#define RESERVED_PIDS 300

void pid_idr_init(void);
pid *alloc_pid(pid_namespace *ns, pid_t *set_tid, size_t set_tid_size);
void free_pid(pid *pid);
void put_pid(pid *pid);
static inline pid *get_pid(pid *pid)
{
    if (pid)
        refcount_inc(&pid->count);
    return pid;
}
void attach_pid(task_struct *task, enum pid_type type);
void detach_pid(task_struct *task, enum pid_type type);
void disable_pid_allocation(pid_namespace *ns);
pid *find_pid_ns(int nr, pid_namespace *ns);
pid *find_vpid(int nr);
pid *find_get_pid(int nr);
task_struct *pid_task(pid *pid, enum pid_type type);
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
