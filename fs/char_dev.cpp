// Character devices: the registry of reserved number ranges (shown in
// /proc/devices), the map from numbers to cdev objects, and chrdev_open,
// which switches a device inode's file to its driver's operations.
#include <ovrel/cdev.h>
#include <ovrel/kobj_map.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/module.h>
#include <ovrel/seq_file.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>

// Hands out character device numbers and routes opens of device inodes to drivers. A range is
// reserved in the chrdevs hash table, and a cdev is mapped onto numbers in cdev_map;
// __register_chrdev does both in that order. The first open of an inode looks its number up in
// cdev_map and caches the cdev in inode->i_cdev, so later opens skip the map. chrdevs_lock guards
// the table, cdev_lock guards the links between inodes and cdevs, and a reference count keeps a
// cdev alive while it is in use. chrdev_init has to run before anything touches cdev_map.
#define CDEV_MINORBITS 20
#define CDEV_MINORMASK ((1U << CDEV_MINORBITS) - 1)
#define CDEV_MAJOR(dev) ((unsigned int)((dev) >> CDEV_MINORBITS))
#define CDEV_MINOR(dev) ((unsigned int)((dev) & CDEV_MINORMASK))
// Major 10, minor 5 gives (10 << 20) | 5 = 10485765. The minor must fit in 20 bits, or it would
// spill into the major.
#define CDEV_MKDEV(ma, mi) ((dev_t)(((ma) << CDEV_MINORBITS) | (mi)))

static struct kobj_map *cdev_map;
static DEFINE_MUTEX(chrdevs_lock);

// One registered range of numbers.
struct char_device_struct {
    // Each bucket's list is kept sorted by major, then by baseminor, and its ranges do not
    // overlap; the insertion walk relies on this.
    char_device_struct *next;
    unsigned int major;
    unsigned int baseminor;
    int minorct;
    char name[64];
    struct cdev *cdev; // set by __register_chrdev
};
static char_device_struct *chrdevs[CHRDEV_MAJOR_HASH_SIZE] __guarded_by(chrdevs_lock);

// Different majors can share a bucket: with 255 buckets, 1, 256 and 511 all land in bucket 1.
// Walks of a bucket therefore have to compare the major too.
static inline int major_to_index(unsigned major) { return (int)(major % CHRDEV_MAJOR_HASH_SIZE); }

void chrdev_show(seq_file *f, unsigned int major)
{
    mutex_lock(&chrdevs_lock);
    for (char_device_struct *cd = chrdevs[major_to_index(major)]; cd; cd = cd->next) {
        if (cd->major == major)
            seq_printf(f, "%3d %s\n", cd->major, cd->name);
    }
    mutex_unlock(&chrdevs_lock);
}

// A free dynamic major: 254..234 with an empty bucket, then 511..384 that
// no range of its bucket uses; -EBUSY when none is left.
static int find_dynamic_major(void) __requires(chrdevs_lock)
{
    for (int i = CHRDEV_MAJOR_HASH_SIZE - 1; i >= CHRDEV_MAJOR_DYN_END; i--) {
        if (chrdevs[i] == nullptr)
            return i;
    }
    for (int i = CHRDEV_MAJOR_DYN_EXT_START; i >= CHRDEV_MAJOR_DYN_EXT_END; i--) {
        char_device_struct *cd;
        for (cd = chrdevs[major_to_index((unsigned)i)]; cd; cd = cd->next)
            if (cd->major == (unsigned)i)
                break;
        if (cd == nullptr)
            return i;
    }
    return -EBUSY;
}

