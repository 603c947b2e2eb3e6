// Aggregate devices and their components. The aggregate binds when the last
// component it needs has registered and comes down again as soon as any of
// them goes.
#include <ovrel/component.h>
#include <ovrel/debugfs.h>
#include <ovrel/device.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/init.h>
#include <ovrel/list.h>
#include <ovrel/mutex.h>
#include <ovrel/printk.h>
#include <ovrel/seq_file.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/bug.h>
#include "base.h"

// Matches registered components against an aggregate's list of requirements and binds the
// aggregate once each entry has a component. Registering either side runs the same search:
// find_components claims what it can, and the aggregate's bind callback is then expected to call
// component_bind_all for the individual components. Removal goes the opposite way, through the
// aggregate's unbind callback and component_unbind_all. Both lists, the claims and the bound flags
// are shared under component_mutex, which is held across these callbacks, so a callback must not
// add or delete components or aggregates itself.
struct component;

// One requirement of an aggregate: how to recognise the component, and which one currently fills
// the place.
struct component_match_array {
    // Opaque to this code; handed to the compare callbacks and to release.
    void *data;
    int (*compare)(device *, void *);
    int (*compare_typed)(device *, int, void *);
    void (*release)(device *, void *);
    // Null while the requirement is open. Once set, later searches skip this entry until
    // remove_component clears it.
    component *component;
    // Set when the component was already claimed as this entry was filled, so that bind and unbind
    // skip the repeat.
    bool duplicate;
};

// Growable array of requirements, held as a managed resource of the parent device. The order of
// entries is the order of binding.
struct component_match {
    // Slots allocated, where num counts those in use; num never exceeds alloc.
    size_t alloc;
    size_t num;
    component_match_array *compare;
};

// Stays registered while unbound, so it can bind and come down repeatedly as its components come
// and go.
struct aggregate_device {
    list_head node;
    bool bound;
    const component_master_ops *ops;
    device *parent;
    // Not owned: freeing the aggregate leaves it to the parent's managed resources.
    component_match *match;
};

// A registered component; it can be claimed by one aggregate at a time.
struct component {
    list_head node;
    // The claiming aggregate, or null. It is set as soon as an entry matches, which may be long
    // before anything is bound.
    aggregate_device *adev;
    bool bound;
    const component_ops *ops;
    // 0 for component_add; component_add_typed insists on a nonzero value. It lets one device
    // register several distinguishable components.
    int subcomponent;
    device *dev;
};

static DEFINE_MUTEX(component_mutex);
static LIST_HEAD(component_list); // under component_mutex
static LIST_HEAD(aggregate_devices); // under component_mutex
static dentry *component_debugfs_dir;

// ---- debugfs ----

static int component_devices_show(seq_file *s, void *data)
{
    aggregate_device *m = (aggregate_device *)s->private_data;
    // Keeps the claims and the components behind them from changing while they are printed.
    mutex_lock(&component_mutex);
    seq_printf(s, "%-40s %20s\n", "aggregate_device name", "status");
    seq_puts(s, "-------------------------------------------------------------\n");
    seq_printf(s, "%-40s %20s\n\n", dev_name(m->parent), m->bound ? "bound" : "not bound");
    seq_printf(s, "%-40s %20s\n", "device name", "status");
    seq_puts(s, "-------------------------------------------------------------\n");
    component_match *match = m->match;
    for (size_t i = 0; i < match->num; i++) {
        component *component = match->compare[i].component;
        seq_printf(s, "%-40s %20s\n", component ? dev_name(component->dev) : "(unknown)",
                   component ? (component->bound ? "bound" : "not bound") : "not registered");
    }
    mutex_unlock(&component_mutex);
    return 0;
}

static int component_devices_open(inode *inode, file *file)
{
    return single_open(file, component_devices_show, inode->i_private);
}

static const file_operations component_devices_fops = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = component_devices_open,
    .release = single_release,
};

