#pragma once
// The PL011 driver's shared records: the hardware variants, the port
// record with its DMA state, register access, and the calls between the
// interrupt-driven paths and the DMA paths.
#include <ovrel/serial_core.h>
#include <ovrel/amba/serial.h>
#include <ovrel/io.h>
#include <ovrel/timer.h>
#include <ovrel/completion.h>
#include <ovrel/dmaengine.h>

struct amba_device;
struct clk;

// One kind of hardware.
struct pl011_variant {
    const u16 *reg_offset;
    unsigned int ifls;
    unsigned int fr_busy;
    unsigned int fr_dsr;
    unsigned int fr_cts;
    unsigned int fr_ri;
    unsigned int inv_fr; // XORed into FR before the busy test
    bool access_32b;
    bool oversampling;
    bool dma_threshold;
    bool cts_event_workaround;
    bool always_enabled; // console output never touches CR
    bool fixed_options;  // the console takes the port's fixed rate
    unsigned int (*get_fifosize)(amba_device *dev);
};

// One coherent receive buffer, or the transmit bounce buffer.
struct pl011_dma_buffer {
    dma_addr_t dma;
    size_t len;
    u8 *buf;
};

// Receive DMA: two buffers filled in turn.
struct pl011_dma_rx_state {
    dma_chan *chan;
    completion complete;
    bool use_buf_b; // which buffer the running transfer fills
    pl011_dma_buffer dbuf_a;
    pl011_dma_buffer dbuf_b;
    dma_cookie_t cookie;
    bool running;
    timer_list timer;
    unsigned int last_residue; // bytes still to come when last looked at
    unsigned long last_jiffies; // last activity
    bool auto_poll_rate;
    unsigned int poll_rate;    // ms; 0: no poll timer
    unsigned int poll_timeout; // ms
};

// Transmit DMA: one transfer at a time out of a bounce buffer.
struct pl011_dma_tx_state {
    dma_chan *chan;
    dma_addr_t dma;
    unsigned int len;
    u8 *buf;
    bool queued; // a transfer is in flight and the buffer is mapped
};

// One port, allocated with device lifetime; the uart_port comes first.
struct pl011_port {
    uart_port port;
    const u16 *reg_offset;
    clk *clk;
    const pl011_variant *vendor;
    unsigned int dmacr; // DMA control shadow
    unsigned int im;    // interrupt-mask shadow
    unsigned int old_status;
    unsigned int fifosize;
    unsigned int fixed_baud;
    char type[12];
    bool rs485_tx_started;
    unsigned int rs485_tx_drain_interval; // microseconds
    bool using_tx_dma;
    bool using_rx_dma;
    pl011_dma_rx_state dmarx;
    pl011_dma_tx_state dmatx;
    bool dma_probed;
};

static inline pl011_port *to_pl011(uart_port *port) { return container_of(port, pl011_port, port); }

static inline unsigned int pl011_reg_to_offset(const pl011_port *uap, unsigned int reg)
{
    return uap->reg_offset[reg];
}

static inline unsigned int pl011_read(const pl011_port *uap, unsigned int reg)
{
    u8 __iomem *addr = uap->port.membase + pl011_reg_to_offset(uap, reg);
    return uap->port.iotype == UPIO_MEM32 ? readl_relaxed(addr) : readw_relaxed(addr);
}

static inline void pl011_write(unsigned int val, const pl011_port *uap, unsigned int reg)
{
    u8 __iomem *addr = uap->port.membase + pl011_reg_to_offset(uap, reg);
    if (uap->port.iotype == UPIO_MEM32)
        writel_relaxed(val, addr);
    else
        writew_relaxed((u16)val, addr);
}

// Interrupt-driven paths the DMA paths fall back on (amba-pl011.cpp).
// Moves the receive FIFO into the tty; port lock held.
int pl011_fifo_to_tty(pl011_port *uap);
// Starts interrupt-driven transmission; port lock held.
void pl011_start_tx_pio(pl011_port *uap);

// DMA paths (amba-pl011_dma.cpp). Unless said otherwise the port lock is held.
// Startup and shutdown take the lock themselves.
void pl011_dma_startup(pl011_port *uap);
void pl011_dma_shutdown(pl011_port *uap);
// Gives the channels back (port unregistration).
void pl011_dma_remove(pl011_port *uap);
[[nodiscard]] int pl011_dma_rx_trigger_dma(pl011_port *uap);
// RT or RX interrupt while a receive transfer runs.
void pl011_dma_rx_irq(pl011_port *uap);
// Whether DMA took over the transmission (from the TX interrupt / start_tx).
bool pl011_dma_tx_irq(pl011_port *uap);
bool pl011_dma_tx_start(pl011_port *uap);
void pl011_dma_tx_stop(pl011_port *uap);
void pl011_dma_rx_stop(pl011_port *uap);
// The port's flush_buffer operation.
void pl011_dma_flush_buffer(uart_port *port);
// Timer and DMA engine callbacks.
void pl011_dma_rx_poll(timer_list *t);
void pl011_dma_rx_callback(void *data);
void pl011_dma_tx_callback(void *data);

static inline bool pl011_dma_rx_available(const pl011_port *uap) { return uap->using_rx_dma; }
static inline bool pl011_dma_rx_running(const pl011_port *uap)
{
    return uap->using_rx_dma && uap->dmarx.running;
}
