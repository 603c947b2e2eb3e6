#pragma once
// The DMA engine as its clients see it: a channel of a DMA controller is
// requested by the name the client's firmware description gives it,
// configured for one peripheral, and fed prepared transfers that complete
// through a callback. Preparation, submission, issue-pending, status and
// terminate may be called from atomic context; synchronize may sleep.
#include <ovrel/types.h>
#include <ovrel/list.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/scatterlist.h>

struct device;
struct device_node;

typedef s32 dma_cookie_t;
// A cookie below this marks a failed submission.
#define DMA_MIN_COOKIE 1
static inline int dma_submit_error(dma_cookie_t cookie) { return cookie < 0 ? cookie : 0; }

// Status of a transfer.
enum dma_status {
    DMA_COMPLETE = 0,
    DMA_IN_PROGRESS = 1,
    DMA_PAUSED = 2,
    DMA_ERROR = 3,
    DMA_OUT_OF_ORDER = 4,
};

// Transfer types; a controller's capability mask holds one bit per type.
enum dma_transaction_type {
    DMA_MEMCPY = 0,
    DMA_XOR,
    DMA_PQ,
    DMA_XOR_VAL,
    DMA_PQ_VAL,
    DMA_MEMSET,
    DMA_MEMSET_SG,
    DMA_INTERRUPT,
    DMA_PRIVATE,
    DMA_ASYNC_TX,
    DMA_SLAVE,
    DMA_CYCLIC,
    DMA_INTERLEAVE,
    DMA_COMPLETION_NO_ORDER,
    DMA_REPEAT,
    DMA_LOAD_EOT,
    DMA_TX_TYPE_END,
};
typedef u64 dma_cap_mask_t;
static inline void dma_cap_zero(dma_cap_mask_t *mask) { *mask = 0; }
static inline void dma_cap_set(dma_transaction_type t, dma_cap_mask_t *mask) { *mask |= 1ULL << t; }
static inline bool dma_has_cap(dma_transaction_type t, dma_cap_mask_t mask) { return mask >> t & 1; }

enum dma_transfer_direction {
    DMA_MEM_TO_MEM = 0,
    DMA_MEM_TO_DEV = 1,
    DMA_DEV_TO_MEM = 2,
    DMA_DEV_TO_DEV = 3,
};

enum dma_slave_buswidth {
    DMA_SLAVE_BUSWIDTH_UNDEFINED = 0,
    DMA_SLAVE_BUSWIDTH_1_BYTE = 1,
    DMA_SLAVE_BUSWIDTH_2_BYTES = 2,
    DMA_SLAVE_BUSWIDTH_3_BYTES = 3,
    DMA_SLAVE_BUSWIDTH_4_BYTES = 4,
    DMA_SLAVE_BUSWIDTH_8_BYTES = 8,
};

// Preparation flags.
enum : unsigned long {
    DMA_PREP_INTERRUPT = 1UL << 0, // raise the completion callback
    DMA_CTRL_ACK = 1UL << 1,       // nothing is chained on it: recycle after completion
};

// How precisely a controller reports the bytes still to come.
enum dma_residue_granularity {
    DMA_RESIDUE_GRANULARITY_DESCRIPTOR = 0, // only all or nothing
    DMA_RESIDUE_GRANULARITY_SEGMENT = 1,
    DMA_RESIDUE_GRANULARITY_BURST = 2,
};

// The peripheral side of a slave transfer.
struct dma_slave_settings {
    dma_transfer_direction direction;
    dma_addr_t src_addr;
    dma_addr_t dst_addr;
    dma_slave_buswidth src_addr_width;
    dma_slave_buswidth dst_addr_width;
    u32 src_maxburst;
    u32 dst_maxburst;
    u32 src_port_window_size;
    u32 dst_port_window_size;
    bool device_fc; // the peripheral is the flow controller
    void *peripheral_config;
    size_t peripheral_size;
};

// What a channel can do for slave transfers.
struct slave_capabilities {
    u32 src_addr_widths;
    u32 dst_addr_widths;
    u32 directions;
    u32 min_burst;
    u32 max_burst;
    u32 max_sg_burst;
    bool cmd_pause;
    bool cmd_resume;
    bool cmd_terminate;
    dma_residue_granularity residue_granularity;
    bool descriptor_reuse;
};

// Filled by a status query.
struct dma_status_record {
    dma_cookie_t last;
    dma_cookie_t used;
    u32 residue;
    u32 in_flight_bytes;
};

struct dma_chan;
struct dma_async_tx_descriptor;
typedef void (*dma_async_tx_callback)(void *param);
typedef bool (*dma_filter_fn)(dma_chan *chan, void *param);

// One prepared transfer, embedded in the controller's own descriptor.
struct dma_async_tx_descriptor {
    dma_cookie_t cookie;
    unsigned long flags;
    dma_addr_t phys;
    dma_chan *chan;
    dma_cookie_t (*submit)(dma_async_tx_descriptor *tx);
    dma_async_tx_callback callback;
    void *callback_arg;
};

