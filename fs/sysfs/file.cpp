// sysfs attribute files: the kernfs callback tables, reads dispatched to
// show and writes to store with their buffer rules, binary attributes, and
// creating, removing and changing files.
#include "sysfs-internal.h"
#include "sysfs_rules.h"
#include <ovrel/slab.h>
#include <ovrel/errno.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/seq_file.h>
#include <ovrel/fs.h>
#include <ovrel/fs_masks.h>

// The kobject of the directory a file sits in.
static kobject *sysfs_file_kobj(kernfs_node *kn) { return (kobject *)kn->parent->priv; }

static const sysfs_ops *sysfs_file_ops(kernfs_node *kn)
{
    kobject *kobj = sysfs_file_kobj(kn);
    if (kobj->ktype)
        return kobj->ktype->sysfs_ops;
    return nullptr;
}

// Callers keep negative results out, so only real counts are checked here. The log names the show
// routine by its symbol, which leads to the driver concerned.
static ssize_t sysfs_checked_count(ssize_t count, const sysfs_ops *ops)
{
    bool bad;
    count = sysfs_show_count(count, &bad);
    if (bad)
        printk("fill_read_buffer: %pS returned bad count\n", (void *)ops->show);
    return count;
}

// Show through seq_file: one whole page for show, zeroed first.
static int sysfs_kf_seq_show(seq_file *sf, void *v)
{
    kernfs_open_file *of = (kernfs_open_file *)sf->private_data;
    kobject *kobj = sysfs_file_kobj(of->kn);
    const sysfs_ops *ops = sysfs_file_ops(of->kn);
    if (WARN_ON_ONCE(!ops || !ops->show))
        return -EINVAL;
    char *buf;
    size_t size = seq_get_buf(sf, &buf);
    // show is not told how long its buffer is, so a space shorter than a page must never reach it.
    if (size < SYSFS_SHOW_SIZE) {
        seq_commit(sf, -1); // overflowed: seq_file retries with a larger buffer
        return 0;
    }
    // show routines check that their buffer is a whole page (sysfs_emit)
    char *page = buf;
    // The mask needs SYSFS_SHOW_SIZE to be a power of two. With 4096, a buffer at 0x12010 leaves
    // 0x10 and takes a bounce page; one at 0x12000 leaves 0 and is used directly.
    bool bounce = (uintptr_t)buf & (SYSFS_SHOW_SIZE - 1);
    if (bounce) {
        page = (char *)kmalloc(SYSFS_SHOW_SIZE, GFP_KERNEL);
        if (!page)
            return -ENOMEM;
    }
    // Should show report more bytes than it wrote, the reader gets zeros and not old heap
    // contents.
    memset(page, 0, SYSFS_SHOW_SIZE);
    ssize_t count = ops->show(kobj, (attribute *)of->kn->priv, page);
    if (count >= 0)
        count = sysfs_checked_count(count, ops);
    if (bounce) {
        if (count > 0)
            memcpy(buf, page, (size_t)count);
        kfree(page);
    }
    if (count < 0)
        return (int)count;
    seq_commit(sf, (int)count);
    return 0;
}

// Show through the opening's preallocated buffer, for SYSFS_PREALLOC files.
static ssize_t sysfs_kf_read(kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    const sysfs_ops *ops = sysfs_file_ops(of->kn);
    kobject *kobj = sysfs_file_kobj(of->kn);
    // show writes without knowing a limit, so only the opening's own buffer is accepted; any other
    // reads as end of file.
    if (WARN_ON_ONCE(buf != of->prealloc_buf))
        return 0;
    ssize_t len = ops->show(kobj, (attribute *)of->kn->priv, buf);
    if (len < 0)
        return len;
    len = sysfs_checked_count(len, ops);
    // show is not given pos and writes the value from its start, so the position and the wanted
    // length are applied only afterwards. Each read call runs show again.
    return sysfs_show_window(buf, len, pos, count);
}

// pos is ignored: each write call is a whole value to store, so text split over two writes makes
// two stores. store can be called unchecked because the tables naming this handler are picked only
// when it is set.
static ssize_t sysfs_kf_write(kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    const sysfs_ops *ops = sysfs_file_ops(of->kn);
    kobject *kobj = sysfs_file_kobj(of->kn);
    if (!count)
        return 0;
    return ops->store(kobj, (attribute *)of->kn->priv, buf, count);
}

