// The process part of the proc root: "self", "thread-self" and one entry per
// thread group in the listing.
#include "internal.h"

#include <ovrel/dcache.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/kernel.h>
#include <ovrel/pid.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/stat.h>
#include <ovrel/sprintf.h>

#define FIRST_PROCESS_ENTRY 256
#define TGID_OFFSET (FIRST_PROCESS_ENTRY + 2)
#define PID_MAX_LIMIT 4194304

// FIXME: the per-process directories themselves are not built yet; a process
// number is listed but not found.
dentry *proc_pid_lookup(dentry *dentry, unsigned int flags)
{
    return (struct dentry *)ERR_PTR(-ENOENT);
}

void proc_pid_evict_inode(proc_inode *ei) { put_pid(ei->pid); }

void set_proc_pid_nlink(void) {}

void proc_flush_pid(pid *pid) {}

// The next thread group numbered at least tgid in ns, or 0.
static int next_tgid(pid_namespace *ns, int tgid)
{
    int found = 0;
    rcu_read_lock();
    for (;;) {
        pid *pid = find_ge_pid(tgid, ns);
        if (!pid)
            break;
        task_struct *task = pid_task(pid, PIDTYPE_TGID);
        if (task) {
            found = pid_nr_ns(pid, ns);
            break;
        }
        tgid = pid_nr_ns(pid, ns) + 1;
    }
    rcu_read_unlock();
    return found;
}

int proc_pid_readdir(file *file, dir_context *ctx)
{
    proc_mount_info *fs_info = proc_sb_info(file_inode(file)->i_sb);
    pid_namespace *ns = fs_info->pid_ns;
    loff_t pos = ctx->pos;

    if (pos >= PID_MAX_LIMIT + TGID_OFFSET)
        return 0;
    if (pos == TGID_OFFSET - 2) {
        if (!dir_emit(ctx, "self", 4, self_inum, DT_LNK))
            return 0;
        ctx->pos = pos = pos + 1;
    }
    if (pos == TGID_OFFSET - 1) {
        if (!dir_emit(ctx, "thread-self", 11, thread_self_inum, DT_LNK))
            return 0;
        ctx->pos = pos = pos + 1;
    }
    int tgid = (int)(pos - TGID_OFFSET);
    while ((tgid = next_tgid(ns, tgid)) > 0) {
        char name[11];
        int len = snprintf(name, sizeof(name), "%u", (unsigned int)tgid);
        ctx->pos = tgid + TGID_OFFSET;
        // FIXME: the inode number comes with the per-process directories
        if (!dir_emit(ctx, name, len, 1, DT_DIR))
            return 0;
        tgid++;
    }
    ctx->pos = PID_MAX_LIMIT + TGID_OFFSET;
    return 0;
}