static int __init component_debug_init(void)
{
    component_debugfs_dir = debugfs_create_dir("device_component", nullptr);
    return 0;
}
core_initcall(component_debug_init);

// The file carries the aggregate as its private data, so it has to be removed before the aggregate
// is freed.
static void component_debugfs_add(aggregate_device *m)
{
    (void)debugfs_create_file(dev_name(m->parent), 0444, component_debugfs_dir, m, &component_devices_fops);
}

static void component_debugfs_del(aggregate_device *m)
{
    debugfs_lookup_and_remove(dev_name(m->parent), component_debugfs_dir);
}

// ---- matching ----

static aggregate_device *__aggregate_find(device *parent, const component_master_ops *ops)
    __requires(component_mutex)
{
    aggregate_device *m;
    // With null ops the first aggregate of this parent is taken. New ones are added at the head,
    // so that is the latest.
    list_for_each_entry(m, &aggregate_devices, node)
        if (m->parent == parent && (!ops || m->ops == ops))
            return m;
    return nullptr;
}

static component *find_component(aggregate_device *adev, component_match_array *mc) __requires(component_mutex)
{
    component *c;
    list_for_each_entry(c, &component_list, node) {
        // Components held by another aggregate are passed over, but one already held by this
        // aggregate may match again and becomes a duplicate.
        if (c->adev && c->adev != adev)
            continue;
        if (mc->compare && mc->compare(c->dev, mc->data))
            return c;
        if (mc->compare_typed && mc->compare_typed(c->dev, c->subcomponent, mc->data))
            return c;
    }
    return nullptr;
}

// Fills the open entries in order and stops at the first that has no match. Claims made before
// that point are kept: if entry 0 matches and entry 1 does not, the next attempt searches only
// from entry 1.
static int find_components(aggregate_device *adev) __requires(component_mutex)
{
    component_match *match = adev->match;
    device *parent = adev->parent;
    for (size_t i = 0; i < match->num; i++) {
        component_match_array *mc = &match->compare[i];
        dev_dbg(parent, "Looking for component %zu\n", i);
        if (match->compare[i].component)
            continue;
        component *c = find_component(adev, mc);
        if (!c)
            return -ENXIO;
        dev_dbg(parent, "found component %s, duplicate %u\n", dev_name(c->dev), !!c->adev);
        // one component may satisfy several entries; it binds only once
        match->compare[i].duplicate = !!c->adev;
        match->compare[i].component = c;
        c->adev = adev;
    }
    return 0;
}

// Clears every entry that refers to the component, duplicates included, so none is left pointing
// at it after it is freed.
static void remove_component(aggregate_device *adev, component *c) __requires(component_mutex)
{
    for (size_t i = 0; i < adev->match->num; i++)
        if (adev->match->compare[i].component == c)
            adev->match->compare[i].component = nullptr;
}

// Returns 1 when the aggregate was bound, 0 when it is not ready or not concerned, and a negative
// error when opening the group or binding failed. The component is the one just registered, or
// null when the aggregate itself is new.
static int try_to_bring_up_aggregate_device(aggregate_device *adev, component *component)
    __requires(component_mutex)
{
    dev_dbg(adev->parent, "trying to bring up adev\n");
    if (find_components(adev)) {
        dev_dbg(adev->parent, "master has incomplete components\n");
        return 0;
    }
    // A complete aggregate is not tried again on account of a component it does not use.
    if (component && component->adev != adev) {
        dev_dbg(adev->parent, "master is not for this component (%s)\n", dev_name(component->dev));
        return 0;
    }
    // Collects what the parent acquires during bind under the key adev, by which
    // take_down_aggregate_device later releases it.
    if (!devres_open_group(adev->parent, adev, GFP_KERNEL))
        return -ENOMEM;
    int ret = adev->ops->bind(adev->parent);
    if (ret < 0) {
        // A null id means the most recently opened group, here the one opened above.
        devres_release_group(adev->parent, nullptr);
        if (ret != -EPROBE_DEFER)
            dev_info(adev->parent, "adev bind failed: %d\n", ret);
        return ret;
    }
    devres_close_group(adev->parent, nullptr);
    adev->bound = true;
    return 1;
}