static ssize_t sysfs_kf_bin_read(kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    bin_attribute *battr = (bin_attribute *)of->kn->priv;
    kobject *kobj = sysfs_file_kobj(of->kn);
    loff_t size = file_inode(of->file)->i_size;
    // This may shorten count, so it must come before the callback. Zero or a negative result is
    // returned as it stands and read is not called.
    int go = sysfs_bin_bound(size, pos, &count, false);
    if (go <= 0)
        return go;
    if (!battr->read)
        return -EIO;
    return battr->read(of->file, kobj, battr, buf, pos, count);
}

static ssize_t sysfs_kf_bin_write(kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    bin_attribute *battr = (bin_attribute *)of->kn->priv;
    kobject *kobj = sysfs_file_kobj(of->kn);
    loff_t size = file_inode(of->file)->i_size;
    int go = sysfs_bin_bound(size, pos, &count, true);
    if (go <= 0)
        return go;
    if (!battr->write)
        return -EIO;
    return battr->write(of->file, kobj, battr, buf, pos, count);
}

static int sysfs_kf_bin_mmap(kernfs_open_file *of, vm_area_struct *vma)
{
    bin_attribute *battr = (bin_attribute *)of->kn->priv;
    kobject *kobj = sysfs_file_kobj(of->kn);
    return battr->mmap(of->file, kobj, battr, vma);
}

static int sysfs_kf_bin_open(kernfs_open_file *of)
{
    bin_attribute *battr = (bin_attribute *)of->kn->priv;
    // Swapping the mapping at open makes a later mmap use the address space the attribute supplies
    // instead of the sysfs inode's own.
    if (battr->f_mapping)
        of->file->f_mapping = battr->f_mapping();
    return 0;
}

// A table names a handler only where the callback behind it exists, apart from the mmap table,
// whose read and write handlers check for themselves. This empty one serves attribute and binary
// files that have no callbacks.
static const kernfs_ops sysfs_file_kfops_empty = {};
static const kernfs_ops sysfs_file_kfops_ro = {.seq_show = sysfs_kf_seq_show};
static const kernfs_ops sysfs_file_kfops_wo = {.write = sysfs_kf_write};
static const kernfs_ops sysfs_file_kfops_rw = {.seq_show = sysfs_kf_seq_show, .write = sysfs_kf_write};
// Preallocated files read through .read, not .seq_show, because show must fill the opening's own
// buffer instead of one from seq_file.
static const kernfs_ops sysfs_prealloc_kfops_ro = {.read = sysfs_kf_read, .prealloc = true};
static const kernfs_ops sysfs_prealloc_kfops_wo = {.prealloc = true, .write = sysfs_kf_write};
static const kernfs_ops sysfs_prealloc_kfops_rw = {
    .read = sysfs_kf_read, .prealloc = true, .write = sysfs_kf_write};
static const kernfs_ops sysfs_bin_kfops_ro = {.read = sysfs_kf_bin_read};
static const kernfs_ops sysfs_bin_kfops_wo = {.write = sysfs_kf_bin_write};
static const kernfs_ops sysfs_bin_kfops_rw = {.read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write};
static const kernfs_ops sysfs_bin_kfops_mmap = {
    .open = sysfs_kf_bin_open,
    .read = sysfs_kf_bin_read,
    .write = sysfs_kf_bin_write,
    .mmap = sysfs_kf_bin_mmap,
};

// parent may be the object's directory or a named group's, since both carry the kobject in priv.
// The table follows from the ktype's callbacks, not from the permission bits: a 0444 file of a
// ktype with show and store still gets a read-write table.
int sysfs_add_file_mode_ns(kernfs_node *parent, const attribute *attr, umode_t mode, kuid_t uid,
                           kgid_t gid, const void *ns)
{
    kobject *kobj = (kobject *)parent->priv;
    const sysfs_ops *sysfs_ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
    if (!sysfs_ops) {
        printk(KERN_ERR "missing sysfs attribute operations for kobject: %s\n", kobj->name);
        dump_stack();
        return -EINVAL;
    }
    const kernfs_ops *ops;
    if (mode & SYSFS_PREALLOC) {
        if (sysfs_ops->show && sysfs_ops->store)
            ops = &sysfs_prealloc_kfops_rw;
        else if (sysfs_ops->show)
            ops = &sysfs_prealloc_kfops_ro;
        else if (sysfs_ops->store)
            ops = &sysfs_prealloc_kfops_wo;
        else
            ops = &sysfs_file_kfops_empty;
    } else {
        if (sysfs_ops->show && sysfs_ops->store)
            ops = &sysfs_file_kfops_rw;
        else if (sysfs_ops->show)
            ops = &sysfs_file_kfops_ro;
        else if (sysfs_ops->store)
            ops = &sysfs_file_kfops_wo;
        else
            ops = &sysfs_file_kfops_empty;
    }
    // The mask leaves only permission bits. The node keeps the attr pointer itself, which the
    // handlers cast back on each access, so attr must outlive the file.
    kernfs_node *kn = __kernfs_create_file(parent, attr->name, mode & 0777, uid, gid, SYSFS_SHOW_SIZE, ops,
                                           (void *)attr, ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, attr->name);
        return (int)PTR_ERR(kn);
    }
    return 0;
}