static char_device_struct *__register_chrdev_region(unsigned int major, unsigned int baseminor,
                                                    int minorct, const char *name)
{
    char_device_struct *cd, *curr, *prev = nullptr;
    int ret, i;

    if (major >= CHRDEV_MAJOR_MAX) {
        pr_err("CHRDEV \"%s\" major requested (%u) is greater than the maximum (%u)\n", name, major,
               CHRDEV_MAJOR_MAX - 1);
        return (char_device_struct *)ERR_PTR(-EINVAL);
    }
    // Compares with the room left above baseminor, so no sum can overflow: a baseminor of 0xFFFFF
    // leaves room for exactly one number.
    if ((unsigned)minorct > CDEV_MINORMASK + 1 - baseminor) {
        pr_err("CHRDEV \"%s\" minor range requested (%u-%u) is out of range of maximum range "
               "(%u-%u) for a single major\n",
               name, baseminor, baseminor + (unsigned)minorct - 1, 0, CDEV_MINORMASK);
        return (char_device_struct *)ERR_PTR(-EINVAL);
    }
    // Zeroed memory matters: cd->cdev stays null for ranges reserved without a cdev, and
    // __unregister_chrdev tests for that.
    cd = (char_device_struct *)kzalloc(sizeof(char_device_struct), GFP_KERNEL);
    if (cd == nullptr)
        return (char_device_struct *)ERR_PTR(-ENOMEM);

    mutex_lock(&chrdevs_lock);
    if (major == 0) {
        ret = find_dynamic_major();
        if (ret < 0) {
            pr_err("CHRDEV \"%s\" dynamic allocation region is full\n", name);
            goto out;
        }
        major = (unsigned)ret;
    }
    ret = -EBUSY;
    i = major_to_index(major);
    // Finds the insertion point or an overlap. With 0-9 and 20-29 taken, a request for 10-19
    // passes the first range (0 + 10 <= 10) and stops at the second (20 >= 20), so it goes between
    // them. A request for 5-14 passes neither test against 0-9 and fails with -EBUSY.
    for (curr = chrdevs[i]; curr; prev = curr, curr = curr->next) {
        if (curr->major < major)
            continue;
        if (curr->major > major)
            break;
        if (curr->baseminor + (unsigned)curr->minorct <= baseminor)
            continue;
        if (curr->baseminor >= baseminor + (unsigned)minorct)
            break;
        goto out;
    }
    cd->major = major;
    cd->baseminor = baseminor;
    cd->minorct = minorct;
    strscpy(cd->name, name, sizeof(cd->name));
    // A null prev means the new range becomes the bucket's head, even when curr holds a later
    // range.
    if (!prev) {
        cd->next = curr;
        chrdevs[i] = cd;
    } else {
        cd->next = prev->next;
        prev->next = cd;
    }
    mutex_unlock(&chrdevs_lock);
    return cd;
out:
    mutex_unlock(&chrdevs_lock);
    kfree(cd);
    return (char_device_struct *)ERR_PTR(ret);
}

// Unlinks the range whose major, first minor and count all match, and passes ownership to the
// caller, which frees it. Part of a range is never removed; without an exact match the result is
// null, which kfree accepts.
static char_device_struct *__unregister_chrdev_region(unsigned major, unsigned baseminor, int minorct)
{
    char_device_struct *cd = nullptr, **cp;
    int i = major_to_index(major);
    mutex_lock(&chrdevs_lock);
    for (cp = &chrdevs[i]; *cp; cp = &(*cp)->next)
        if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minorct == minorct)
            break;
    if (*cp) {
        cd = *cp;
        *cp = cd->next;
    }
    mutex_unlock(&chrdevs_lock);
    return cd;
}

// Splits the span at major boundaries, since one table entry covers a single major. Starting at
// 10:0xFFFFE with count 4, it registers two numbers under major 10, then 11:0 and 11:1.
int register_chrdev_region(dev_t from, unsigned count, const char *name)
{
    char_device_struct *cd;
    dev_t to = from + count;
    dev_t n, next;

    for (n = from; n < to; n = next) {
        next = CDEV_MKDEV(CDEV_MAJOR(n) + 1, 0);
        if (next > to)
            next = to;
        cd = __register_chrdev_region(CDEV_MAJOR(n), CDEV_MINOR(n), (int)(next - n), name);
        if (IS_ERR(cd))
            goto fail;
    }
    return 0;
fail:
    // n is the start of the piece that failed, so only the earlier pieces are undone. They all ran
    // to the end of their major, which is why next needs no clamping here.
    to = n;
    for (n = from; n < to; n = next) {
        next = CDEV_MKDEV(CDEV_MAJOR(n) + 1, 0);
        kfree(__unregister_chrdev_region(CDEV_MAJOR(n), CDEV_MINOR(n), (int)(next - n)));
    }
    return (int)PTR_ERR(cd);
}

// Major 0 asks for a dynamic major. *dev is written only on success.
int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name)
{
    char_device_struct *cd = __register_chrdev_region(0, baseminor, (int)count, name);
    if (IS_ERR(cd))
        return (int)PTR_ERR(cd);
    *dev = CDEV_MKDEV(cd->major, cd->baseminor);
    return 0;
}