// Stops at the first aggregate that binds or fails; a result of 0 moves on to the next.
static int try_to_bring_up_masters(component *component) __requires(component_mutex)
{
    aggregate_device *adev;
    int ret = 0;
    list_for_each_entry(adev, &aggregate_devices, node) {
        if (!adev->bound) {
            ret = try_to_bring_up_aggregate_device(adev, component);
            if (ret != 0)
                break;
        }
    }
    return ret;
}

static void take_down_aggregate_device(aggregate_device *adev) __requires(component_mutex)
{
    if (adev->bound) {
        // The callback runs before the group is released, since it may still use the resources in
        // it.
        adev->ops->unbind(adev->parent);
        devres_release_group(adev->parent, adev);
        adev->bound = false;
    }
}

// ---- match lists ----

static void devm_component_match_release(device *parent, void *res)
{
    component_match *match = (component_match *)res;
    for (size_t i = 0; i < match->num; i++) {
        component_match_array *mc = &match->compare[i];
        if (mc->release)
            mc->release(parent, mc->data);
    }
    kfree(match->compare);
}

// Sets the capacity to exactly num, growing or shrinking. On failure the old array and its size
// stay untouched.
static int component_match_realloc(component_match *match, size_t num)
{
    if (match->alloc == num)
        return 0;
    component_match_array *n = (component_match_array *)kmalloc_array(num, sizeof(*n), GFP_KERNEL);
    if (!n)
        return -ENOMEM;
    if (match->compare) {
        // The smaller count covers both directions: only used entries are copied, and no more than
        // fit.
        memcpy(n, match->compare, sizeof(*n) * min(match->num, num));
        kfree(match->compare);
    }
    match->compare = n;
    match->alloc = num;
    return 0;
}

static void __component_match_add(device *parent, component_match **matchptr, void (*release)(device *, void *),
                                  int (*compare)(device *, void *), int (*compare_typed)(device *, int, void *),
                                  void *compare_data)
{
    component_match *match = *matchptr;
    // An earlier failure sticks in the pointer, so a caller can add a series of entries and test
    // for an error once at the end.
    if (IS_ERR(match))
        return;
    if (!match) {
        match = (component_match *)devres_alloc(devm_component_match_release, sizeof(*match), GFP_KERNEL);
        if (!match) {
            *matchptr = (component_match *)ERR_PTR(-ENOMEM);
            return;
        }
        // From here the parent owns the list, and its entries are released even if no aggregate is
        // ever registered.
        devres_add(parent, match);
        *matchptr = match;
    }
    // A new match is zeroed, so 0 equals 0 and the first add allocates 16 slots; the 17th add
    // grows the array to 32.
    if (match->num == match->alloc) {
        size_t new_size = match->alloc + 16;
        int ret = component_match_realloc(match, new_size);
        if (ret) {
            *matchptr = (component_match *)ERR_PTR(ret);
            return;
        }
    }
    match->compare[match->num] = {
        .data = compare_data,
        .compare = compare,
        .compare_typed = compare_typed,
        .release = release,
        .component = nullptr,
        .duplicate = false,
    };
    match->num++;
}

void component_match_add_release(device *parent, component_match **matchptr, void (*release)(device *, void *),
                                 int (*compare)(device *, void *), void *compare_data)
{
    __component_match_add(parent, matchptr, release, compare, nullptr, compare_data);
}

void component_match_add_typed(device *parent, component_match **matchptr,
                               int (*compare_typed)(device *, int, void *), void *compare_data)
{
    __component_match_add(parent, matchptr, nullptr, nullptr, compare_typed, compare_data);
}

