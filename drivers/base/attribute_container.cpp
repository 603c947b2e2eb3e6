// Attribute containers: for every device that a container's match function
// accepts, a class device of the container's class is made as its child,
// named like it, carrying the container's files. The records live on the
// container's klist so that walkers can run while others are added.
#include <ovrel/attribute_container.h>
#include <ovrel/device/class.h>
#include <ovrel/sysfs.h>
#include <ovrel/slab.h>
#include <ovrel/mutex.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>

// One class device of a container.
struct internal_container {
    // Place on the container's klist; while listed, the record holds a reference on classdev
    // through the two callbacks below.
    klist_node node;
    // Lets attribute_container_classdev_to_container get from a class device back to its
    // container.
    attribute_container *cont;
    // Embedded, not pointed to: its reference count governs the whole record, and its release
    // function frees it.
    device classdev;
};

// Called by the klist when a record is added. The reference lasts until the record has been
// deleted and no iterator stands on it any more.
static void internal_container_klist_get(klist_node *n)
{
    internal_container *ic = container_of(n, internal_container, node);
    get_device(&ic->classdev);
}

static void internal_container_klist_put(klist_node *n)
{
    internal_container *ic = container_of(n, internal_container, node);
    // May drop the last reference, in which case attribute_container_release frees the record.
    put_device(&ic->classdev);
}

static LIST_HEAD(attribute_container_list);
// Guards the list of containers. It is held while match, fn and undo run, so those callbacks must
// not call back into functions here that take it, such as registering or triggering.
static DEFINE_MUTEX(container_list_mutex);

attribute_container *attribute_container_classdev_to_container(device *classdev)
{
    // Valid only for class devices made by attribute_container_add_device, as it relies on the
    // surrounding record.
    internal_container *ic = container_of(classdev, internal_container, classdev);
    return ic->cont;
}

int attribute_container_register(attribute_container *cont)
{
    INIT_LIST_HEAD(&cont->node);
    // Set up before the container is listed, because a device may be added to it as soon as the
    // mutex is free. The caller must have filled in match and the other fields by then too.
    klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
    guard<mutex> g(&container_list_mutex);
    list_add_tail(&cont->node, &attribute_container_list);
    return 0;
}

// Refuses with -EBUSY while any record is left, and the container then stays registered; its
// devices must be removed first.
int attribute_container_unregister(attribute_container *cont)
{
    guard<mutex> g(&container_list_mutex);
    {
        guard<spinlock> k(&cont->containers.k_lock);
        if (!list_empty(&cont->containers.k_list))
            return -EBUSY;
    }
    list_del(&cont->node);
    return 0;
}

static void attribute_container_release(device *classdev)
{
    internal_container *ic = container_of(classdev, internal_container, classdev);
    // Read before the kfree, since classdev is part of the record being freed.
    device *dev = classdev->parent;

    kfree(ic);
    // Balances the get_device on the parent in attribute_container_add_device.
    put_device(dev);
}

void attribute_container_add_device(device *dev, attribute_container_fn fn)
{
    attribute_container *cont;

    guard<mutex> g(&container_list_mutex);
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (attribute_container_no_classdevs(cont))
            continue;
        if (!cont->match(cont, dev))
            continue;

        auto *ic = (internal_container *)kzalloc(sizeof(internal_container), GFP_KERNEL);
        if (!ic) {
            dev_err(dev, "failed to allocate class container\n");
            // A failed allocation costs the device this one container only; the others are still
            // served.
            continue;
        }
        ic->cont = cont;
        // Starts the class device with one reference, which device_unregister drops in the default
        // removal path. The list takes a second one below.
        device_initialize(&ic->classdev);
        // The child keeps its parent alive until attribute_container_release.
        ic->classdev.parent = get_device(dev);
        ic->classdev.class_ = cont->class_;
        ic->classdev.release = attribute_container_release;
        // a name that cannot be set shows up as a failed add below
        (void)dev_set_name(&ic->classdev, "%s", dev_name(dev));
        // A caller's fn takes over making the class device visible; without one it is added here
        // with its files.
        if (fn)
            fn(cont, dev, &ic->classdev);
        else // a class device that fails to appear stays listed and is removed as usual
            (void)attribute_container_add_class_device(&ic->classdev);
        klist_add_tail(&ic->node, &cont->containers);
    }
}

