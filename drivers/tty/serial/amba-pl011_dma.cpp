// PL011 transmit and receive by DMA. Transmission copies the transmit ring
// into a bounce buffer and sends it one transfer at a time; reception runs
// continuously into two coherent buffers used in turn, and the receive
// timeout interrupt or a poll timer collects partly filled ones. Without
// channels the port works by interrupts alone.
//
// Locking: the port lock guards the DMA state and the DMACR and IMSC
// shadows. The completion callbacks and the poll timer take it themselves;
// shutdown clears the DMA requests under it and then terminates the
// channels outside it.
#include "amba-pl011.h"
#include <ovrel/amba/bus.h>
#include <ovrel/dma-mapping.h>
#include <ovrel/tty.h>
#include <ovrel/tty_flip.h>
#include <ovrel/of.h>
#include <ovrel/device.h>
#include <ovrel/slab.h>
#include <ovrel/jiffies.h>
#include <ovrel/printk.h>
#include <ovrel/spinlock.h>
#include <asm/barrier.h>

// Size of the transmit bounce buffer and of each receive buffer.
#define PL011_DMA_BUFFER_SIZE PAGE_SIZE
static_assert(PL011_DMA_BUFFER_SIZE == UART_XMIT_SIZE);

// The DMA watermarks of variants that have them: four entries each way.
#define ST_UART011_DMAWM_RX(n) ((n) << 3)
#define ST_UART011_DMAWM_TX(n) (n)

static device *pl011_dev(pl011_port *uap) { return uap->port.dev; }

static int pl011_dmabuf_init(dma_chan *chan, pl011_dma_buffer *db, dma_transfer_direction dir)
{
    db->buf = (u8 *)dma_alloc_coherent(chan->device->dev, PL011_DMA_BUFFER_SIZE, &db->dma,
                                       GFP_KERNEL);
    if (!db->buf)
        return -ENOMEM;
    db->len = PL011_DMA_BUFFER_SIZE;
    return 0;
}

static void pl011_dmabuf_free(dma_chan *chan, pl011_dma_buffer *db, dma_transfer_direction dir)
{
    if (db->buf)
        dma_free_coherent(chan->device->dev, PL011_DMA_BUFFER_SIZE, db->buf, db->dma);
}

// ---- finding the channels ----

static void pl011_dma_probe(pl011_port *uap)
{
    amba_pl011_data *plat = (amba_pl011_data *)dev_get_platdata(pl011_dev(uap));
    device *dev = pl011_dev(uap);
    dma_chan *chan;

    uap->dma_probed = true;
    chan = dma_request_chan(dev, "tx");
    if (IS_ERR(chan)) {
        if (PTR_ERR(chan) == -EPROBE_DEFER) {
            // the controller may still come: try again at the next startup
            uap->dma_probed = false;
            return;
        }
        // the board data may know a channel the firmware does not
        if (!plat || !plat->dma_filter) {
            dev_info(dev, "no DMA platform data\n");
            return;
        }
        dma_cap_mask_t mask;
        dma_cap_zero(&mask);
        dma_cap_set(DMA_SLAVE, &mask);
        chan = __dma_request_channel(&mask, plat->dma_filter, plat->dma_tx_param, nullptr);
        if (!chan) {
            dev_err(dev, "no TX DMA channel!\n");
            return;
        }
    }

    dma_slave_settings tx_conf = {};
    tx_conf.dst_addr = uap->port.mapbase + pl011_reg_to_offset(uap, REG_DR);
    tx_conf.dst_addr_width = DMA_SLAVE_BUSWIDTH_1_BYTE;
    tx_conf.direction = DMA_MEM_TO_DEV;
    tx_conf.dst_maxburst = uap->fifosize >> 1;
    tx_conf.device_fc = false;
    (void)dmaengine_slave_config(chan, &tx_conf);
    uap->dmatx.chan = chan;
    dev_info(dev, "DMA channel TX %s\n", dma_chan_name(uap->dmatx.chan));

    chan = dma_request_chan(dev, "rx");
    if (IS_ERR(chan))
        chan = nullptr;
    if (!chan && plat && plat->dma_rx_param) {
        dma_cap_mask_t mask;
        dma_cap_zero(&mask);
        dma_cap_set(DMA_SLAVE, &mask);
        chan = __dma_request_channel(&mask, plat->dma_filter, plat->dma_rx_param, nullptr);
        if (!chan) {
            dev_err(dev, "no RX DMA channel!\n");
            return;
        }
    }

    if (chan) {
        slave_capabilities caps;
        // the receive paths need to know how much of a buffer is filled
        if (dma_get_slave_caps(chan, &caps) == 0 &&
            caps.residue_granularity == DMA_RESIDUE_GRANULARITY_DESCRIPTOR) {
            dma_release_channel(chan);
            dev_info(dev, "RX DMA disabled - no residue processing\n");
            return;
        }
        dma_slave_settings rx_conf = {};
        rx_conf.src_addr = uap->port.mapbase + pl011_reg_to_offset(uap, REG_DR);
        rx_conf.src_addr_width = DMA_SLAVE_BUSWIDTH_1_BYTE;
        rx_conf.direction = DMA_DEV_TO_MEM;
        rx_conf.src_maxburst = uap->fifosize >> 2;
        rx_conf.device_fc = false;
        (void)dmaengine_slave_config(chan, &rx_conf);
        uap->dmarx.chan = chan;
        uap->dmarx.auto_poll_rate = false;

        if (plat && plat->dma_rx_poll_enable) {
            if (plat->dma_rx_poll_rate) {
                uap->dmarx.auto_poll_rate = false;
                uap->dmarx.poll_rate = plat->dma_rx_poll_rate;
            } else {
                // 100 ms until the line rate is known
                uap->dmarx.auto_poll_rate = true;
                uap->dmarx.poll_rate = 100;
            }
            uap->dmarx.poll_timeout = plat->dma_rx_poll_timeout ? plat->dma_rx_poll_timeout : 3000;
        } else if (!plat && dev->of_node) {
            uap->dmarx.auto_poll_rate = of_property_read_bool(dev->of_node, "auto-poll");
            if (uap->dmarx.auto_poll_rate) {
                u32 x;
                uap->dmarx.poll_rate =
                    of_property_read_u32(dev->of_node, "poll-rate-ms", &x) == 0 ? x : 100;
                uap->dmarx.poll_timeout =
                    of_property_read_u32(dev->of_node, "poll-timeout-ms", &x) == 0 ? x : 3000;
            }
        }
        dev_info(dev, "DMA channel RX %s\n", dma_chan_name(uap->dmarx.chan));
    }
}