int component_compare_of(device *dev, void *data) { return device_match_of_node(dev, data); }
void component_release_of(device *dev, void *data) {}
int component_compare_dev(device *dev, void *data) { return dev == data; }

// Ignores one trailing newline in the wanted name: "abc\n" counts as length 3 and equals a device
// named "abc". Comparing lengths first rules out mere prefixes.
int component_compare_dev_name(device *dev, void *data)
{
    const char *name = (const char *)data;
    const char *devname = dev_name(dev);
    size_t len = strlen(name);
    if (len && name[len - 1] == '\n')
        len--;
    return strlen(devname) == len && !strncmp(devname, name, len);
}

// ---- aggregates ----

static void free_aggregate_device(aggregate_device *adev) __requires(component_mutex)
{
    component_match *match = adev->match;
    component_debugfs_del(adev);
    list_del(&adev->node);
    if (match)
        for (size_t i = 0; i < match->num; i++) {
            component *c = match->compare[i].component;
            if (c)
                c->adev = nullptr;
        }
    kfree(adev);
}

// Returns 0 even if components are still missing; the aggregate then waits on the list. The match
// must be a valid list, as it is dereferenced at once.
int component_master_add_with_match(device *parent, const component_master_ops *ops, component_match *match)
{
    // give back what the growing steps allocated beyond the entries
    int ret = component_match_realloc(match, match->num);
    if (ret)
        return ret;
    aggregate_device *adev = (aggregate_device *)kzalloc(sizeof(*adev), GFP_KERNEL);
    if (!adev)
        return -ENOMEM;
    adev->parent = parent;
    adev->ops = ops;
    adev->match = match;
    component_debugfs_add(adev);
    mutex_lock(&component_mutex);
    list_add(&adev->node, &aggregate_devices);
    // A bind error undoes the registration, whereas 0 and 1 both leave the aggregate on the list.
    ret = try_to_bring_up_aggregate_device(adev, nullptr);
    if (ret < 0)
        free_aggregate_device(adev);
    mutex_unlock(&component_mutex);
    return ret < 0 ? ret : 0;
}

void component_master_del(device *parent, const component_master_ops *ops)
{
    mutex_lock(&component_mutex);
    aggregate_device *adev = __aggregate_find(parent, ops);
    if (adev) {
        // Unbinding needs the match entries and the claims, so it comes before the free.
        take_down_aggregate_device(adev);
        free_aggregate_device(adev);
    }
    mutex_unlock(&component_mutex);
}

// ---- components ----

static void component_unbind(component *component, aggregate_device *adev, void *data)
{
    WARN_ON(!component->bound);
    if (component->ops && component->ops->unbind)
        component->ops->unbind(component->dev, adev->parent, data);
    component->bound = false;
    // Frees what the component's device acquired since component_bind opened the group under this
    // same key.
    devres_release_group(component->dev, component);
}

// Called from the aggregate's unbind, under component_mutex.
void component_unbind_all(device *parent, void *data) __no_thread_safety_analysis
{
    WARN_ON(!mutex_is_locked(&component_mutex));
    aggregate_device *adev = __aggregate_find(parent, nullptr);
    if (!adev)
        return;
    // Testing before the decrement keeps the unsigned index from wrapping: with three entries it
    // visits 2, 1, 0, the reverse of binding.
    for (size_t i = adev->match->num; i-- > 0;)
        if (!adev->match->compare[i].duplicate) {
            component *c = adev->match->compare[i].component;
            component_unbind(c, adev, data);
        }
}