// The walk over a container's records must leave the iterator before the
// record is taken off the list, or removal would wait on itself.
#define klist_for_each_entry(pos, head, member, iter)                                         \
    for (klist_iter_init(head, iter);                                                         \
         (pos = ({                                                                            \
              klist_node *n__ = klist_next(iter);                                             \
              n__ ? container_of(n__, __typeof__(*pos), member)                               \
                  : ({ klist_iter_exit(iter); nullptr; });                                    \
          })) != nullptr;)

void attribute_container_remove_device(device *dev,
                                       void (*fn)(attribute_container *cont, device *dev,
                                                  device *classdev))
{
    attribute_container *cont;

    guard<mutex> g(&container_list_mutex);
    list_for_each_entry(cont, &attribute_container_list, node) {
        internal_container *ic;
        klist_iter iter;

        if (attribute_container_no_classdevs(cont))
            continue;
        if (!cont->match(cont, dev))
            continue;

        klist_for_each_entry(ic, &cont->containers, node, &iter) {
            // The klist mixes the records of all devices the container matched, so the parent
            // picks out those of dev.
            if (dev != ic->classdev.parent)
                continue;
            // The iterator still holds the node, so the record stays usable for the calls below
            // until the walk moves on.
            klist_del(&ic->node);
            // A caller's fn replaces the default teardown entirely, including dropping the
            // reference from device_initialize.
            if (fn) {
                fn(cont, dev, &ic->classdev);
            } else {
                attribute_container_remove_attrs(&ic->classdev);
                device_unregister(&ic->classdev);
            }
        }
    }
}

// Runs fn for every matching container and, on the first error, undoes what succeeded. If
// containers A, B and C match and fn fails on the second class device of B, undo runs for the
// first one of B, then for A; C is never reached.
int attribute_container_device_trigger_safe(device *dev, attribute_container_fn fn,
                                            attribute_container_fn undo)
{
    attribute_container *cont, *failed = nullptr;
    int ret = 0;

    guard<mutex> g(&container_list_mutex);
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (!cont->match(cont, dev))
            continue;

        internal_container *ic, *ic_failed = nullptr;
        klist_iter iter;
        if (attribute_container_no_classdevs(cont)) {
            // Such a container has a single call that either worked or failed, so on failure it
            // has nothing of its own to undo.
            ret = fn(cont, dev, nullptr);
        } else {
            klist_for_each_entry(ic, &cont->containers, node, &iter) {
                if (dev != ic->classdev.parent)
                    continue;
                ret = fn(cont, dev, &ic->classdev);
                if (ret) {
                    ic_failed = ic;
                    // Leaving the loop early skips the exit built into the macro, so the iterator
                    // must let go of its node here.
                    klist_iter_exit(&iter);
                    break;
                }
            }
        }
        if (!ret)
            continue;

        failed = cont;
        // Without undo the earlier calls stay in effect and the caller just gets the error.
        if (!undo) {
            WARN_ON(ret);
            return ret;
        }
        // the class devices of this container handled before the failing one
        if (ic_failed) {
            klist_for_each_entry(ic, &cont->containers, node, &iter) {
                if (ic == ic_failed) {
                    klist_iter_exit(&iter);
                    break;
                }
                if (dev == ic->classdev.parent)
                    undo(cont, dev, &ic->classdev);
            }
        }
        break;
    }
    if (!failed)
        return 0;

    // every matching container before the failing one, whole
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (cont == failed)
            break;
        // match is asked a second time, so it has to answer as it did in the first pass for the
        // undo to fit.
        if (!cont->match(cont, dev))
            continue;
        if (attribute_container_no_classdevs(cont)) {
            undo(cont, dev, nullptr);
            continue;
        }
        internal_container *ic;
        klist_iter iter;
        klist_for_each_entry(ic, &cont->containers, node, &iter) {
            if (dev == ic->classdev.parent)
                undo(cont, dev, &ic->classdev);
        }
    }
    // Still the error from fn; undo does not change it.
    return ret;
}

