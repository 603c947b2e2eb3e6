// The per-process mount tables "mounts", "mountinfo" and "mountstats": a
// reader walks its namespace's mount list with a cursor record that keeps
// its place between reads, and sees mount points relative to its root.
#include "mount.h"
#include "mount_opts.h"
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/dcache.h>
#include <ovrel/path.h>
#include <ovrel/fs_struct.h>
#include <ovrel/file.h>
#include <ovrel/seq_file.h>
#include <ovrel/string_helpers.h>
#include <ovrel/mnt_namespace.h>
#include <ovrel/nsproxy.h>
#include <ovrel/sched.h>
#include <ovrel/string.h>
#include <ovrel/poll.h>
#include <ovrel/stat.h>
#include <ovrel/sched/task.h>
#include "proc/internal.h"

// The private record of one open mount-table file.
struct proc_mounts {
    // Holds a reference from open to release, so the list and its lock outlive the reading task's
    // own namespace.
    mnt_namespace *ns;
    // The root of the task the table describes, also referenced until release. The show functions
    // print mount points relative to it.
    path root;
    // Picked at open; it is what makes the three tables differ, as they share the walk, the cursor
    // and the release.
    int (*show)(seq_file *, vfsmount *);
    mount cursor; // never a mount: MNT_CURSOR, kept in ns->list
};

static void seq_escape_text(seq_file *m, const char *s, const char *esc)
{
    // Characters listed in esc come out as octal escapes, a space as \040 for example, so that a
    // name cannot split a field or a line.
    seq_escape_mem(m, s, strlen(s), ESCAPE_OCTAL, esc);
}

// ---- the list walk ----

mount *mnt_list_next(mnt_namespace *ns, list_head *p)
{
    // ret stays null when the walk comes back to the list head, which seq_file takes as the end of
    // the table.
    mount *mnt, *ret = nullptr;

    // Holding namespace_sem for reading is not enough here: other readers hold it too and move
    // their cursors through this same list. ns_lock keeps the links steady during the walk.
    spin_lock(&ns->ns_lock);
    for (p = p->next; p != &ns->list; p = p->next) {
        mnt = list_entry(p, mount, mnt_list);
        // The list holds the cursors of all readers that stopped midway, not just this one's, and
        // none of them may reach a show function.
        if (!(mnt->mnt.mnt_flags & MNT_CURSOR)) {
            ret = mnt;
            break;
        }
    }
    spin_unlock(&ns->ns_lock);
    return ret;
}

void mnt_cursor_del(mnt_namespace *ns, mount *cursor)
{
    // The semaphore comes before the spinlock, the same order as in m_start and m_stop. A cursor
    // that was never placed in the list points to itself, so removing it does no harm.
    down_read(&namespace_sem);
    spin_lock(&ns->ns_lock);
    list_del(&cursor->mnt_list);
    spin_unlock(&ns->ns_lock);
    up_read(&namespace_sem);
}

// namespace_sem is held for reading from m_start to m_stop
static void *m_start(seq_file *m, loff_t *pos) __no_thread_safety_analysis
{
    proc_mounts *p = (proc_mounts *)m->private_data;
    list_head *prev;

    // Taken before the early return below as well, because seq_file calls m_stop even after a null
    // start and m_stop releases it.
    down_read(&namespace_sem);
    // Position 0 starts at the list head. Any other position only says that a walk is under way;
    // the place itself comes from the cursor, so mounts added or removed between reads do not
    // shift it as an index would.
    if (!*pos) {
        prev = &p->ns->list;
    } else {
        prev = &p->cursor.mnt_list;
        // the previous read reached the end
        if (list_empty(prev))
            return nullptr;
    }
    // The cursor sits just before the mount to resume at, so the next real mount after it is the
    // right one.
    return mnt_list_next(p->ns, prev);
}

static void *m_next(seq_file *m, void *v, loff_t *pos)
{
    proc_mounts *p = (proc_mounts *)m->private_data;
    mount *mnt = (mount *)v;
    // Advanced even when no mount follows. The next m_start then sees a nonzero position and looks
    // at the cursor instead of starting the table again.
    ++*pos;
    return mnt_list_next(p->ns, &mnt->mnt_list);
}

