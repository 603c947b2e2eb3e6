// Kobjects and ksets: naming, adding to sysfs, reference counting and the
// release order (a parent is released only after all of its children).
#include <ovrel/kobject.h>
#include <ovrel/sysfs.h>
#include <ovrel/kernfs.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>

// Keeps named, reference-counted objects in a tree and mirrors that tree as sysfs directories.
// Init sets an object's count to one; adding it takes references on its parent and its kset, if
// any, and creates the directory; the last put unlinks it, runs the ktype's release, frees the
// name and only then lets go of the parent. A kset is itself such an object with a locked member
// list, and it becomes the parent of members added without one. Separately, a table of namespace
// operations under one spinlock serves directories whose children are separated by tag.
const void *kobject_namespace(const kobject *kobj)
{
    const kobj_ns_type_operations *ns_ops = kobj_ns_ops(kobj);
    if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE)
        return nullptr;
    return kobj->ktype->namespace_ ? kobj->ktype->namespace_(kobj) : nullptr;
}

// Root ownership is written first, so a ktype callback may change one id, both or neither.
void kobject_get_ownership(const kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    *uid = GLOBAL_ROOT_UID;
    *gid = GLOBAL_ROOT_GID;
    if (kobj->ktype->get_ownership)
        kobj->ktype->get_ownership(kobj, uid, gid);
}

// Both ends are excluded, so a type that passes can be used as an index into kobj_ns_ops_tbl.
static bool kobj_ns_type_is_valid(enum kobj_ns_type type)
{
    return type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES;
}

// An error from here means that no directory is left and no kernfs reference is held, so the
// caller only has to undo its own steps.
static int create_dir(kobject *kobj)
{
    const kobj_type *ktype = get_ktype(kobj);
    int error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
    if (error)
        return error;
    if (ktype) {
        error = sysfs_create_groups(kobj, ktype->default_groups);
        if (error) {
            // The directory already exists at this point; left in place, it would stay behind for
            // an object that is reported as not added.
            sysfs_remove_dir(kobj);
            return error;
        }
    }
    // The directory node outlives sysfs_remove_dir until the object's
    // removal drops this reference.
    kernfs_get(kobj->sd);

    // Children of an object with a namespace type are separated by tag.
    const kobj_ns_type_operations *ops = kobj_child_ns_ops(kobj);
    // The type must be registered through kobj_ns_type_register before an object with such
    // children is added, or the checks below stop the kernel.
    if (ops) {
        BUG_ON(!kobj_ns_type_is_valid(ops->type));
        BUG_ON(!kobj_ns_type_registered(ops->type));
        kernfs_enable_ns(kobj->sd);
    }
    return 0;
}

// Counts a slash for each name plus one byte for the terminator. For an object "bc" under a root
// "a" the sum is 1 + 3 + 2 = 6, the size of "/a/bc" with its final zero.
static int get_kobj_path_length(const kobject *kobj)
{
    int length = 1;
    const kobject *parent = kobj;
    do {
        // Zero cannot be a real length, as the count starts at 1, so it marks a nameless object or
        // ancestor; kobject_get_path turns it into null.
        if (!kobject_name(parent))
            return 0;
        length += (int)strlen(kobject_name(parent)) + 1;
        parent = parent->parent;
    } while (parent);
    return length;
}

// Fills path from the end; answers -EINVAL when the names grew meanwhile.
static int fill_kobj_path(const kobject *kobj, char *path, int length)
{
    // The last byte stays zero from kzalloc and ends the string. With length 6 for "/a/bc", this
    // gives 5, "bc" is copied to offset 3 with its slash at 2, then "a" to offset 1 with its slash
    // at 0.
    --length;
    for (const kobject *parent = kobj; parent; parent = parent->parent) {
        int cur = (int)strlen(kobject_name(parent));
        length -= cur;
        // Zero is refused too, because the slash still needs a byte in front of the name.
        if (length <= 0)
            return -EINVAL;
        memcpy(path + length, kobject_name(parent), cur);
        *(path + --length) = '/';
    }
    pr_debug("kobject: '%s' (%p): %s: path = '%s'\n", kobject_name(kobj), kobj, __func__, path);
    return 0;
}

// Measuring and filling are two separate walks with no lock across them, so a rename in between
// can make the buffer too small; the loop then frees it and measures again. The caller owns the
// returned string and frees it with kfree.
char *kobject_get_path(const kobject *kobj, gfp_t gfp_mask)
{
    for (;;) {
        int len = get_kobj_path_length(kobj);
        if (len == 0)
            return nullptr;
        char *path = (char *)kzalloc(len, gfp_mask);
        if (!path)
            return nullptr;
        if (fill_kobj_path(kobj, path, len) == 0)
            return path;
        kfree(path);
    }
}