// Takes the same from and count as the registration: the span is cut into the same pieces, and
// each must match its entry exactly.
void unregister_chrdev_region(dev_t from, unsigned count)
{
    dev_t to = from + count;
    dev_t n, next;
    for (n = from; n < to; n = next) {
        next = CDEV_MKDEV(CDEV_MAJOR(n) + 1, 0);
        if (next > to)
            next = to;
        kfree(__unregister_chrdev_region(CDEV_MAJOR(n), CDEV_MINOR(n), (int)(next - n)));
    }
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char *name, const file_operations *fops)
{
    char_device_struct *cd = __register_chrdev_region(major, baseminor, (int)count, name);
    if (IS_ERR(cd))
        return (int)PTR_ERR(cd);
    int err = -ENOMEM;
    struct cdev *cdev = cdev_alloc();
    if (!cdev)
        goto out2;
    cdev->owner = fops->owner;
    cdev->ops = fops;
    // FIXME: the kobject takes the range's name once the driver core can
    // name kobjects (kobject_set_name).
    err = cdev_add(cdev, CDEV_MKDEV(cd->major, baseminor), count);
    if (err)
        goto out;
    cd->cdev = cdev;
    // A caller that passed 0 learns the chosen major from the result; a caller with a fixed major
    // gets 0.
    return major ? 0 : (int)cd->major;
out:
    // The cdev came from cdev_alloc, so dropping its reference frees it through
    // cdev_dynamic_release; a direct kfree would bypass the release.
    kobject_put(&cdev->kobj);
out2:
    kfree(__unregister_chrdev_region(cd->major, baseminor, (int)count));
    return err;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name)
{
    char_device_struct *cd = __unregister_chrdev_region(major, baseminor, (int)count);
    if (cd && cd->cdev)
        cdev_del(cd->cdev);
    kfree(cd);
}

// ---- cdev objects ----

static DEFINE_SPINLOCK(cdev_lock);

// Pins the module first, then the object. A cdev whose count already reached zero can still be
// linked from an inode until cdev_purge gets cdev_lock, so a plain increment could revive a dying
// object.
static kobject *cdev_get(struct cdev *p)
{
    module *owner = p->owner;
    if (!try_module_get(owner))
        return nullptr;
    if (!kref_get_unless_zero(&p->kobj.kref)) {
        module_put(owner);
        return nullptr;
    }
    return &p->kobj;
}

void cdev_put(struct cdev *p)
{
    if (p) {
        // Read before the put, which may free p.
        module *owner = p->owner;
        kobject_put(&p->kobj);
        module_put(owner);
    }
}

int chrdev_open(struct inode *inode, struct file *filp)
{
    const file_operations *fops;
    struct cdev *p, *new_cdev = nullptr;
    int ret = 0;

    spin_lock(&cdev_lock);
    p = inode->i_cdev;
    if (!p) {
        int idx;
        // The lookup can end up in base_probe, which loads modules and sleeps, so the spinlock
        // cannot be held across it.
        spin_unlock(&cdev_lock);
        kobject *kobj = kobj_lookup(cdev_map, inode->i_rdev, &idx);
        if (!kobj)
            return -ENXIO;
        new_cdev = container_of(kobj, struct cdev, kobj);
        spin_lock(&cdev_lock);
        // another opener may have linked the inode meanwhile
        p = inode->i_cdev;
        if (!p) {
            inode->i_cdev = p = new_cdev;
            list_add(&inode->i_devices, &p->list);
            // The lookup's reference now belongs to p, so the cdev_put below does nothing. If
            // another opener won, new_cdev stays set and its spare reference is dropped there.
            new_cdev = nullptr;
        } else if (!cdev_get(p)) {
            ret = -ENXIO;
        }
    } else if (!cdev_get(p)) {
        ret = -ENXIO;
    }
    spin_unlock(&cdev_lock);
    // Has to follow the unlock: a last put runs cdev_purge, which takes cdev_lock itself.
    cdev_put(new_cdev);
    if (ret)
        return ret;

    ret = -ENXIO;
    fops = p->ops;
    if (!fops || !try_module_get(fops->owner))
        goto out_cdev_put;
    // the driver's table replaces the generic one
    module_put(filp->f_op ? filp->f_op->owner : nullptr);
    filp->f_op = fops;
    if (filp->f_op->open) {
        ret = filp->f_op->open(inode, filp);
        if (ret)
            goto out_cdev_put;
    }
    return 0;
// Drops only the cdev reference. Once f_op has been replaced, the module reference taken for it
// stays with the file, even if the driver's open failed. A successful open keeps both.
out_cdev_put:
    cdev_put(p);
    return ret;
}

// Detaches one inode from its cdev, so another open would go through cdev_map again.
void cd_forget(struct inode *inode)
{
    spin_lock(&cdev_lock);
    list_del_init(&inode->i_devices);
    inode->i_cdev = nullptr;
    inode->i_mapping = &inode->i_data;
    spin_unlock(&cdev_lock);
}

