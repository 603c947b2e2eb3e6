// Host devices with managed-resource records, as the driver core keeps
// them: records are added newest first and released in that order.
#include <host/devres.h>
#include <ovrel/compiler.h>
#include <ovrel/printk.h>
#include <ovrel/device.h>
#include <ovrel/list.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

struct device {
    const char *name;
    list_head records;
};

namespace {

struct devres_node {
    list_head entry;
    dr_release_t release;
    size_t size;
    alignas(16) unsigned char data[];
};

devres_node *node_of(void *res) { return (devres_node *)((char *)res - offsetof(devres_node, data)); }

struct action_data {
    void (*action)(void *);
    void *data;
};

void run_action(device *dev, void *res)
{
    action_data *a = (action_data *)res;
    a->action(a->data);
}

int match_action(device *dev, void *res, void *match_data)
{
    action_data *a = (action_data *)res, *m = (action_data *)match_data;
    return a->action == m->action && a->data == m->data;
}

} // namespace

device *host_device_create(const char *name)
{
    device *dev = new device;
    dev->name = name;
    INIT_LIST_HEAD(&dev->records);
    return dev;
}

void host_device_destroy(device *dev)
{
    while (!list_empty(&dev->records)) {
        devres_node *n = list_entry(dev->records.next, devres_node, entry);
        list_del(&n->entry);
        n->release(dev, n->data);
        kfree(n);
    }
    delete dev;
}

int host_device_records(device *dev)
{
    int n = 0;
    list_head *pos;
    list_for_each(pos, &dev->records)
        n++;
    return n;
}

const char *dev_name(const device *dev) { return dev->name; }

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid)
{
    devres_node *n = (devres_node *)kzalloc(sizeof(*n) + size, gfp);
    if (!n)
        return nullptr;
    INIT_LIST_HEAD(&n->entry);
    n->release = release;
    n->size = size;
    return n->data;
}

void devres_free(void *res)
{
    if (res)
        kfree(node_of(res));
}

void devres_add(device *dev, void *res) { list_add(&node_of(res)->entry, &dev->records); }

static devres_node *find_node(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    list_head *pos;
    list_for_each(pos, &dev->records) {
        devres_node *n = list_entry(pos, devres_node, entry);
        if (n->release == release && (!match || match(dev, n->data, match_data)))
            return n;
    }
    return nullptr;
}

void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    devres_node *n = find_node(dev, release, match, match_data);
    return n ? n->data : nullptr;
}

int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    devres_node *n = find_node(dev, release, match, match_data);
    if (!n)
        return -2;
    list_del(&n->entry);
    kfree(n);
    return 0;
}

int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    devres_node *n = find_node(dev, release, match, match_data);
    if (!n)
        return -2;
    list_del(&n->entry);
    n->release(dev, n->data);
    kfree(n);
    return 0;
}

int devm_add_action(device *dev, void (*action)(void *), void *data)
{
    action_data *a = (action_data *)__devres_alloc_node(run_action, sizeof(*a), GFP_KERNEL, -1);
    if (!a)
        return -12;
    *a = {action, data};
    devres_add(dev, a);
    return 0;
}

void devm_release_action(device *dev, void (*action)(void *), void *data)
{
    action_data m = {action, data};
    devres_release(dev, run_action, match_action, &m);
}

void _dev_err(const device *dev, const char *fmt, ...)
{
    char buf[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    printk(KERN_ERR "%s: %s", dev->name, buf);
}