// Joins the kset's member list (with a reference on the kset).
static void kobj_kset_join(kobject *kobj)
{
    if (!kobj->kset)
        return;
    (void)kset_get(kobj->kset); // the set outlives its members
    spin_lock(&kobj->kset->list_lock);
    list_add_tail(&kobj->entry, &kobj->kset->list);
    spin_unlock(&kobj->kset->list_lock);
}

// Undoes kobj_kset_join. Without a kset it does nothing, so callers need not check.
static void kobj_kset_leave(kobject *kobj)
{
    if (!kobj->kset)
        return;
    spin_lock(&kobj->kset->list_lock);
    list_del_init(&kobj->entry);
    spin_unlock(&kobj->kset->list_lock);
    // This comes after the unlock because it may drop the last reference to the set, and the lock
    // lives inside the set.
    kset_put(kobj->kset);
}

// Leaves the name, ktype, parent and kset alone. kset_register depends on this, since kset_create
// fills those fields before the count is set up.
static void kobject_init_internal(kobject *kobj)
{
    if (!kobj)
        return;
    kref_init(&kobj->kref);
    INIT_LIST_HEAD(&kobj->entry);
    kobj->state_in_sysfs = 0;
    kobj->state_add_uevent_sent = 0;
    kobj->state_remove_uevent_sent = 0;
    kobj->state_initialized = 1;
}

// Expects the name, parent and kset to be in place already. On success the object holds a
// reference on its parent until it is removed; on failure the caller still owns its own reference
// to the object.
static int kobject_add_internal(kobject *kobj)
{
    if (!kobj)
        return -ENOENT;
    if (!kobj->name || !kobj->name[0]) {
        WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
        return -EINVAL;
    }

    kobject *parent = kobject_get(kobj->parent);
    if (kobj->kset) {
        // An explicit parent wins over the set, so an object can belong to a kset and yet have its
        // directory elsewhere.
        if (!parent)
            parent = kobject_get(&kobj->kset->kobj);
        // The object is on the member list before its directory exists, so kset_find_obj can
        // already return it while create_dir is running.
        kobj_kset_join(kobj);
        kobj->parent = parent;
    }

    pr_debug("kobject: '%s' (%p): %s: parent: '%s', set: '%s'\n", kobject_name(kobj), kobj,
             __func__, parent ? kobject_name(parent) : "<NULL>",
             kobj->kset ? kobject_name(&kobj->kset->kobj) : "<NULL>");

    int error = create_dir(kobj);
    if (error) {
        // The set and parent references taken above are given back. The name stays, and is freed
        // when the caller drops the last reference to the object.
        kobj_kset_leave(kobj);
        kobject_put(parent);
        kobj->parent = nullptr;
        if (error == -EEXIST)
            pr_err("%s failed for %s with -EEXIST, don't try to register things with the same name in the same directory.\n",
                   __func__, kobject_name(kobj));
        else
            pr_err("%s failed for %s (error: %d parent: %s)\n", __func__, kobject_name(kobj), error,
                   parent ? kobject_name(parent) : "'none'");
    } else {
        // kobject_cleanup reads this flag to decide whether there is a directory to remove and a
        // parent reference to drop.
        kobj->state_in_sysfs = 1;
    }
    return error;
}

// The new name is complete before the old one is freed, so when memory runs out the object keeps
// the name it had.
int kobject_set_name_vargs(kobject *kobj, const char *fmt, va_list vargs)
{
    // A null format means "keep the present name", which lets an object be named first and added
    // later.
    if (kobj->name && !fmt)
        return 0;

    const char *s = kvasprintf_const(GFP_KERNEL, fmt, vargs);
    if (!s)
        return -ENOMEM;

    // A name is one directory entry: a '/' would make it a path.
    if (strchr(s, '/')) {
        // kvasprintf_const may return a constant string instead of an allocation, so the slashes
        // are replaced in a private copy: "a/b" becomes "a!b".
        char *t = kstrdup(s, GFP_KERNEL);
        kfree_const(s);
        if (!t)
            return -ENOMEM;
        for (char *c = t; *c; c++)
            if (*c == '/')
                *c = '!';
        s = t;
    }
    kfree_const(kobj->name);
    kobj->name = s;
    return 0;
}

