// The id-map files of a process: "uid_map", "gid_map", "projid_map" and
// "setgroups" show and set the maps of the process's user namespace, as
// the namespace code renders and checks them.
#include "pid_files.h"

#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/gfp.h>
#include <ovrel/simple_attr.h>
#include <ovrel/slab.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/user_namespace.h>

// The user namespace of the file's task, counted; null without a task.
static user_namespace *proc_task_userns(inode *inode)
{
    // The task reference is needed just long enough to take the namespace's own count, which the
    // caller must give back with put_user_ns.
    task_struct *task = get_proc_task(inode);
    if (!task)
        return nullptr;
    user_namespace *ns = userns_get_task(task);
    put_task_struct(task);
    return ns;
}

// Pins the namespace for the life of the open file. Later reads and writes use this one even if
// the process exits or moves to another namespace.
static int proc_id_map_open(inode *inode, file *file)
{
    user_namespace *ns = proc_task_userns(inode);
    if (!ns)
        return -EINVAL;
    file->private_data = ns;
    return 0;
}

// Gives back the count taken at open; "setgroups" uses it too, as its open stores the same kind of
// pointer.
static int proc_id_map_release(inode *inode, file *file)
{
    put_user_ns((user_namespace *)file->private_data);
    return 0;
}

// Renders the whole map into a kernel buffer on each call and copies out the part at *ppos. A
// reader using small pieces therefore has the text made again for each piece.
static ssize_t proc_id_map_read(file *file, char __user *buf, size_t count, loff_t *ppos, int kind)
{
    user_namespace *ns = (user_namespace *)file->private_data;
    const uid_gid_map *map = kind == USERNS_MAP_UID ? &ns->uid_map : kind == USERNS_MAP_GID ? &ns->gid_map
                                                                                             : &ns->projid_map;
    // the reader's own namespace decides how the lower ids read
    user_namespace *reader_ns = file->f_cred->user_ns;
    size_t size = PAGE_SIZE;
    // Starts with one page and repeats until the text fits. The map may change between rounds, so
    // the larger size is tested again instead of being relied on.
    for (;;) {
        char *text = (char *)kmalloc(size, GFP_KERNEL);
        if (!text)
            return -ENOMEM;
        int len = userns_map_show(text, size, ns, map, reader_ns, kind);
        // A length equal to size counts as too small, since the terminator would have no room.
        if (len >= 0 && (size_t)len < size) {
            ssize_t ret = simple_read_from_buffer(buf, count, ppos, text, (size_t)len);
            kfree(text);
            return ret;
        }
        kfree(text);
        // A negative length is an error from the renderer and is passed on after the buffer has
        // been freed.
        if (len < 0)
            return len;
        // A text of 5000 characters does not fit in 4096 bytes, so the next round allocates 5001,
        // the extra byte being for the terminator.
        size = (size_t)len + 1;
    }
}

// The three readers differ in the kind they pass, which selects both the map and the way its ids
// are rendered.
static ssize_t proc_uid_map_read(file *file, char __user *buf, size_t count, loff_t *ppos)
{
    return proc_id_map_read(file, buf, count, ppos, USERNS_MAP_UID);
}
static ssize_t proc_gid_map_read(file *file, char __user *buf, size_t count, loff_t *ppos)
{
    return proc_id_map_read(file, buf, count, ppos, USERNS_MAP_GID);
}
static ssize_t proc_projid_map_read(file *file, char __user *buf, size_t count, loff_t *ppos)
{
    return proc_id_map_read(file, buf, count, ppos, USERNS_MAP_PROJID);
}

// The write handlers hand over the credentials stored at open, so the namespace code can judge the
// opener and not just whoever holds the descriptor now.
static ssize_t proc_uid_map_file_write(file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    return proc_uid_map_write((user_namespace *)file->private_data, file->f_cred, buf, count, ppos);
}
static ssize_t proc_gid_map_file_write(file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    return proc_gid_map_write((user_namespace *)file->private_data, file->f_cred, buf, count, ppos);
}
static ssize_t proc_projid_map_file_write(file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    return proc_projid_map_write((user_namespace *)file->private_data, file->f_cred, buf, count, ppos);
}

// Open and release belong together in these tables: open stores a counted namespace, and release
// returns that count without testing for null.
const file_operations proc_uid_map_operations = {
    .llseek = generic_file_llseek,
    .read = proc_uid_map_read,
    .write = proc_uid_map_file_write,
    .open = proc_id_map_open,
    .release = proc_id_map_release,
};

const file_operations proc_gid_map_operations = {
    .llseek = generic_file_llseek,
    .read = proc_gid_map_read,
    .write = proc_gid_map_file_write,
    .open = proc_id_map_open,
    .release = proc_id_map_release,
};

const file_operations proc_projid_map_operations = {
    .llseek = generic_file_llseek,
    .read = proc_projid_map_read,
    .write = proc_projid_map_file_write,
    .open = proc_id_map_open,
    .release = proc_id_map_release,
};

// Like the open of the map files, but a missing task gives -ESRCH, and opening for write needs
// CAP_SYS_ADMIN within the target namespace. Opening for read skips that test.
static int proc_setgroups_open(inode *inode, file *file)
{
    user_namespace *ns = proc_task_userns(inode);
    if (!ns)
        return -ESRCH;
    // changing it is the namespace administrator's decision
    if ((file->f_mode & FMODE_WRITE) && !ns_capable(ns, CAP_SYS_ADMIN)) {
        // A failed open gets no release call, so the count has to be returned here.
        put_user_ns(ns);
        return -EACCES;
    }
    file->private_data = ns;
    return 0;
}

// The answer is short enough for a small stack buffer. It is produced at each read, so a reader
// that rewinds sees a change made in the meantime.
static ssize_t proc_setgroups_read(file *file, char __user *buf, size_t count, loff_t *ppos)
{
    char text[16];
    int len = proc_setgroups_show(text, sizeof(text), (user_namespace *)file->private_data);
    return simple_read_from_buffer(buf, count, ppos, text, (size_t)len);
}

// Passes no credentials, unlike the map writers: the capability was already tested when the file
// was opened for writing.
static ssize_t proc_setgroups_file_write(file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    return proc_setgroups_write((user_namespace *)file->private_data, buf, count, ppos);
}

const file_operations proc_setgroups_operations = {
    .llseek = generic_file_llseek,
    .read = proc_setgroups_read,
    .write = proc_setgroups_file_write,
    .open = proc_setgroups_open,
    .release = proc_id_map_release,
};