void pl011_dma_remove(pl011_port *uap)
{
    if (uap->dmatx.chan)
        dma_release_channel(uap->dmatx.chan);
    if (uap->dmarx.chan)
        dma_release_channel(uap->dmarx.chan);
}

// ---- transmit ----

static int pl011_dma_tx_refill(pl011_port *uap);

void pl011_dma_tx_callback(void *data)
{
    pl011_port *uap = (pl011_port *)data;
    pl011_dma_tx_state *dmatx = &uap->dmatx;
    unsigned long flags;

    spin_lock_irqsave(&uap->port.lock, flags);
    if (uap->dmatx.queued)
        dma_unmap_single(dmatx->chan->device->dev, dmatx->dma, dmatx->len, DMA_TO_DEVICE);

    unsigned int dmacr = uap->dmacr;
    uap->dmacr = dmacr & ~UART011_TXDMAE;
    pl011_write(uap->dmacr, uap, REG_DMACR);

    // DMA stopped for a flow-control character, transmission stopped, or
    // nothing left: interrupt mode takes over or nothing happens
    if (!(dmacr & UART011_TXDMAE) || uart_tx_stopped(&uap->port) ||
        uart_circ_empty(&uap->port.state->xmit)) {
        uap->dmatx.queued = false;
        spin_unlock_irqrestore(&uap->port.lock, flags);
        return;
    }

    if (pl011_dma_tx_refill(uap) <= 0)
        pl011_start_tx_pio(uap);
    spin_unlock_irqrestore(&uap->port.lock, flags);
}