int kobject_set_name(kobject *kobj, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    int retval = kobject_set_name_vargs(kobj, fmt, vargs);
    va_end(vargs);
    return retval;
}

// Gives the caller the first reference, to be dropped with kobject_put. Errors are only logged, as
// there is no return value to carry them.
void kobject_init(kobject *kobj, const kobj_type *ktype)
{
    const char *err_str;
    if (!kobj) {
        err_str = "invalid kobject pointer!";
        goto error;
    }
    if (!ktype) {
        err_str = "must have a ktype to be initialized properly!\n";
        goto error;
    }
    if (kobj->state_initialized) {
        // an already added object would lose its parent and set references
        pr_err("kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
               kobj);
        dump_stack();
    }
    kobject_init_internal(kobj);
    kobj->ktype = ktype;
    return;

error:
    pr_err("kobject (%p): %s\n", kobj, err_str);
    dump_stack();
}

// The parent is stored here without a reference; kobject_add_internal takes it.
static __printf(3, 0) int kobject_add_varg(kobject *kobj, kobject *parent, const char *fmt, va_list vargs)
{
    int retval = kobject_set_name_vargs(kobj, fmt, vargs);
    if (retval) {
        pr_err("kobject: can not set name properly!\n");
        return retval;
    }
    kobj->parent = parent;
    return kobject_add_internal(kobj);
}

// After an error from the naming or adding step, the caller should drop the object with
// kobject_put rather than free it directly, since a name may already be attached.
int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...)
{
    if (!kobj)
        return -EINVAL;
    if (!kobj->state_initialized) {
        pr_err("kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
               kobject_name(kobj), kobj);
        dump_stack();
        return -EINVAL;
    }
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}

// The object is initialised even when the add fails, so cleaning up after an error takes a
// kobject_put here too.
int kobject_init_and_add(kobject *kobj, const kobj_type *ktype, kobject *parent, const char *fmt, ...)
{
    kobject_init(kobj, ktype);
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}

// Holds an extra reference throughout, so the object cannot go away between the sysfs rename and
// the event. An object without a parent is refused.
int kobject_rename(kobject *kobj, const char *new_name)
{
    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    if (!kobj->parent) {
        kobject_put(kobj);
        return -EINVAL;
    }

    int error = -ENOMEM;
    char *devpath_string = nullptr;
    const char *name = nullptr;
    char *envp[2];
    // The old path has to be built before the name changes; the event hands it to listeners as
    // DEVPATH_OLD.
    char *devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath)
        goto out;
    devpath_string = kasprintf(GFP_KERNEL, "DEVPATH_OLD=%s", devpath);
    if (!devpath_string)
        goto out;
    envp[0] = devpath_string;
    envp[1] = nullptr;

    // Copied before sysfs is touched, so once the directory has its new name there is no
    // allocation left that could fail and leave the two names different.
    name = kstrdup_const(new_name, GFP_KERNEL);
    if (!name)
        goto out;

    error = sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj));
    if (error)
        goto out;

    // install the new name and free the old one
    {
        // The swap lets the common exit free whichever string is left over: the old name on
        // success, the unused copy on failure.
        const char *old = kobj->name;
        kobj->name = name;
        name = old;
    }
    (void)kobject_uevent_env(kobj, KOBJ_MOVE, envp); // delivery errors do not undo the rename

out:
    kfree_const(name);
    kfree(devpath_string);
    kfree(devpath);
    kobject_put(kobj);
    return error;
}

// Without a new parent the object moves under its kset, if it has one. As in kobject_rename, the
// old path is taken before anything changes.
int kobject_move(kobject *kobj, kobject *new_parent)
{
    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    new_parent = kobject_get(new_parent);
    if (!new_parent && kobj->kset)
        new_parent = kobject_get(&kobj->kset->kobj);

    int error = -ENOMEM;
    char *devpath_string = nullptr;
    char *envp[2];
    kobject *old_parent;
    char *devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath)
        goto out;
    devpath_string = kasprintf(GFP_KERNEL, "DEVPATH_OLD=%s", devpath);
    if (!devpath_string)
        goto out;
    envp[0] = devpath_string;
    envp[1] = nullptr;
    error = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
    if (error)
        goto out;
    // The reference on the new parent now belongs to the object, so the local pointer is cleared
    // to keep the exit path from dropping it. The reference held on the old parent is released in
    // its place.
    old_parent = kobj->parent;
    kobj->parent = new_parent;
    new_parent = nullptr;
    kobject_put(old_parent);
    (void)kobject_uevent_env(kobj, KOBJ_MOVE, envp); // delivery errors do not undo the move
