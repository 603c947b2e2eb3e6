// The text views of the lock tables: /proc/locks, every held lock of the
// system with the tree of requests waiting on it, and the lock lines of a
// descriptor's fdinfo file.
//
// Locking: a /proc/locks read chunk holds lock_table_rwsem exclusive and
// then blocked_lock from start to stop, so the per-CPU lists and waiter
// trees stand still; the fdinfo lines take only the file's ctx_lock.
#include "locks_internal.h"
#include "proc/internal.h"
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/file.h>
#include <ovrel/pid.h>
#include <ovrel/proc_fs.h>
#include <ovrel/seq_file.h>
#include <ovrel/init.h>

// The iterator of /proc/locks (the seq_file's private area).
struct locks_iterator {
    int li_cpu;    // CPU whose list is being walked
    loff_t li_pos; // 1-based position of the current held lock
};

// The pid namespace of the /proc instance being read, not of the reader.
static pid_namespace *locks_proc_pid_ns(seq_file *f)
{
    if (!f->file)
        return &init_pid_ns;
    return proc_sb_info(file_inode(f->file)->i_sb)->pid_ns;
}

void lock_get_status(seq_file *f, file_lock *fl, loff_t id, const char *pfx, int repeat)
{
    pid_t pid = locks_translate_pid(fl, locks_proc_pid_ns(f));
    unsigned int dev = 0;
    unsigned long ino = 0;
    if (fl->fl_open_file) {
        inode *inode = file_inode(fl->fl_open_file);
        dev = inode->i_sb->s_dev;
        ino = inode->i_ino;
    }
    lock_status_print(f, fl, id, pfx, repeat, pid, fl->fl_open_file != nullptr, dev, ino);
}

static int locks_show(seq_file *f, void *v)
{
    locks_iterator *iter = (locks_iterator *)f->private_data;
    file_lock *root = hlist_entry((hlist_node *)v, file_lock, fl_global_link);
    // a lock of a process this /proc cannot see goes unlisted with its waiters
    if (locks_translate_pid(root, locks_proc_pid_ns(f)) == 0)
        return 0;
    lock_get_status(f, root, iter->li_pos, "", 0);
    // depth first through the waiter tree, every node with the root's id
    file_lock *cur = root;
    int level = 0;
    for (;;) {
        if (!list_empty(&cur->fl_waiters)) {
            cur = list_first_entry(&cur->fl_waiters, file_lock, fl_waiter_link);
            level++;
        } else {
            for (;;) {
                if (cur == root)
                    return 0;
                file_lock *parent = cur->fl_blocker;
                if (cur->fl_waiter_link.next != &parent->fl_waiters) {
                    cur = list_entry(cur->fl_waiter_link.next, file_lock, fl_waiter_link);
                    break;
                }
                cur = parent;
                level--;
            }
            if (cur == root)
                return 0;
        }
        lock_get_status(f, cur, iter->li_pos, "-> ", level);
    }
}

// The record at position pos of the concatenated per-CPU lists, from the
// iterator's CPU on.
static hlist_node *locks_list_seek(locks_iterator *iter, loff_t pos)
{
    for (int cpu = iter->li_cpu; cpu < (int)nr_cpu_ids; cpu++) {
        hlist_node *node;
        for (node = locks_global_list(cpu)->hlist.first; node; node = node->next) {
            if (pos-- == 0) {
                iter->li_cpu = cpu;
                return node;
            }
        }
    }
    return nullptr;
}

static void *locks_start(seq_file *f, loff_t *pos)
    __no_thread_safety_analysis // held from start to stop across the seq_file calls
{
    locks_iterator *iter = (locks_iterator *)f->private_data;
    iter->li_pos = *pos + 1;
    iter->li_cpu = 0;
    percpu_down_write(&lock_table_rwsem);
    spin_lock(&blocked_lock);
    return locks_list_seek(iter, *pos);
}

static void *locks_next(seq_file *f, void *v, loff_t *pos)
{
    locks_iterator *iter = (locks_iterator *)f->private_data;
    ++iter->li_pos;
    ++*pos;
    hlist_node *node = ((hlist_node *)v)->next;
    if (node)
        return node;
    iter->li_cpu++;
    return locks_list_seek(iter, 0);
}

static void locks_stop(seq_file *f, void *v)
    __no_thread_safety_analysis // taken by locks_start
{
    spin_unlock(&blocked_lock);
    percpu_up_write(&lock_table_rwsem);
}

static const seq_operations locks_seq_operations = {
    .start = locks_start,
    .stop = locks_stop,
    .next = locks_next,
    .show = locks_show,
};

static void show_fd_locks_list(seq_file *f, list_head *list, int *id, file *filp, files_struct *files)
{
    file_lock *fl;
    list_for_each_entry(fl, list, fl_ctx_link) {
        if (fl->fl_open_file != filp)
            continue;
        if (fl->fl_owner != files && fl->fl_owner != filp)
            continue;
        (*id)++;
        seq_puts(f, "lock:\t");
        lock_get_status(f, fl, *id, "", 0);
    }
}

void show_fd_locks(seq_file *f, file *filp, files_struct *files)
{
    file_lock_context *ctx = locks_inode_context(file_inode(filp));
    if (!ctx)
        return;
    int id = 0;
    guard<spinlock> g(&ctx->ctx_lock);
    show_fd_locks_list(f, &ctx->ctx_flock, &id, filp, files);
    show_fd_locks_list(f, &ctx->ctx_posix, &id, filp, files);
    show_fd_locks_list(f, &ctx->ctx_lease, &id, filp, files);
}

static int proc_locks_init(void)
{
    (void)proc_create_seq_private("locks", 0, nullptr, &locks_seq_operations,
                                  sizeof(locks_iterator), nullptr); // a missing /proc/locks is not fatal
    return 0;
}
// after the /proc root exists (fs level)
device_initcall(proc_locks_init);