int sysfs_add_bin_file_mode_ns(kernfs_node *parent, const bin_attribute *battr, umode_t mode, kuid_t uid,
                               kgid_t gid, const void *ns)
{
    const kernfs_ops *ops;
    // mmap is tested first because only its table can map and swap the file's mapping; read and
    // write may be missing there.
    if (battr->mmap)
        ops = &sysfs_bin_kfops_mmap;
    else if (battr->read && battr->write)
        ops = &sysfs_bin_kfops_rw;
    else if (battr->read)
        ops = &sysfs_bin_kfops_ro;
    else if (battr->write)
        ops = &sysfs_bin_kfops_wo;
    else
        ops = &sysfs_file_kfops_empty;
    kernfs_node *kn = __kernfs_create_file(parent, battr->attr.name, mode & 0777, uid, gid,
                                           (loff_t)battr->size, ops, (void *)battr, ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, battr->attr.name);
        return (int)PTR_ERR(kn);
    }
    return 0;
}

int sysfs_create_file_ns(kobject *kobj, const attribute *attr, const void *ns)
{
    if (WARN_ON(!kobj || !kobj->sd || !attr))
        return -EINVAL;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    return sysfs_add_file_mode_ns(kobj->sd, attr, attr->mode, uid, gid, ns);
}

int sysfs_create_files(kobject *kobj, const attribute *const *ptr)
{
    int err = 0;
    int i;
    for (i = 0; ptr[i] && !err; i++)
        err = sysfs_create_file(kobj, ptr[i]);
    if (err)
        while (--i >= 0)
            sysfs_remove_file(kobj, ptr[i]);
    return err;
}

int sysfs_add_file_to_group(kobject *kobj, const attribute *attr, const char *group)
{
    kernfs_node *parent;
    // Either branch leaves one reference on parent, so a single put below fits both. The group's
    // directory has to exist already; otherwise the result is -ENOENT.
    if (group) {
        parent = kernfs_find_and_get(kobj->sd, group);
    } else {
        parent = kobj->sd;
        kernfs_get(parent);
    }
    if (!parent)
        return -ENOENT;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    int error = sysfs_add_file_mode_ns(parent, attr, attr->mode, uid, gid, nullptr);
    kernfs_put(parent);
    return error;
}

int sysfs_chmod_file(kobject *kobj, const attribute *attr, umode_t mode)
{
    kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
    if (!kn)
        return -ENOENT;
    iattr newattrs = {};
    // Only permission bits come from the caller; the file type stays. For a regular file at
    // 0100644, a mode of 0600 gives 0100600.
    newattrs.ia_mode = (mode & S_IALLUGO) | (kn->mode & ~S_IALLUGO);
    newattrs.ia_valid = ATTR_MODE;
    int rc = kernfs_setattr(kn, &newattrs);
    kernfs_put(kn);
    return rc;
}

// Lets a running callback of this file stop holding off the file's removal. Since the file and the
// object may then go away, both are pinned until sysfs_unbreak_active_protection. A null result
// means nothing is held and that call must not be made.
kernfs_node *sysfs_break_active_protection(kobject *kobj, const attribute *attr)
{
    kobject_get(kobj);
    kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
    if (kn)
        kernfs_break_active_protection(kn);
    else
        kobject_put(kobj);
    return kn;
}

void sysfs_unbreak_active_protection(kernfs_node *kn)
{
    // The object is read from the node before the node's reference is dropped, since that put may
    // free the node.
    kobject *kobj = (kobject *)kn->parent->priv;
    kernfs_unbreak_active_protection(kn);
    kernfs_put(kn);
    kobject_put(kobj);
}

void sysfs_remove_file_ns(kobject *kobj, const attribute *attr, const void *ns)
{
    (void)kernfs_remove_by_name_ns(kobj->sd, attr->name, ns); // a missing file is gone already
}

bool sysfs_remove_file_self(kobject *kobj, const attribute *attr)
{
    kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
    if (WARN_ON_ONCE(!kn))
        return false;
    // A callback cannot remove its own file the plain way, as removal waits for running callbacks
    // to finish. When several callers race, one gets true.
    bool ret = kernfs_remove_self(kn);
    kernfs_put(kn);
    return ret;
}