// 1: a transfer is queued; 0: too little to bother; -EBUSY: failed, the
// characters stay in the ring for interrupt mode.
static int pl011_dma_tx_refill(pl011_port *uap)
{
    pl011_dma_tx_state *dmatx = &uap->dmatx;
    dma_chan *chan = dmatx->chan;
    device *dma_dev = chan->device->dev;
    uart_xmit *xmit = &uap->port.state->xmit;

    unsigned int count = uart_circ_chars_pending(xmit);
    // short bursts go by interrupt: cheaper, and writers are woken in time
    if (count < (uap->fifosize >> 1)) {
        uap->dmatx.queued = false;
        return 0;
    }
    // the last character always goes by interrupt, so that a received XON
    // can start DMA again
    count -= 1;
    if (count > PL011_DMA_BUFFER_SIZE)
        count = PL011_DMA_BUFFER_SIZE;

    if (xmit->tail < xmit->head) {
        memcpy(&dmatx->buf[0], &xmit->buf[xmit->tail], count);
    } else {
        size_t first = UART_XMIT_SIZE - (size_t)xmit->tail;
        if (first > count)
            first = count;
        size_t second = count - first;
        memcpy(&dmatx->buf[0], &xmit->buf[xmit->tail], first);
        if (second)
            memcpy(&dmatx->buf[first], &xmit->buf[0], second);
    }

    dmatx->len = count;
    dmatx->dma = dma_map_single(dma_dev, dmatx->buf, count, DMA_TO_DEVICE);
    if (dma_mapping_error(dma_dev, dmatx->dma)) {
        uap->dmatx.queued = false;
        dev_dbg(pl011_dev(uap), "unable to map TX DMA\n");
        return -EBUSY;
    }

    dma_async_tx_descriptor *desc = dmaengine_prep_slave_single(
        chan, dmatx->dma, dmatx->len, DMA_MEM_TO_DEV, DMA_PREP_INTERRUPT | DMA_CTRL_ACK);
    if (!desc) {
        dma_unmap_single(dma_dev, dmatx->dma, dmatx->len, DMA_TO_DEVICE);
        uap->dmatx.queued = false;
        // the characters stay in the ring: interrupt mode sends them
        dev_dbg(pl011_dev(uap), "TX DMA busy\n");
        return -EBUSY;
    }

    desc->callback = pl011_dma_tx_callback;
    desc->callback_arg = uap;
    (void)dmaengine_submit(desc);
    dma_async_issue_pending(chan);

    uap->dmacr |= UART011_TXDMAE;
    pl011_write(uap->dmacr, uap, REG_DMACR);
    uap->dmatx.queued = true;

    // the ring moves on now; the data lives in the bounce buffer
    xmit->tail = (int)(((unsigned int)xmit->tail + count) & (UART_XMIT_SIZE - 1));
    uap->port.icount.tx += count;
    if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
        uart_write_wakeup(&uap->port);
    return 1;
}

bool pl011_dma_tx_irq(pl011_port *uap)
{
    if (!uap->using_tx_dma)
        return false;
    // a TX interrupt while queued: a flow-control character went out;
    // let DMA load the FIFO again
    if (uap->dmatx.queued) {
        uap->dmacr |= UART011_TXDMAE;
        pl011_write(uap->dmacr, uap, REG_DMACR);
        uap->im &= ~UART011_TXIS;
        pl011_write(uap->im, uap, REG_IMSC);
        return true;
    }
    if (pl011_dma_tx_refill(uap) > 0) {
        uap->im &= ~UART011_TXIS;
        pl011_write(uap->im, uap, REG_IMSC);
        return true;
    }
    return false;
}

void pl011_dma_tx_stop(pl011_port *uap)
{
    if (uap->dmatx.queued) {
        uap->dmacr &= ~UART011_TXDMAE;
        pl011_write(uap->dmacr, uap, REG_DMACR);
    }
}

bool pl011_dma_tx_start(pl011_port *uap)
{
    if (!uap->using_tx_dma)
        return false;

    if (!uap->port.x_char) {
        bool ret = true;
        if (!uap->dmatx.queued) {
            if (pl011_dma_tx_refill(uap) > 0) {
                uap->im &= ~UART011_TXIS;
                pl011_write(uap->im, uap, REG_IMSC);
            } else {
                ret = false;
            }
        } else if (!(uap->dmacr & UART011_TXDMAE)) {
            uap->dmacr |= UART011_TXDMAE;
            pl011_write(uap->dmacr, uap, REG_DMACR);
        }
        return ret;
    }

    // a flow-control character jumps the queue: DMA stops loading the FIFO
    unsigned int dmacr = uap->dmacr;
    uap->dmacr &= ~UART011_TXDMAE;
    pl011_write(uap->dmacr, uap, REG_DMACR);

    if (pl011_read(uap, REG_FR) & UART01x_FR_TXFF) {
        // no room: the TX interrupt sends it
        return false;
    }
    pl011_write(uap->port.x_char, uap, REG_DR);
    uap->port.icount.tx++;
    uap->port.x_char = 0;

    uap->dmacr = dmacr;
    pl011_write(dmacr, uap, REG_DMACR);
    return true;
}