static void m_stop(seq_file *m, void *v) __no_thread_safety_analysis
{
    proc_mounts *p = (proc_mounts *)m->private_data;
    mount *mnt = (mount *)v;

    // Needed on top of the shared semaphore, since several readers may be moving their cursors at
    // once.
    spin_lock(&p->ns->ns_lock);
    // the next read resumes at v
    if (mnt) {
        // Adding to the tail relative to mnt places the cursor right before it: with A B C and v
        // at B the list becomes A cursor B C. The first removal works because open linked the
        // cursor to itself.
        list_del(&p->cursor.mnt_list);
        list_add_tail(&p->cursor.mnt_list, &mnt->mnt_list);
    } else {
        // The cursor is left linked to itself, which is how m_start recognises with list_empty
        // that the walk had ended.
        list_del_init(&p->cursor.mnt_list);
    }
    spin_unlock(&p->ns->ns_lock);
    up_read(&namespace_sem);
}

static int m_show(seq_file *m, void *v)
{
    proc_mounts *p = (proc_mounts *)m->private_data;
    mount *r = (mount *)v;
    // A nonzero result makes seq_file discard what the record has written so far: a negative one
    // is an error, a positive one skips just this record. The show functions can therefore stop in
    // the middle of a line.
    return p->show(m, &r->mnt);
}

static const seq_operations mounts_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = m_show,
};

// ---- the lines ----

static int show_sb_opts(seq_file *m, super_block *sb)
{
    char buf[64];
    (void)sb_opts_text(buf, sizeof(buf), sb->s_flags);
    seq_puts(m, buf);
    // FIXME: the security modules add their options here once they exist.
    return 0;
}

static void show_mnt_opts(seq_file *m, vfsmount *mnt)
{
    // The last argument of mnt_opts_text tells whether the mount's user namespace differs from
    // that of its super block.
    char buf[128];
    (void)mnt_opts_text(buf, sizeof(buf), mnt->mnt_flags,
                        mnt_user_ns(mnt) != mnt->mnt_sb->s_user_ns);
    seq_puts(m, buf);
}

static void show_type(seq_file *m, super_block *sb)
{
    seq_escape_text(m, sb->s_type->name, MNT_ESCAPE_NAMES);
    // A subtype follows the type after a dot, so type "fuse" with subtype "x" prints as "fuse.x".
    if (sb->s_subtype) {
        seq_putc(m, '.');
        seq_escape_text(m, sb->s_subtype, MNT_ESCAPE_NAMES);
    }
}

static int show_vfsmnt(seq_file *m, vfsmount *mnt)
{
    // Prints device, mount point, type, options and two zeros, separated by spaces, in the layout
    // of fstab.
    proc_mounts *p = (proc_mounts *)m->private_data;
    mount *r = real_mount(mnt);
    path mnt_path = {.mnt = mnt, .dentry = mnt->mnt_root};
    super_block *sb = mnt_path.dentry->d_sb;
    int err;

    // A file system that names its own device takes precedence over the name recorded at mount
    // time.
    if (sb->s_op->show_devname) {
        err = sb->s_op->show_devname(m, mnt_path.dentry);
        if (err)
            goto out;
    } else {
        seq_escape_text(m, r->mnt_devname ? r->mnt_devname : "none", MNT_ESCAPE_NAMES);
    }
    seq_putc(m, ' ');
    // mount points outside the reader's root are skipped
    err = seq_path_root(m, &mnt_path, &p->root, MNT_ESCAPE_PATH);
    if (err)
        goto out;
    seq_putc(m, ' ');
    show_type(m, sb);
    // One word covers the mount here, whereas show_mountinfo prints one for the mount and another
    // for the super block.
    seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
    err = show_sb_opts(m, sb);
    if (err)
        goto out;
    show_mnt_opts(m, mnt);
    if (sb->s_op->show_options)
        err = sb->s_op->show_options(m, mnt_path.dentry);
    // The zeros fill the dump and check-order columns of fstab. The line is completed even if
    // show_options failed, and its error is still returned.
    seq_puts(m, " 0 0\n");
out:
    return err;
}