out:
    kobject_put(new_parent);
    kobject_put(kobj);
    kfree(devpath_string);
    kfree(devpath);
    return error;
}

// Removal shared by kobject_del, kset_unregister and the last put: the
// object leaves sysfs and its set; the caller drops the parent reference.
static void __kobject_del(kobject *kobj)
{
    // Saved before the directory is removed, so that the reference taken in create_dir can be
    // dropped afterwards whatever becomes of kobj->sd.
    kernfs_node *sd = kobj->sd;
    const kobj_type *ktype = get_ktype(kobj);

    if (ktype)
        sysfs_remove_groups(kobj, ktype->default_groups);

    // send "remove" if the caller did not do it but sent "add"
    if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent) {
        // The event goes out while the parent link is still set, because kobject_get_path walks
        // that link to build the path.
        pr_debug("kobject: '%s' (%p): auto cleanup 'remove' event\n", kobject_name(kobj), kobj);
        (void)kobject_uevent(kobj, KOBJ_REMOVE); // nobody to report a delivery error to
    }

    sysfs_remove_dir(kobj);
    if (sd)
        kernfs_put(sd);

    kobj->state_in_sysfs = 0;
    kobj_kset_leave(kobj);
    kobj->parent = nullptr;
}

void kobject_del(kobject *kobj)
{
    if (!kobj)
        return;
    // Read first, because __kobject_del clears the field and the reference would otherwise be
    // lost.
    kobject *parent = kobj->parent;
    __kobject_del(kobj);
    kobject_put(parent);
}

// Null passes straight through, so callers can take a reference on an optional parent without a
// check. An uninitialised object is reported, but its count is still raised.
kobject *kobject_get(kobject *kobj)
{
    if (kobj) {
        if (!kobj->state_initialized)
            WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
                 kobject_name(kobj), kobj);
        kref_get(&kobj->kref);
    }
    return kobj;
}

// For lookups that may meet an object whose count has already reached zero: such an object gives
// null instead of being revived.
kobject *kobject_get_unless_zero(kobject *kobj)
{
    if (!kobj)
        return nullptr;
    if (!kref_get_unless_zero(&kobj->kref))
        kobj = nullptr;
    return kobj;
}

// Runs once the count is zero. Parent and name are copied to locals because the ktype's release
// may free the object that holds them.
static void kobject_cleanup(kobject *kobj)
{
    kobject *parent = kobj->parent;
    const kobj_type *t = get_ktype(kobj);
    const char *name = kobj->name;

    pr_debug("kobject: '%s' (%p): %s, parent %p\n", kobject_name(kobj), kobj, __func__, kobj->parent);

    if (t && !t->release)
        pr_debug("kobject: '%s' (%p): does not have a release() function, it is broken and must be fixed. See Documentation/core-api/kobject.rst.\n",
                 kobject_name(kobj), kobj);

    // remove from sysfs if the caller did not do it
    if (kobj->state_in_sysfs) {
        pr_debug("kobject: '%s' (%p): auto cleanup kobject_del\n", kobject_name(kobj), kobj);
        // __kobject_del is used instead of kobject_del so that the parent reference survives until
        // the object has been released.
        __kobject_del(kobj);
    } else {
        // an object that was never added holds no parent reference
        parent = nullptr;
    }

    if (t && t->release) {
        pr_debug("kobject: '%s' (%p): calling ktype release\n", kobject_name(kobj), kobj);
        t->release(kobj);
    }

    // the name was kept for the messages above; the object may be gone now
    if (name) {
        pr_debug("kobject: '%s': free name\n", name);
        kfree_const(name);
    }

    // Dropping the parent last may bring its count to zero as well, and then the same cleanup runs
    // one level up, child before parent.
    kobject_put(parent);
}

static void kobject_release(kref *kref) { kobject_cleanup(container_of(kref, kobject, kref)); }

void kobject_put(kobject *kobj)
{
    if (kobj) {
        if (!kobj->state_initialized)
            WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
                 kobject_name(kobj), kobj);
        kref_put(&kobj->kref, kobject_release);
    }
}

// Pairs with the kzalloc in kobject_create_and_add; the name is freed separately by
// kobject_cleanup.
static void dynamic_kobj_release(kobject *kobj)
{
    pr_debug("kobject: (%p): %s\n", kobj, __func__);
    kfree(kobj);
}

