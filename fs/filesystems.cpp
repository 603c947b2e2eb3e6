// The registry of file-system types: a singly linked list in registration
// order. Mount requests name a type by string; a type missing from the list
// is asked for as the module alias "fs-<name>".
//
// Locking: file_systems_lock is taken for writing by register and unregister
// and for reading by every lookup and listing; nothing sleeps under it.
// Module references keep a type's record alive after the lock is dropped.
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/kernel.h>
#include <ovrel/module.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate.h>
#include <ovrel/spinlock.h>
#include <ovrel/string.h>
#include <ovrel/errno.h>
#include <ovrel/bug.h>
#include <ovrel/seq_file.h>

static file_system_type *file_systems;
static DEFINE_RWLOCK(file_systems_lock);

void get_filesystem(file_system_type *fs) { __module_get(fs->owner); }

void put_filesystem(file_system_type *fs) { module_put(fs->owner); }

// The link that points at the type named by the first len characters of
// name (and nothing more), or the final null link.
static file_system_type **find_filesystem(const char *name, unsigned len) __requires_shared(&file_systems_lock)
{
    file_system_type **p;
    for (p = &file_systems; *p; p = &(*p)->next)
        if (strncmp((*p)->name, name, len) == 0 && !(*p)->name[len])
            break;
    return p;
}

int register_filesystem(file_system_type *fs)
{
    BUG_ON(strchr(fs->name, '.'));
    if (fs->next)
        return -EBUSY;
    int res = 0;
    write_lock(&file_systems_lock);
    file_system_type **p = find_filesystem(fs->name, strlen(fs->name));
    if (*p)
        res = -EBUSY;
    else
        *p = fs;
    write_unlock(&file_systems_lock);
    return res;
}

int unregister_filesystem(file_system_type *fs)
{
    write_lock(&file_systems_lock);
    for (file_system_type **tmp = &file_systems; *tmp; tmp = &(*tmp)->next) {
        if (fs == *tmp) {
            *tmp = fs->next;
            fs->next = nullptr;
            write_unlock(&file_systems_lock);
            // lock-free readers may still look at it
            synchronize_rcu();
            return 0;
        }
    }
    write_unlock(&file_systems_lock);
    return -EINVAL;
}

// The type with a module reference, or null when absent or going away.
static file_system_type *__get_fs_type(const char *name, int len)
{
    read_lock(&file_systems_lock);
    file_system_type *fs = *find_filesystem(name, len);
    if (fs && !try_module_get(fs->owner))
        fs = nullptr;
    read_unlock(&file_systems_lock);
    return fs;
}

file_system_type *get_fs_type(const char *name)
{
    const char *dot = strchr(name, '.');
    int len = dot ? dot - name : strlen(name);
    file_system_type *fs = __get_fs_type(name, len);
    if (!fs && request_module("fs-%.*s", len, name) == 0) {
        fs = __get_fs_type(name, len);
        if (!fs)
            pr_warn_once("request_module fs-%.*s succeeded, but still no fs?\n", len, name);
    }
    if (dot && fs && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
        put_filesystem(fs);
        fs = nullptr;
    }
    return fs;
}

int list_bdev_fs_names(char *buf, size_t size)
{
    int count = 0;
    read_lock(&file_systems_lock);
    for (file_system_type *p = file_systems; p; p = p->next) {
        if (!(p->fs_flags & FS_REQUIRES_DEV))
            continue;
        size_t len = strlen(p->name) + 1;
        if (len > size) {
            pr_warn("%s: truncating file system list\n", __func__);
            break;
        }
        memcpy(buf, p->name, len);
        buf += len;
        size -= len;
        count++;
    }
    read_unlock(&file_systems_lock);
    return count;
}

// FIXME: registered as /proc/filesystems once proc exists.
int filesystems_proc_show(seq_file *m, void *v)
{
    read_lock(&file_systems_lock);
    for (file_system_type *p = file_systems; p; p = p->next)
        seq_printf(m, "%s\t%s\n", (p->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", p->name);
    read_unlock(&file_systems_lock);
    return 0;
}
