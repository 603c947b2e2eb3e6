// Device-managed interrupt requests and descriptor ranges: released when
// the driver detaches.
#include "internals.h"
#include <ovrel/device.h>

// Ties interrupts and descriptor ranges to a device's lifetime. The request functions share one
// order: allocate a devres record, acquire the resource, then fill in the record and add it to the
// device, so that its release callback can later give the resource back. If acquisition fails, the
// unattached record is freed and the error returned. A driver may also give an interrupt back
// early through devm_free_irq.
struct irq_devres {
    unsigned int irq;
    void *dev_id;
};

static void devm_irq_release(device *dev, void *res)
{
    irq_devres *dr = (irq_devres *)res;
    free_irq(dr->irq, dr->dev_id);
}

// A shared line can carry several handlers under one number, so dev_id must match too.
static int devm_irq_match(device *dev, void *res, void *data)
{
    irq_devres *a = (irq_devres *)res, *b = (irq_devres *)data;
    return a->irq == b->irq && a->dev_id == b->dev_id;
}

int devm_request_threaded_irq(device *dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                              unsigned long irqflags, const char *devname, void *dev_id)
{
    irq_devres *dr = (irq_devres *)devres_alloc(devm_irq_release, sizeof(irq_devres), GFP_KERNEL);
    if (!dr)
        return -ENOMEM;
    if (!devname)
        devname = dev_name(dev);
    int rc = request_threaded_irq(irq, handler, thread_fn, irqflags, devname, dev_id);
    if (rc) {
        devres_free(dr);
        return rc;
    }
    dr->irq = irq;
    dr->dev_id = dev_id;
    devres_add(dev, dr);
    return 0;
}

int devm_request_any_context_irq(device *dev, unsigned int irq, irq_handler_t handler, unsigned long irqflags,
                                 const char *devname, void *dev_id)
{
    irq_devres *dr = (irq_devres *)devres_alloc(devm_irq_release, sizeof(irq_devres), GFP_KERNEL);
    if (!dr)
        return -ENOMEM;
    if (!devname)
        devname = dev_name(dev);
    int rc = request_any_context_irq(irq, handler, irqflags, devname, dev_id);
    // Zero or a positive value is success and tells the caller which context the handler will run
    // in, so it is passed on unchanged.
    if (rc < 0) {
        devres_free(dr);
        return rc;
    }
    dr->irq = irq;
    dr->dev_id = dev_id;
    devres_add(dev, dr);
    return rc;
}

void devm_free_irq(device *dev, unsigned int irq, void *dev_id)
{
    irq_devres match_data = {irq, dev_id};
    // The record is removed without running its release callback, hence the explicit free_irq
    // below; a record left behind would free the interrupt again at detach.
    WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match_data));
    free_irq(irq, dev_id);
}

struct irq_desc_devres {
    unsigned int from;
    unsigned int cnt;
};
static_assert(sizeof(irq_desc_devres) == 8);

static void devm_irq_desc_release(device *dev, void *res)
{
    irq_desc_devres *dr = (irq_desc_devres *)res;
    irq_free_descs(dr->from, dr->cnt);
}

int __devm_irq_alloc_descs(device *dev, int irq, unsigned int from, unsigned int cnt, int node, module *owner,
                           const irq_affinity_desc *affinity)
{
    irq_desc_devres *dr = (irq_desc_devres *)devres_alloc(devm_irq_desc_release, sizeof(*dr), GFP_KERNEL);
    if (!dr)
        return -ENOMEM;
    int base = __irq_alloc_descs(irq, from, cnt, node, owner, affinity);
    if (base < 0) {
        devres_free(dr);
        return base;
    }
    // Stores the base actually allocated, since irq and from were only the request.
    dr->from = base;
    dr->cnt = cnt;
    devres_add(dev, dr);
    return base;
}