static const kobj_type dynamic_kobj_ktype = {
    .release = dynamic_kobj_release,
    .sysfs_ops = &kobj_sysfs_ops,
};

kobject *kobject_create_and_add(const char *name, kobject *parent)
{
    kobject *kobj = (kobject *)kzalloc(sizeof(*kobj), GFP_KERNEL);
    if (!kobj)
        return nullptr;
    kobject_init(kobj, &dynamic_kobj_ktype);
    // The name goes through "%s" so that a percent sign in it is taken literally.
    int retval = kobject_add(kobj, parent, "%s", name);
    if (retval) {
        pr_warn("%s: kobject_add error: %d\n", __func__, retval);
        // A put instead of a plain kfree also frees the name if it was set before the add failed;
        // dynamic_kobj_release frees the object.
        kobject_put(kobj);
        kobj = nullptr;
    }
    return kobj;
}

// Sets up the count, the member list and its lock, but leaves the kobject's name and ktype as the
// caller set them.
void kset_init(kset *k)
{
    kobject_init_internal(&k->kobj);
    INIT_LIST_HEAD(&k->list);
    spin_lock_init(&k->list_lock);
}

// Plain kobject files dispatch to their kobj_attribute.
static ssize_t kobj_attr_show(kobject *kobj, attribute *attr, char *buf)
{
    // Valid only for attributes embedded in a kobj_attribute, so a ktype using kobj_sysfs_ops must
    // not expose bare ones. A file without a handler answers -EIO.
    kobj_attribute *kattr = container_of(attr, kobj_attribute, attr);
    return kattr->show ? kattr->show(kobj, kattr, buf) : -EIO;
}

static ssize_t kobj_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    kobj_attribute *kattr = container_of(attr, kobj_attribute, attr);
    return kattr->store ? kattr->store(kobj, kattr, buf, count) : -EIO;
}

const sysfs_ops kobj_sysfs_ops = {
    .show = kobj_attr_show,
    .store = kobj_attr_store,
};

// The name and ktype must be set beforehand. When the add fails, the count is already one, so the
// caller drops the set with kobject_put.
int kset_register(kset *k)
{
    if (!k)
        return -EINVAL;
    if (!k->kobj.ktype) {
        pr_err("must have a ktype to be initialized properly!\n");
        return -EINVAL;
    }
    kset_init(k);
    int err = kobject_add_internal(&k->kobj);
    if (err)
        return err;
    (void)kobject_uevent(&k->kobj, KOBJ_ADD); // a lost event does not undo the set
    return 0;
}

// kobject_del takes the set out of sysfs and the put drops the initial reference. Members hold
// references of their own, so the memory stays until the last of them has left.
void kset_unregister(kset *k)
{
    if (!k)
        return;
    kobject_del(&k->kobj);
    kobject_put(&k->kobj);
}

// The caller gets a reference and must put it. Null means that no member has the name, or that the
// first match is already being released.
kobject *kset_find_obj(kset *k, const char *name)
{
    kobject *ret = nullptr;
    spin_lock(&k->list_lock);
    list_head *pos;
    list_for_each(pos, &k->list) {
        kobject *kobj = container_of(pos, kobject, entry);
        if (kobject_name(kobj) && !strcmp(kobject_name(kobj), name)) {
            // A member leaves the list only during its cleanup, which needs this lock, so the walk
            // can meet one whose count is already zero.
            ret = kobject_get_unless_zero(kobj);
            break;
        }
    }
    spin_unlock(&k->list_lock);
    return ret;
}

static void kset_release(kobject *kobj)
{
    kset *k = container_of(kobj, kset, kobj);
    pr_debug("kobject: '%s' (%p): %s\n", kobject_name(kobj), kobj, __func__);
    kfree(k);
}

// A set takes the owner of its parent, which may be another set that asks its own parent in turn;
// at the top the root defaults remain.
static void kset_get_ownership(const kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    if (kobj->parent)
        kobject_get_ownership(kobj->parent, uid, gid);
}

static const kobj_type kset_ktype = {
    .release = kset_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .get_ownership = kset_get_ownership,
};