void pl011_dma_flush_buffer(uart_port *port)
{
    pl011_port *uap = to_pl011(port);
    if (!uap->using_tx_dma)
        return;
    (void)dmaengine_terminate_async(uap->dmatx.chan);
    if (uap->dmatx.queued) {
        dma_unmap_single(uap->dmatx.chan->device->dev, uap->dmatx.dma, uap->dmatx.len,
                         DMA_TO_DEVICE);
        uap->dmatx.queued = false;
        uap->dmacr &= ~UART011_TXDMAE;
        pl011_write(uap->dmacr, uap, REG_DMACR);
    }
}

// ---- receive ----

int pl011_dma_rx_trigger_dma(pl011_port *uap)
{
    dma_chan *rxchan = uap->dmarx.chan;
    pl011_dma_rx_state *dmarx = &uap->dmarx;

    if (!rxchan)
        return -EIO;

    pl011_dma_buffer *dbuf = uap->dmarx.use_buf_b ? &uap->dmarx.dbuf_b : &uap->dmarx.dbuf_a;
    dma_async_tx_descriptor *desc = dmaengine_prep_slave_single(
        rxchan, dbuf->dma, dbuf->len, DMA_DEV_TO_MEM, DMA_PREP_INTERRUPT | DMA_CTRL_ACK);
    if (!desc) {
        // no descriptor now: interrupt mode until the next try
        uap->dmarx.running = false;
        (void)dmaengine_terminate_async(rxchan);
        return -EBUSY;
    }

    desc->callback = pl011_dma_rx_callback;
    desc->callback_arg = uap;
    dmarx->cookie = dmaengine_submit(desc);
    dma_async_issue_pending(rxchan);

    uap->dmacr |= UART011_RXDMAE;
    pl011_write(uap->dmacr, uap, REG_DMACR);
    uap->dmarx.running = true;

    uap->im &= ~UART011_RXIS;
    pl011_write(uap->im, uap, REG_IMSC);
    return 0;
}

// Hands `pending` bytes of a receive buffer to the tty; with readfifo the
// FIFO's leftovers (and any error characters, which stop the DMA request)
// follow.
static void pl011_dma_rx_chars(pl011_port *uap, u32 pending, bool use_buf_b, bool readfifo)
    __no_thread_safety_analysis /* drops the caller's port lock to push */
{
    tty_port *port = &uap->port.state->port;
    pl011_dma_buffer *dbuf = use_buf_b ? &uap->dmarx.dbuf_b : &uap->dmarx.dbuf_a;
    size_t dma_count = 0;
    pl011_dma_rx_state *dmarx = &uap->dmarx;
    size_t dmataken = 0;

    if (uap->dmarx.poll_rate) {
        // what the poll timer has already passed on
        dmataken = dbuf->len - dmarx->last_residue;
        if (pending >= dmataken)
            pending -= (u32)dmataken;
    }

    if (pending) {
        dma_count = tty_insert_flip_string(port, dbuf->buf + dmataken, pending);
        uap->port.icount.rx += (u32)dma_count;
        if (dma_count < pending)
            dev_warn(pl011_dev(uap), "couldn't insert all characters (TTY is full?)\n");
    }

    if (uap->dmarx.poll_rate)
        dmarx->last_residue = (unsigned int)dbuf->len;

    if (dma_count == pending && readfifo) {
        // receive errors show only in the FIFO
        pl011_write(UART011_OEIS | UART011_BEIS | UART011_PEIS | UART011_FEIS, uap, REG_ICR);
        (void)pl011_fifo_to_tty(uap);
    }

    spin_unlock(&uap->port.lock);
    tty_flip_buffer_push(port);
    spin_lock(&uap->port.lock);
}