static int show_mountinfo(seq_file *m, vfsmount *mnt)
{
    proc_mounts *p = (proc_mounts *)m->private_data;
    mount *r = real_mount(mnt);
    super_block *sb = mnt->mnt_sb;
    path mnt_path = {.mnt = mnt, .dentry = mnt->mnt_root};
    char buf[96];
    int err;

    // The mount's id and its parent's id let a reader rebuild the tree; the device numbers follow
    // in decimal.
    seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, MAJOR(sb->s_dev),
               MINOR(sb->s_dev));
    // This field is the part of the file system that is mounted, so a bind mount of a subdirectory
    // shows that subdirectory and not "/".
    if (sb->s_op->show_path) {
        err = sb->s_op->show_path(m, mnt->mnt_root);
        if (err)
            goto out;
    } else {
        seq_dentry(m, mnt->mnt_root, MNT_ESCAPE_PATH);
    }
    seq_putc(m, ' ');

    // mount points outside the reader's root are skipped
    err = seq_path_root(m, &mnt_path, &p->root, MNT_ESCAPE_PATH);
    if (err)
        goto out;

    // Looks at the mount's own flag alone; the super block's state follows after the separator.
    seq_puts(m, mnt->mnt_flags & MNT_READONLY ? " ro" : " rw");
    show_mnt_opts(m, mnt);

    {
        // Group id 0 stands for no master. The dominating group is looked up only for a slave
        // mount, and relative to the reader's root.
        int master = IS_MNT_SLAVE(r) ? r->mnt_master->mnt_group_id : 0;
        int dom = master ? get_dominating_id(r, &p->root) : 0;
        (void)mnt_propagation_text(buf, sizeof(buf), mnt->mnt_flags, r->mnt_group_id, master, dom);
        seq_puts(m, buf);
    }

    // The number of propagation fields before this point varies, so the lone dash tells a parser
    // where the type begins.
    seq_puts(m, " - ");
    show_type(m, sb);
    seq_putc(m, ' ');
    if (sb->s_op->show_devname) {
        err = sb->s_op->show_devname(m, mnt->mnt_root);
        if (err)
            goto out;
    } else {
        seq_escape_text(m, r->mnt_devname ? r->mnt_devname : "none", MNT_ESCAPE_NAMES);
    }
    seq_puts(m, sb_rdonly(sb) ? " ro" : " rw");
    err = show_sb_opts(m, sb);
    if (err)
        goto out;
    if (sb->s_op->show_options)
        err = sb->s_op->show_options(m, mnt->mnt_root);
    seq_putc(m, '\n');
out:
    return err;
}

static int show_vfsstat(seq_file *m, vfsmount *mnt)
{
    // Prints a sentence-like line, with the device name introduced by "device " or replaced by "no
    // device", and ends it with the file system's statistics if it has any.
    proc_mounts *p = (proc_mounts *)m->private_data;
    mount *r = real_mount(mnt);
    path mnt_path = {.mnt = mnt, .dentry = mnt->mnt_root};
    super_block *sb = mnt_path.dentry->d_sb;
    int err;

    if (sb->s_op->show_devname) {
        seq_puts(m, "device ");
        err = sb->s_op->show_devname(m, mnt_path.dentry);
        if (err)
            goto out;
    } else if (r->mnt_devname) {
        seq_puts(m, "device ");
        seq_escape_text(m, r->mnt_devname, MNT_ESCAPE_NAMES);
    } else {
        seq_puts(m, "no device");
    }

    seq_puts(m, " mounted on ");
    // mount points outside the reader's root are skipped
    err = seq_path_root(m, &mnt_path, &p->root, MNT_ESCAPE_PATH);
    if (err)
        goto out;
    seq_putc(m, ' ');

    seq_puts(m, "with fstype ");
    show_type(m, sb);

    if (sb->s_op->show_stats) {
        seq_putc(m, ' ');
        // The error is kept until after the newline and then returned.
        err = sb->s_op->show_stats(m, mnt_path.dentry);
    }
    seq_putc(m, '\n');
out:
    return err;
}

// ---- open and release ----

// The task of the /proc/PID directory the file belongs to (null once it
// exited); a table opened outside proc describes the opening task.
static task_struct *mounts_task(inode *inode)
{
    if (inode->i_sb->s_magic == PROC_SUPER_MAGIC)
        return get_proc_task(inode);
    // Takes a reference as get_proc_task does, so that the caller drops one in either case.
    get_task_struct(current);
    return current;
}