static kset *kset_create(const char *name, const kset_uevent_ops *uevent_ops, kobject *parent_kobj)
{
    kset *k = (kset *)kzalloc(sizeof(*k), GFP_KERNEL);
    if (!k)
        return nullptr;
    int retval = kobject_set_name(&k->kobj, "%s", name);
    if (retval) {
        // A plain kfree is right here because the count is not set up until kset_register runs.
        kfree(k);
        return nullptr;
    }
    k->uevent_ops = uevent_ops;
    // Stored without a reference; kobject_add_internal takes it when the set is registered.
    k->kobj.parent = parent_kobj;
    // The set's kobject sits in no set itself: its parent places it.
    k->kobj.ktype = &kset_ktype;
    k->kobj.kset = nullptr;
    return k;
}

kset *kset_create_and_add(const char *name, const kset_uevent_ops *uevent_ops, kobject *parent_kobj)
{
    kset *k = kset_create(name, uevent_ops, parent_kobj);
    if (!k)
        return nullptr;
    int error = kset_register(k);
    if (error) {
        // the set is initialised: the put frees the name and the record
        kobject_put(&k->kobj);
        return nullptr;
    }
    return k;
}

// ---- namespace types ----

static DEFINE_SPINLOCK(kobj_ns_type_lock);
// Indexed by type and guarded by kobj_ns_type_lock. An empty slot means the type is not
// registered.
static const kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES];

// The first registration of a type wins and a second gets -EBUSY. The pointer itself is stored, so
// the operations must stay valid afterwards.
int kobj_ns_type_register(const kobj_ns_type_operations *ops)
{
    enum kobj_ns_type type = ops->type;
    if (!kobj_ns_type_is_valid(type))
        return -EINVAL;
    int error = -EBUSY;
    spin_lock(&kobj_ns_type_lock);
    if (!kobj_ns_ops_tbl[type]) {
        kobj_ns_ops_tbl[type] = ops;
        error = 0;
    }
    spin_unlock(&kobj_ns_type_lock);
    return error;
}

int kobj_ns_type_registered(enum kobj_ns_type type)
{
    int registered = 0;
    spin_lock(&kobj_ns_type_lock);
    if (kobj_ns_type_is_valid(type))
        registered = kobj_ns_ops_tbl[type] != nullptr;
    spin_unlock(&kobj_ns_type_lock);
    return registered;
}

const kobj_ns_type_operations *kobj_child_ns_ops(const kobject *parent)
{
    if (parent && parent->ktype && parent->ktype->child_ns_type)
        return parent->ktype->child_ns_type(parent);
    return nullptr;
}

// The parent decides how its children are tagged, so an object's own tag type comes from one level
// up.
const kobj_ns_type_operations *kobj_ns_ops(const kobject *kobj) { return kobj_child_ns_ops(kobj->parent); }

// An unregistered or invalid type has no rule to consult, so mounting is allowed.
bool kobj_ns_current_may_mount(enum kobj_ns_type type)
{
    bool may_mount = true;
    spin_lock(&kobj_ns_type_lock);
    if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type])
        may_mount = kobj_ns_ops_tbl[type]->current_may_mount();
    spin_unlock(&kobj_ns_type_lock);
    return may_mount;
}

// The callback runs with the spinlock held, as in the functions below, so it must not sleep. A
// type that is not registered gives null.
void *kobj_ns_grab_current(enum kobj_ns_type type)
{
    void *ns = nullptr;
    spin_lock(&kobj_ns_type_lock);
    if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type])
        ns = kobj_ns_ops_tbl[type]->grab_current_ns();
    spin_unlock(&kobj_ns_type_lock);
    return ns;
}

// Unlike grab_current_ns and initial_ns, the netlink_ns callback is optional; a type without it
// gives null.
const void *kobj_ns_netlink(enum kobj_ns_type type, sock *sk)
{
    const void *ns = nullptr;
    spin_lock(&kobj_ns_type_lock);
    if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->netlink_ns)
        ns = kobj_ns_ops_tbl[type]->netlink_ns(sk);
    spin_unlock(&kobj_ns_type_lock);
    return ns;
}

const void *kobj_ns_initial(enum kobj_ns_type type)
{
    const void *ns = nullptr;
    spin_lock(&kobj_ns_type_lock);
    if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type])
        ns = kobj_ns_ops_tbl[type]->initial_ns();
    spin_unlock(&kobj_ns_type_lock);
    return ns;
}

// Counterpart of kobj_ns_grab_current. A type without drop_ns needs no release, so the call then
// does nothing.
void kobj_ns_drop(enum kobj_ns_type type, void *ns)
{
    spin_lock(&kobj_ns_type_lock);
    if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->drop_ns)
        kobj_ns_ops_tbl[type]->drop_ns(ns);
    spin_unlock(&kobj_ns_type_lock);
}
