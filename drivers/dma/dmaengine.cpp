// Channel requests of DMA engine clients. No DMA controller driver exists
// in this system, so no channel is ever handed out: a client asking by name
// learns whether its firmware description names a channel (then the
// controller may still appear: -EPROBE_DEFER) or not (-ENODEV), and falls
// back to working without DMA.
#include <ovrel/dmaengine.h>
#include <ovrel/device.h>
#include <ovrel/of.h>
#include <ovrel/printk.h>

// What the device tree says about channel `name` of node np.
static dma_chan *of_dma_request_slave_channel(device_node *np, const char *name)
{
    if (!np || !name) {
        pr_err("%s: not enough information provided\n", __func__);
        return (dma_chan *)ERR_PTR(-ENODEV);
    }
    if (!of_property_present(np, "dmas"))
        return (dma_chan *)ERR_PTR(-ENODEV);
    if (!of_property_present(np, "dma-names")) {
        pr_err("%s: dma-names property of node '%pOF' missing or empty\n", __func__, np);
        return (dma_chan *)ERR_PTR(-ENODEV);
    }
    // a named entry whose controller has not registered (none ever does)
    if (of_property_match_string(np, "dma-names", name) >= 0)
        return (dma_chan *)ERR_PTR(-EPROBE_DEFER);
    return (dma_chan *)ERR_PTR(-ENODEV);
}

dma_chan *dma_request_chan(device *dev, const char *name)
{
    if (dev->of_node)
        return of_dma_request_slave_channel(dev->of_node, name);
    // no controller publishes a map of its clients' channels
    return (dma_chan *)ERR_PTR(-EPROBE_DEFER);
}

dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param,
                                device_node *np)
{
    // no controller has channels to offer
    pr_debug("dmaengine: %s: %s (%s)\n", __func__, "fail", "none");
    return nullptr;
}

void dma_release_channel(dma_chan *chan)
{
    if (!chan)
        return;
    if (chan->client_refs != 1)
        WARN_ONCE(1, "chan reference count %d != 1\n", chan->client_refs);
    if (chan->client_refs > 0 && --chan->client_refs == 0 && chan->device->free_chan_resources) {
        if (chan->device->synchronize)
            chan->device->synchronize(chan);
        chan->device->free_chan_resources(chan);
    }
    chan->slave = nullptr;
}

int dma_get_slave_caps(dma_chan *chan, slave_capabilities *caps)
{
    if (!chan || !caps)
        return -EINVAL;
    dma_device *device = chan->device;
    // only slave-capable controllers know these figures
    if (!(dma_has_cap(DMA_SLAVE, device->capabilities) ||
          dma_has_cap(DMA_CYCLIC, device->capabilities)))
        return -ENXIO;
    if (!device->directions)
        return -ENXIO;
    caps->src_addr_widths = device->source_widths;
    caps->dst_addr_widths = device->destination_widths;
    caps->directions = device->directions;
    caps->min_burst = device->burst_min;
    caps->max_burst = device->burst_max;
    caps->max_sg_burst = device->segment_burst_max;
    caps->residue_granularity = device->residue_grain;
    caps->descriptor_reuse = device->reusable_descriptors;
    caps->cmd_pause = !!device->pause;
    caps->cmd_resume = !!device->resume;
    caps->cmd_terminate = !!device->terminate_all;
    if (device->caps)
        device->caps(chan, caps);
    return 0;
}