static int mounts_open_common(inode *inode, file *file, int (*show)(seq_file *, vfsmount *))
{
    task_struct *task = mounts_task(inode);
    nsproxy *nsp;
    mnt_namespace *ns = nullptr;
    path root;
    proc_mounts *p;
    seq_file *m;
    // This value covers both a task that is gone and one that no longer has a mount namespace.
    int ret = -EINVAL;

    if (!task)
        goto err;

    // The lock keeps the task from replacing or dropping its nsproxy and fs until references to
    // the namespace and the root are held.
    task_lock(task);
    nsp = task->nsproxy;
    if (!nsp || !nsp->mnt_ns) {
        task_unlock(task);
        put_task_struct(task);
        goto err;
    }
    ns = nsp->mnt_ns;
    // From here on a failure must leave through err_put_ns, or the namespace would never be freed.
    get_mnt_ns(ns);
    if (!task->fs) {
        task_unlock(task);
        put_task_struct(task);
        ret = -ENOENT;
        goto err_put_ns;
    }
    // Takes references on the root's mount and dentry, given back at err_put_path or in
    // mounts_release.
    get_fs_root(task->fs, &root);
    task_unlock(task);
    put_task_struct(task);

    ret = seq_open_private(file, &mounts_op, sizeof(proc_mounts));
    if (ret)
        goto err_put_path;

    m = (seq_file *)file->private_data;
    // Starting from the current count means that poll reports only events that come after the
    // open.
    m->poll_event = (int)ns->event;

    p = (proc_mounts *)m->private_data;
    // The references to the namespace and the root now belong to the record, and mounts_release
    // drops them.
    p->ns = ns;
    p->root = root;
    p->show = show;
    // Linking the cursor to itself makes the first list_del valid, both in m_stop and when the
    // file is closed without a read.
    INIT_LIST_HEAD(&p->cursor.mnt_list);
    p->cursor.mnt.mnt_flags = MNT_CURSOR;
    return 0;

err_put_path:
    path_put(&root);
err_put_ns:
    put_mnt_ns(ns);
err:
    return ret;
}

static int mounts_release(inode *inode, file *file)
{
    seq_file *m = (seq_file *)file->private_data;
    proc_mounts *p = (proc_mounts *)m->private_data;
    path_put(&p->root);
    // The cursor must leave the list before the namespace reference goes and before
    // seq_release_private frees the record that contains it. Otherwise the list would keep a link
    // into freed memory.
    mnt_cursor_del(p->ns, &p->cursor);
    put_mnt_ns(p->ns);
    return seq_release_private(inode, file);
}

static int mounts_open(inode *inode, file *file) { return mounts_open_common(inode, file, show_vfsmnt); }
static int mountinfo_open(inode *inode, file *file)
{
    return mounts_open_common(inode, file, show_mountinfo);
}
static int mountstats_open(inode *inode, file *file)
{
    return mounts_open_common(inode, file, show_vfsstat);
}

// Always readable; a mount event since the reader's last look is reported
// once as an error/priority event.
static __poll_t mounts_poll(file *file, poll_table *wait)
{
    seq_file *m = (seq_file *)file->private_data;
    proc_mounts *p = (proc_mounts *)m->private_data;
    mnt_namespace *ns = p->ns;
    __poll_t res = EPOLLIN | EPOLLRDNORM;
    int event;

    // Queued before the count is read, so that an event arriving in between still wakes the
    // poller.
    poll_wait(file, &ns->poll, wait);

    event = (int)READ_ONCE(ns->event);
    if (m->poll_event != event) {
        // Remembering the count makes the report one-time, separately for each open file.
        m->poll_event = event;
        res |= EPOLLERR | EPOLLPRI;
    }
    return res;
}

const file_operations proc_mounts_operations = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .poll = mounts_poll,
    .open = mounts_open,
    .release = mounts_release,
};

const file_operations proc_mountinfo_operations = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .poll = mounts_poll,
    .open = mountinfo_open,
    .release = mounts_release,
};

// There is no poll method here, so mount events are reported through the other two tables.
const file_operations proc_mountstats_operations = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = mountstats_open,
    .release = mounts_release,
};