// Any nonzero result of the callback counts as failure and rolls back both groups.
static int component_bind(component *component, aggregate_device *adev, void *data)
{
    // the aggregate's resources acquired during this bind belong to it
    if (!devres_open_group(adev->parent, nullptr, GFP_KERNEL))
        return -ENOMEM;
    if (!devres_open_group(component->dev, component, GFP_KERNEL)) {
        devres_release_group(adev->parent, nullptr);
        return -ENOMEM;
    }
    dev_dbg(adev->parent, "binding %s (ops %ps)\n", dev_name(component->dev), component->ops);
    int ret = component->ops->bind(component->dev, adev->parent, data);
    if (!ret) {
        component->bound = true;
        devres_close_group(component->dev, nullptr);
        // Removes only the group's markers. The resources stay with the parent, inside the
        // enclosing group of the aggregate, and go when that is released.
        devres_remove_group(adev->parent, nullptr);
        dev_info(adev->parent, "bound %s (ops %ps)\n", dev_name(component->dev), component->ops);
    } else {
        devres_release_group(component->dev, nullptr);
        devres_release_group(adev->parent, nullptr);
        if (ret != -EPROBE_DEFER)
            dev_err(adev->parent, "failed to bind %s (ops %ps): %d\n", dev_name(component->dev),
                    component->ops, ret);
    }
    return ret;
}

// Called from the aggregate's bind, under component_mutex.
int component_bind_all(device *parent, void *data) __no_thread_safety_analysis
{
    WARN_ON(!mutex_is_locked(&component_mutex));
    aggregate_device *adev = __aggregate_find(parent, nullptr);
    if (!adev)
        return -EINVAL;
    int ret = 0;
    size_t i;
    for (i = 0; i < adev->match->num; i++)
        if (!adev->match->compare[i].duplicate) {
            ret = component_bind(adev->match->compare[i].component, adev, data);
            if (ret)
                break;
        }
    // If entry 2 failed, i is 2 and the loop unbinds 1 and then 0; the failed one has already
    // cleaned up after itself.
    if (ret != 0) {
        // undo the ones bound before the failure, newest first
        while (i-- > 0)
            if (!adev->match->compare[i].duplicate)
                component_unbind(adev->match->compare[i].component, adev, data);
    }
    return ret;
}

static int __component_add(device *dev, const component_ops *ops, int subcomponent)
{
    component *c = (component *)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c)
        return -ENOMEM;
    c->ops = ops;
    c->dev = dev;
    c->subcomponent = subcomponent;
    dev_dbg(dev, "adding component (ops %ps)\n", ops);
    mutex_lock(&component_mutex);
    list_add_tail(&c->node, &component_list);
    // A bind failure of the aggregate, probe deferral included, becomes the failure of this
    // registration.
    int ret = try_to_bring_up_masters(c);
    if (ret < 0) {
        // The failed attempt may have stored this component in match entries, which must be
        // cleared before it is freed.
        if (c->adev)
            remove_component(c->adev, c);
        list_del(&c->node);
        kfree(c);
    }
    mutex_unlock(&component_mutex);
    return ret < 0 ? ret : 0;
}

int component_add_typed(device *dev, const component_ops *ops, int subcomponent)
{
    // Zero is what untyped components carry, so a typed one must differ.
    if (WARN_ON(subcomponent == 0))
        return -EINVAL;
    return __component_add(dev, ops, subcomponent);
}

int component_add(device *dev, const component_ops *ops)
{
    return __component_add(dev, ops, 0);
}

void component_del(device *dev, const component_ops *ops)
{
    component *c = nullptr, *i;
    mutex_lock(&component_mutex);
    list_for_each_entry(i, &component_list, node)
        if (i->dev == dev && i->ops == ops) {
            list_del(&i->node);
            c = i;
            break;
        }
    if (c && c->adev) {
        // Unbinds the whole aggregate while the component is still in its entries. The aggregate
        // stays registered and binds again when a replacement arrives.
        take_down_aggregate_device(c->adev);
        remove_component(c->adev, c);
    }
    mutex_unlock(&component_mutex);
    WARN_ON(!c);
    // Off the list and out of the match entries, the component can be freed without the lock;
    // kfree ignores null.
    kfree(c);
}