// A DMA controller; its operation slots, an empty slot meaning "not
// supported".
struct dma_device {
    list_head channels;
    list_head list_node;
    dma_cap_mask_t capabilities;
    device *dev;
    u32 source_widths;
    u32 destination_widths;
    u32 directions;
    u32 burst_min;
    u32 burst_max;
    u32 segment_burst_max;
    bool reusable_descriptors;
    dma_residue_granularity residue_grain;

    int (*alloc_chan_resources)(dma_chan *chan);
    void (*free_chan_resources)(dma_chan *chan);
    dma_async_tx_descriptor *(*prep_slave_sg)(dma_chan *chan, scatterlist *sgl,
                                              unsigned int sg_len,
                                              dma_transfer_direction direction,
                                              unsigned long flags, void *context);
    void (*caps)(dma_chan *chan, slave_capabilities *caps);
    int (*slave_config)(dma_chan *chan, dma_slave_settings *config);
    int (*pause)(dma_chan *chan);
    int (*resume)(dma_chan *chan);
    int (*terminate_all)(dma_chan *chan);
    void (*synchronize)(dma_chan *chan);
    dma_status (*tx_status)(dma_chan *chan, dma_cookie_t cookie, dma_status_record *state);
    void (*issue_pending)(dma_chan *chan);
};

// One channel, embedded in the controller's own channel record.
struct dma_chan {
    dma_device *device;
    struct device *slave;   // the client that requested it by name
    dma_cookie_t cookie;    // last assigned
    dma_cookie_t done_cookie; // last completed
    int channel_number;
    const char *name;       // "dma:<channel name>" while requested by name
    list_head node;
    int client_refs;
    void *private_;
};

// ---- requesting channels ----

// The channel `name` of the client `dev` as its firmware description names
// it; -EPROBE_DEFER when its controller may still appear, another error
// pointer when there is none.
[[nodiscard]] dma_chan *dma_request_chan(device *dev, const char *name);
// Any free channel with the capabilities of mask that fn accepts, or null.
[[nodiscard]] dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn,
                                              void *fn_param, device_node *np);
static inline dma_chan *dma_request_slave_channel_compat(dma_cap_mask_t mask, dma_filter_fn fn,
                                                         void *fn_param, device *dev,
                                                         const char *name)
{
    dma_chan *chan = dma_request_chan(dev, name);
    if (!IS_ERR(chan))
        return chan;
    if (!fn || !fn_param)
        return nullptr;
    return __dma_request_channel(&mask, fn, fn_param, nullptr);
}
void dma_release_channel(dma_chan *chan);
// 0 and the channel's slave capabilities in *caps, or a negative error.
[[nodiscard]] int dma_get_slave_caps(dma_chan *chan, slave_capabilities *caps);

// ---- using a channel ----

static inline const char *dma_chan_name(const dma_chan *chan) { return chan->name ? chan->name : "dma"; }

[[nodiscard]] static inline int dmaengine_slave_config(dma_chan *chan, dma_slave_settings *config)
{
    if (chan->device->slave_config)
        return chan->device->slave_config(chan, config);
    return -ENOSYS;
}

static inline dma_async_tx_descriptor *dmaengine_prep_slave_single(dma_chan *chan, dma_addr_t buf,
                                                                   size_t len,
                                                                   dma_transfer_direction dir,
                                                                   unsigned long flags)
{
    if (!chan || !chan->device || !chan->device->prep_slave_sg)
        return nullptr;
    scatterlist sg;
    sg_init_table(&sg, 1);
    sg_dma_address(&sg) = buf;
    sg_dma_len(&sg) = (u32)len;
    return chan->device->prep_slave_sg(chan, &sg, 1, dir, flags, nullptr);
}

static inline dma_cookie_t dmaengine_submit(dma_async_tx_descriptor *desc) { return desc->submit(desc); }

static inline void dma_async_issue_pending(dma_chan *chan) { chan->device->issue_pending(chan); }

[[nodiscard]] static inline int dmaengine_pause(dma_chan *chan)
{
    if (chan->device->pause)
        return chan->device->pause(chan);
    return -ENOSYS;
}

static inline dma_status dmaengine_tx_status(dma_chan *chan, dma_cookie_t cookie,
                                             dma_status_record *state)
{
    return chan->device->tx_status(chan, cookie, state);
}

// Stops the channel's transfers without waiting for running callbacks.
static inline int dmaengine_terminate_async(dma_chan *chan)
{
    if (chan->device->terminate_all)
        return chan->device->terminate_all(chan);
    return -ENOSYS;
}
// Waits until no callback of a terminated transfer runs any more; may sleep.
static inline void dmaengine_synchronize(dma_chan *chan)
{
    if (chan->device->synchronize)
        chan->device->synchronize(chan);
}
static inline int dmaengine_terminate_sync(dma_chan *chan)
{
    int ret = dmaengine_terminate_async(chan);
    if (ret)
        return ret;
    dmaengine_synchronize(chan);
    return 0;
}