// Like the safe variant but without error handling: what fn returns is ignored and every match is
// visited.
void attribute_container_device_trigger(device *dev, attribute_container_fn fn)
{
    attribute_container *cont;

    guard<mutex> g(&container_list_mutex);
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (!cont->match(cont, dev))
            continue;
        if (attribute_container_no_classdevs(cont)) {
            fn(cont, dev, nullptr);
            continue;
        }
        internal_container *ic;
        klist_iter iter;
        klist_for_each_entry(ic, &cont->containers, node, &iter) {
            if (dev == ic->classdev.parent)
                fn(cont, dev, &ic->classdev);
        }
    }
}

// Calls fn once for each matching container, whether or not it keeps class devices, and never
// looks at the records.
void attribute_container_trigger(device *dev, int (*fn)(attribute_container *cont, device *dev))
{
    attribute_container *cont;

    guard<mutex> g(&container_list_mutex);
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (cont->match(cont, dev))
            fn(cont, dev);
    }
}

static int attribute_container_add_attrs(device *classdev)
{
    attribute_container *cont = attribute_container_classdev_to_container(classdev);

    // A container describes its files either as a list or as a group; setting both is a
    // programming error.
    BUG_ON(cont->attrs && cont->grp);
    if (!cont->attrs && !cont->grp)
        return 0;
    if (cont->grp)
        return sysfs_create_group(&classdev->kobj, cont->grp);
    // The list ends with a null pointer.
    for (int i = 0; cont->attrs[i]; i++) {
        int error = device_create_file(classdev, cont->attrs[i]);
        if (error)
            return error;
    }
    return 0;
}

int attribute_container_add_class_device(device *classdev)
{
    // The device comes first, because its files are created in the sysfs directory that device_add
    // makes.
    int error = device_add(classdev);
    if (error)
        return error;
    return attribute_container_add_attrs(classdev);
}

// Has the parameters of an attribute_container_fn so that it can be passed as one; cont and dev
// are not needed, as the class device leads to its container.
int attribute_container_add_class_device_adapter(attribute_container *cont, device *dev,
                                                 device *classdev)
{
    return attribute_container_add_class_device(classdev);
}

void attribute_container_remove_attrs(device *classdev)
{
    attribute_container *cont = attribute_container_classdev_to_container(classdev);

    if (!cont->attrs && !cont->grp)
        return;
    // Tests the group first, as adding does, so that what was created is what gets removed.
    if (cont->grp) {
        sysfs_remove_group(&classdev->kobj, cont->grp);
        return;
    }
    for (int i = 0; cont->attrs[i]; i++)
        device_remove_file(classdev, cont->attrs[i]);
}

void attribute_container_class_device_del(device *classdev)
{
    // The files go while the device's directory still exists. Unlike device_unregister, device_del
    // drops no reference, so the caller still owns one.
    attribute_container_remove_attrs(classdev);
    device_del(classdev);
}

// Returns the first class device of dev in this container, or null. No reference is taken for the
// caller, so the pointer is good only as long as the record stays listed. The list mutex is not
// taken, so callbacks running under it can use this.
device *attribute_container_find_class_device(attribute_container *cont, device *dev)
{
    device *cdev = nullptr;
    internal_container *ic;
    klist_iter iter;

    klist_for_each_entry(ic, &cont->containers, node, &iter) {
        if (ic->classdev.parent == dev) {
            cdev = &ic->classdev;
            // the walk's reference is dropped as it leaves; the record
            // stays alive through the list's own reference
            klist_iter_exit(&iter);
            break;
        }
    }
    return cdev;
}