// Runs when the last reference is gone and clears every cached i_cdev, so no inode is left
// pointing at a dead cdev. The inodes' links are not counted as references.
static void cdev_purge(struct cdev *cdev)
{
    spin_lock(&cdev_lock);
    while (!list_empty(&cdev->list)) {
        struct inode *inode = container_of(cdev->list.next, struct inode, i_devices);
        list_del_init(&inode->i_devices);
        inode->i_cdev = nullptr;
    }
    spin_unlock(&cdev_lock);
}

const file_operations def_chr_fops = {
    .llseek = noop_llseek,
    .open = chrdev_open,
};

static kobject *exact_match(dev_t dev, int *part, void *data)
{
    struct cdev *p = (struct cdev *)data;
    return &p->kobj;
}

// Takes the reference that a lookup hands to chrdev_open; -1 reports a cdev or module that is
// going away.
static int exact_lock(dev_t dev, void *data)
{
    struct cdev *p = (struct cdev *)data;
    return cdev_get(p) ? 0 : -1;
}

// The device can be opened as soon as kobj_map succeeds, so ops and owner must be set beforehand.
// dev and count are stored because cdev_del unmaps by them.
int cdev_add(struct cdev *p, dev_t dev, unsigned count)
{
    p->dev = dev;
    p->count = count;
    // number 0 marks whiteout files
    if (WARN_ON(dev == 0))
        return -EBUSY;
    int error = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
    if (error)
        return error;
    (void)kobject_get(p->kobj.parent); // a null parent is fine
    return 0;
}

// Call it before cdev_add, which takes the parent's reference that the release functions later
// drop.
void cdev_set_parent(struct cdev *p, kobject *kobj)
{
    WARN_ON(!kobj->state_initialized);
    p->kobj.parent = kobj;
}

static void cdev_unmap(dev_t dev, unsigned count) { kobj_unmap(cdev_map, dev, count); }

// Unmapping ends new lookups, but inodes that cached the cdev can still open it until the last
// reference goes.
void cdev_del(struct cdev *p)
{
    cdev_unmap(p->dev, p->count);
    kobject_put(&p->kobj);
}

// Leaves the memory alone, as it belongs to whoever called cdev_init. The parent is put last
// because p may live inside an object it keeps alive.
static void cdev_default_release(kobject *kobj)
{
    struct cdev *p = container_of(kobj, struct cdev, kobj);
    kobject *parent = kobj->parent;
    cdev_purge(p);
    kobject_put(parent);
}

static void cdev_dynamic_release(kobject *kobj)
{
    struct cdev *p = container_of(kobj, struct cdev, kobj);
    kobject *parent = kobj->parent;
    cdev_purge(p);
    // The parent was saved above because p is gone after this.
    kfree(p);
    kobject_put(parent);
}

static const kobj_type ktype_cdev_default = {
    .release = cdev_default_release,
};

static const kobj_type ktype_cdev_dynamic = {
    .release = cdev_dynamic_release,
};

struct cdev *cdev_alloc(void)
{
    struct cdev *p = (struct cdev *)kzalloc(sizeof(struct cdev), GFP_KERNEL);
    if (p) {
        INIT_LIST_HEAD(&p->list);
        kobject_init(&p->kobj, &ktype_cdev_dynamic);
    }
    return p;
}

// Wipes the whole structure, so owner has to be set afterwards and a cdev in use must not be
// passed.
void cdev_init(struct cdev *cdev, const file_operations *fops)
{
    memset(cdev, 0, sizeof *cdev);
    INIT_LIST_HEAD(&cdev->list);
    kobject_init(&cdev->kobj, &ktype_cdev_default);
    cdev->ops = fops;
}

// A number nobody registered: ask for the module that would serve it.
static kobject *base_probe(dev_t dev, int *part, void *data)
{
    // For 10:5 this tries "char-major-10-5" and, if the helper reports failure with a positive
    // status, "char-major-10".
    if (request_module("char-major-%d-%d", CDEV_MAJOR(dev), CDEV_MINOR(dev)) > 0)
        // then the alias of the whole major
        (void)request_module("char-major-%d", CDEV_MAJOR(dev)); // a miss is answered below
    return nullptr;
}

void __init chrdev_init(void)
{
    // The map shares chrdevs_lock with the range table, so that mutex must not be held when
    // calling into the map.
    cdev_map = kobj_map_init(base_probe, &chrdevs_lock);
    BUG_ON(!cdev_map);
}