void pl011_dma_rx_irq(pl011_port *uap)
{
    pl011_dma_rx_state *dmarx = &uap->dmarx;
    dma_chan *rxchan = dmarx->chan;
    pl011_dma_buffer *dbuf = dmarx->use_buf_b ? &dmarx->dbuf_b : &dmarx->dbuf_a;
    dma_status_record state;

    // hold the transfer still while its residue is read
    if (dmaengine_pause(rxchan))
        dev_err(pl011_dev(uap), "unable to pause DMA transfer\n");
    dma_status dmastat = rxchan->device->tx_status(rxchan, dmarx->cookie, &state);
    if (dmastat != DMA_PAUSED)
        dev_err(pl011_dev(uap), "unable to pause DMA transfer\n");

    uap->dmacr &= ~UART011_RXDMAE;
    pl011_write(uap->dmacr, uap, REG_DMACR);
    uap->dmarx.running = false;

    size_t pending = dbuf->len - state.residue;
    if (pending > PL011_DMA_BUFFER_SIZE)
        pending = PL011_DMA_BUFFER_SIZE;
    (void)dmaengine_terminate_async(rxchan);

    pl011_dma_rx_chars(uap, (u32)pending, dmarx->use_buf_b, true);

    // the other buffer takes the next characters
    dmarx->use_buf_b = !dmarx->use_buf_b;
    if (pl011_dma_rx_trigger_dma(uap)) {
        dev_dbg(pl011_dev(uap), "could not retrigger RX DMA job fall back to interrupt mode\n");
        uap->im |= UART011_RXIS;
        pl011_write(uap->im, uap, REG_IMSC);
    }
}

void pl011_dma_rx_callback(void *data)
{
    pl011_port *uap = (pl011_port *)data;
    pl011_dma_rx_state *dmarx = &uap->dmarx;
    dma_chan *rxchan = dmarx->chan;
    bool lastbuf = dmarx->use_buf_b;
    pl011_dma_buffer *dbuf = lastbuf ? &dmarx->dbuf_b : &dmarx->dbuf_a;
    dma_status_record state;

    spin_lock_irq(&uap->port.lock);
    // a buffer filled up before any receive timeout
    (void)rxchan->device->tx_status(rxchan, dmarx->cookie, &state);
    size_t pending = dbuf->len - state.residue;
    if (pending > PL011_DMA_BUFFER_SIZE)
        pending = PL011_DMA_BUFFER_SIZE;
    (void)dmaengine_terminate_async(rxchan);

    uap->dmarx.running = false;
    dmarx->use_buf_b = !lastbuf;
    // keep the hardware receiving while the CPU copies the full buffer
    int ret = pl011_dma_rx_trigger_dma(uap);

    pl011_dma_rx_chars(uap, (u32)pending, lastbuf, false);
    spin_unlock_irq(&uap->port.lock);

    if (ret) {
        dev_dbg(pl011_dev(uap), "could not retrigger RX DMA job fall back to interrupt mode\n");
        spin_lock_irq(&uap->port.lock);
        uap->im |= UART011_RXIS;
        pl011_write(uap->im, uap, REG_IMSC);
        spin_unlock_irq(&uap->port.lock);
    }
}

void pl011_dma_rx_stop(pl011_port *uap)
{
    if (!uap->using_rx_dma)
        return;
    uap->dmacr &= ~UART011_RXDMAE;
    pl011_write(uap->dmacr, uap, REG_DMACR);
}

void pl011_dma_rx_poll(timer_list *t)
{
    pl011_port *uap = from_timer(uap, t, dmarx.timer);
    tty_port *port = &uap->port.state->port;
    pl011_dma_rx_state *dmarx = &uap->dmarx;
    dma_chan *rxchan = uap->dmarx.chan;
    pl011_dma_buffer *dbuf = dmarx->use_buf_b ? &dmarx->dbuf_b : &dmarx->dbuf_a;
    dma_status_record state;

    (void)rxchan->device->tx_status(rxchan, dmarx->cookie, &state);
    if (state.residue < dmarx->last_residue) {
        size_t dmataken = dbuf->len - dmarx->last_residue;
        size_t size = dmarx->last_residue - state.residue;
        size_t dma_count = tty_insert_flip_string(port, dbuf->buf + dmataken, size);
        if (dma_count == size)
            dmarx->last_residue = state.residue;
        dmarx->last_jiffies = jiffies;
    }
    tty_flip_buffer_push(port);

    // a quiet line goes back to interrupt mode; the next received
    // character starts DMA again
    if (jiffies_to_msecs(jiffies - dmarx->last_jiffies) > uap->dmarx.poll_timeout) {
        unsigned long flags;
        spin_lock_irqsave(&uap->port.lock, flags);
        pl011_dma_rx_stop(uap);
        uap->im |= UART011_RXIS;
        pl011_write(uap->im, uap, REG_IMSC);
        spin_unlock_irqrestore(&uap->port.lock, flags);

        uap->dmarx.running = false;
        (void)dmaengine_terminate_async(rxchan);
        del_timer(&uap->dmarx.timer);
    } else {
        mod_timer(&uap->dmarx.timer, jiffies + msecs_to_jiffies(uap->dmarx.poll_rate));
    }
}

// ---- startup and shutdown ----