void sysfs_remove_files(kobject *kobj, const attribute *const *ptr)
{
    for (int i = 0; ptr[i]; i++)
        sysfs_remove_file(kobj, ptr[i]);
}

void sysfs_remove_file_from_group(kobject *kobj, const attribute *attr, const char *group)
{
    kernfs_node *parent;
    if (group) {
        parent = kernfs_find_and_get(kobj->sd, group);
    } else {
        parent = kobj->sd;
        kernfs_get(parent);
    }
    if (parent) {
        (void)kernfs_remove_by_name(parent, attr->name); // a missing file is gone already
        kernfs_put(parent);
    }
}

int sysfs_create_bin_file(kobject *kobj, const bin_attribute *attr)
{
    if (WARN_ON(!kobj || !kobj->sd || !attr))
        return -EINVAL;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    return sysfs_add_bin_file_mode_ns(kobj->sd, attr, attr->attr.mode, uid, gid, nullptr);
}

void sysfs_remove_bin_file(kobject *kobj, const bin_attribute *attr)
{
    (void)kernfs_remove_by_name(kobj->sd, attr->attr.name); // a missing file is gone already
}

// Follows dir and then attr down from the object's directory, and either may be null. With both
// null the directory itself is notified; with only attr, an entry directly in it. A name not found
// ends the walk without a notification.
void sysfs_notify(kobject *kobj, const char *dir, const char *attr)
{
    kernfs_node *kn = kobj->sd;
    kernfs_get(kn);
    if (kn && dir) {
        kernfs_node *tmp = kernfs_find_and_get(kn, dir);
        kernfs_put(kn);
        kn = tmp;
    }
    if (kn && attr) {
        kernfs_node *tmp = kernfs_find_and_get(kn, attr);
        kernfs_put(kn);
        kn = tmp;
    }
    if (kn) {
        kernfs_notify(kn);
        kernfs_put(kn);
    }
}

// ---- ownership ----------------------------------------------------------------------------

static int internal_change_owner(kernfs_node *kn, kuid_t kuid, kgid_t kgid)
{
    iattr newattrs = {};
    // Only owner and group are marked valid, so the zeroed fields, mode among them, are not
    // applied.
    newattrs.ia_valid = ATTR_UID | ATTR_GID;
    newattrs.ia_uid = kuid;
    newattrs.ia_gid = kgid;
    return kernfs_setattr(kn, &newattrs);
}

int sysfs_link_change_owner(kobject *kobj, kobject *targ, const char *name, kuid_t kuid, kgid_t kgid)
{
    if (!name || !kobj->state_in_sysfs || !targ->state_in_sysfs)
        return -EINVAL;
    kernfs_node *parent = kobj->sd;
    // In a directory with namespaces, a link is filed under its target's tag, and a lookup without
    // the tag would miss it.
    kernfs_node *kn = kernfs_find_and_get_ns(parent, name, kernfs_ns_enabled(parent) ? targ->sd->ns : nullptr);
    if (!kn)
        return -ENOENT;
    int error = -EINVAL;
    // The name alone is not enough: a plain file, or a link to another object, gives -EINVAL and
    // keeps its owner.
    if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn->priv == targ)
        error = internal_change_owner(kn, kuid, kgid);
    kernfs_put(kn);
    return error;
}

int sysfs_file_change_owner(kobject *kobj, const char *name, kuid_t kuid, kgid_t kgid)
{
    if (!name || !kobj->state_in_sysfs)
        return -EINVAL;
    kernfs_node *kn = kernfs_find_and_get(kobj->sd, name);
    if (!kn)
        return -ENOENT;
    int error = internal_change_owner(kn, kuid, kgid);
    kernfs_put(kn);
    return error;
}

int sysfs_change_owner(kobject *kobj, kuid_t kuid, kgid_t kgid)
{
    if (!kobj->state_in_sysfs)
        return -EINVAL;
    // The directory changes first, then the files of the default groups. Files added singly and
    // links are left to the calls above, and a failure does not restore what was already changed.
    int error = internal_change_owner(kobj->sd, kuid, kgid);
    if (error)
        return error;
    const kobj_type *ktype = kobj->ktype;
    if (!ktype)
        return 0;
    return sysfs_groups_change_owner(kobj, ktype->default_groups, kuid, kgid);
}

// Used by the group code (group.cpp).
int sysfs_internal_change_owner(kernfs_node *kn, kuid_t kuid, kgid_t kgid)
{
    return internal_change_owner(kn, kuid, kgid);
}