void pl011_dma_startup(pl011_port *uap)
{
    if (!uap->dma_probed)
        pl011_dma_probe(uap);
    if (!uap->dmatx.chan)
        return;

    uap->dmatx.buf = (u8 *)kmalloc(PL011_DMA_BUFFER_SIZE, GFP_KERNEL | __GFP_DMA);
    if (!uap->dmatx.buf) {
        dev_err(pl011_dev(uap), "no memory for DMA TX buffer\n");
        uap->port.fifosize = uap->fifosize;
        return;
    }
    uap->dmatx.len = PL011_DMA_BUFFER_SIZE;

    // the serial core sees the bounce buffer as the FIFO
    uap->port.fifosize = PL011_DMA_BUFFER_SIZE;
    uap->using_tx_dma = true;

    if (uap->dmarx.chan) {
        if (pl011_dmabuf_init(uap->dmarx.chan, &uap->dmarx.dbuf_a, DMA_DEV_TO_MEM)) {
            dev_err(pl011_dev(uap), "failed to init DMA %s: %d\n", "RX buffer A", -ENOMEM);
            goto skip_rx;
        }
        if (pl011_dmabuf_init(uap->dmarx.chan, &uap->dmarx.dbuf_b, DMA_DEV_TO_MEM)) {
            dev_err(pl011_dev(uap), "failed to init DMA %s: %d\n", "RX buffer B", -ENOMEM);
            pl011_dmabuf_free(uap->dmarx.chan, &uap->dmarx.dbuf_a, DMA_DEV_TO_MEM);
            uap->dmarx.dbuf_a.buf = nullptr;
            goto skip_rx;
        }
        uap->using_rx_dma = true;
    }
skip_rx:
    // a receive error stops the DMA request, so it is seen in the FIFO
    uap->dmacr |= UART011_DMAONERR;
    pl011_write(uap->dmacr, uap, REG_DMACR);

    if (uap->vendor->dma_threshold)
        pl011_write(ST_UART011_DMAWM_RX(4) | ST_UART011_DMAWM_TX(4), uap, REG_ST_DMAWM);

    if (uap->using_rx_dma) {
        if (pl011_dma_rx_trigger_dma(uap))
            dev_dbg(pl011_dev(uap),
                    "could not trigger initial RX DMA job, fall back to interrupt mode\n");
        if (uap->dmarx.poll_rate) {
            timer_setup(&uap->dmarx.timer, pl011_dma_rx_poll, 0);
            mod_timer(&uap->dmarx.timer, jiffies + msecs_to_jiffies(uap->dmarx.poll_rate));
            uap->dmarx.last_residue = PL011_DMA_BUFFER_SIZE;
            uap->dmarx.last_jiffies = jiffies;
        }
    }
}

void pl011_dma_shutdown(pl011_port *uap)
{
    if (!(uap->using_tx_dma || uap->using_rx_dma))
        return;

    // let the transmitter drain
    while (pl011_read(uap, REG_FR) & uap->vendor->fr_busy)
        cpu_relax();

    spin_lock_irq(&uap->port.lock);
    uap->dmacr &= ~(UART011_DMAONERR | UART011_RXDMAE | UART011_TXDMAE);
    pl011_write(uap->dmacr, uap, REG_DMACR);
    spin_unlock_irq(&uap->port.lock);

    if (uap->using_tx_dma) {
        (void)dmaengine_terminate_sync(uap->dmatx.chan);
        if (uap->dmatx.queued) {
            dma_unmap_single(uap->dmatx.chan->device->dev, uap->dmatx.dma, uap->dmatx.len,
                             DMA_TO_DEVICE);
            uap->dmatx.queued = false;
        }
        kfree(uap->dmatx.buf);
        uap->dmatx.buf = nullptr;
        uap->using_tx_dma = false;
    }

    if (uap->using_rx_dma) {
        if (uap->dmarx.poll_rate)
            del_timer_sync(&uap->dmarx.timer);
        (void)dmaengine_terminate_sync(uap->dmarx.chan);
        pl011_dmabuf_free(uap->dmarx.chan, &uap->dmarx.dbuf_a, DMA_DEV_TO_MEM);
        pl011_dmabuf_free(uap->dmarx.chan, &uap->dmarx.dbuf_b, DMA_DEV_TO_MEM);
        uap->dmarx.dbuf_a.buf = nullptr;
        uap->dmarx.dbuf_b.buf = nullptr;
        uap->using_rx_dma = false;
    }
}
