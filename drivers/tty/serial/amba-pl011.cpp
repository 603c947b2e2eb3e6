// Driver of the PrimeCell PL011 UART, of its deeper-FIFO variant with 8x
// oversampling, and of the generic server UART (a PL011 subset at fixed
// settings). All ports form one serial driver "ttyAMA" with one console.
#include "amba-pl011.h"
#include <ovrel/serial_core.h>
#include <ovrel/amba/serial.h>
#include <ovrel/amba/bus.h>
#include <ovrel/platform_device.h>
#include <ovrel/tty.h>
#include <ovrel/tty_flip.h>
#include <ovrel/clk.h>
#include <ovrel/io.h>
#include <ovrel/of.h>
#include <ovrel/property.h>
#include <ovrel/interrupt.h>
#include <ovrel/delay.h>
#include <ovrel/device.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/panic.h>
#include <ovrel/init.h>
#include <ovrel/printk.h>
#include <ovrel/kernel.h>
#include <ovrel/irq.h>
#include <ovrel/jiffies.h>
#include <uapi/ovrel/serial.h>

// Connects the UARTs to the serial core: probing fills a pl011_port, stores it in an amba_ports
// slot and adds it to the one shared uart_driver. Once a port is open, pl011_int moves received
// characters to the tty and refills the transmit FIFO from the circular buffer. Port operations,
// interrupt handler and DMA helpers share the port lock and im, the shadow of the interrupt mask.
// The console finds its port through the same slot but polls the FIFO, so the slot must be filled
// before the port is added.
#define UART_NR 14
#define SERIAL_AMBA_MAJOR 204
#define SERIAL_AMBA_MINOR 64
#define SERIAL_AMBA_NR UART_NR
// Bounds the rounds of one pl011_int call, so a source that stays asserted cannot hold the CPU for
// ever. The counter is tested before it is decremented, so 256 allows 257 rounds.
#define AMBA_ISR_PASS_LIMIT 256
// The error flags arrive in the same word as the character they belong to, above its eight data
// bits. One test against this mask keeps error handling out of the path of good characters.
#define UART_DR_ERROR (UART011_DR_OE | UART011_DR_BE | UART011_DR_PE | UART011_DR_FE)

// Both line-control entries hold the same offset, which is how pl011_split_lcrh learns that there
// is one register. Entries not named are zero, so the REG_ST registers must not be accessed on a
// part that uses this table.
static const u16 pl011_std_offsets[REG_ARRAY_SIZE] = {
    [REG_DR] = UART01x_DR,
    [REG_FR] = UART01x_FR,
    [REG_LCRH_RX] = UART011_LCRH,
    [REG_LCRH_TX] = UART011_LCRH,
    [REG_IBRD] = UART011_IBRD,
    [REG_FBRD] = UART011_FBRD,
    [REG_CR] = UART011_CR,
    [REG_IFLS] = UART011_IFLS,
    [REG_IMSC] = UART011_IMSC,
    [REG_RIS] = UART011_RIS,
    [REG_MIS] = UART011_MIS,
    [REG_ICR] = UART011_ICR,
    [REG_DMACR] = UART011_DMACR,
};

// Receive and transmit line control have separate offsets here, so a change of line settings takes
// two writes.
static const u16 pl011_st_offsets[REG_ARRAY_SIZE] = {
    [REG_DR] = UART01x_DR,
    [REG_ST_DMAWM] = ST_UART011_DMAWM,
    [REG_ST_TIMEOUT] = ST_UART011_TIMEOUT,
    [REG_FR] = UART01x_FR,
    [REG_LCRH_RX] = ST_UART011_LCRH_RX,
    [REG_LCRH_TX] = UART011_LCRH,
    [REG_IBRD] = UART011_IBRD,
    [REG_FBRD] = UART011_FBRD,
    [REG_CR] = UART011_CR,
    [REG_IFLS] = UART011_IFLS,
    [REG_IMSC] = UART011_IMSC,
    [REG_RIS] = UART011_RIS,
    [REG_MIS] = UART011_MIS,
    [REG_ICR] = UART011_ICR,
    [REG_DMACR] = UART011_DMACR,
    [REG_ST_XFCR] = ST_UART011_XFCR,
    [REG_ST_XON1] = ST_UART011_XON1,
    [REG_ST_XON2] = ST_UART011_XON2,
    [REG_ST_XOFF1] = ST_UART011_XOFF1,
    [REG_ST_XOFF2] = ST_UART011_XOFF2,
    [REG_ST_ITCR] = ST_UART011_ITCR,
    [REG_ST_ITIP] = ST_UART011_ITIP,
    [REG_ST_ABCR] = ST_UART011_ABCR,
    [REG_ST_ABIMSC] = ST_UART011_ABIMSC,
};

// Revisions 0 to 2 count as 16 entries deep, revision 3 and later as 32. The depth sizes the
// transmit burst and the drain loops.
static unsigned int get_fifosize_arm(amba_device *dev) { return amba_rev(dev) < 3 ? 16 : 32; }
static unsigned int get_fifosize_st(amba_device *dev) { return 64; }

static const pl011_variant variant_arm = {
    .reg_offset = pl011_std_offsets,
    .ifls = UART011_IFLS_RX4_8 | UART011_IFLS_TX4_8,
    .fr_busy = UART01x_FR_BUSY,
    .fr_dsr = UART01x_FR_DSR,
    .fr_cts = UART01x_FR_CTS,
    .fr_ri = UART011_FR_RI,
    .get_fifosize = get_fifosize_arm,
};

// oversampling lowers the clock divider in pl011_set_termios from 16 to 8, which doubles the
// highest rate.
static const pl011_variant variant_st = {
    .reg_offset = pl011_st_offsets,
    .ifls = UART011_IFLS_RX_HALF | UART011_IFLS_TX_HALF,
    .fr_busy = UART01x_FR_BUSY,
    .fr_dsr = UART01x_FR_DSR,
    .fr_cts = UART01x_FR_CTS,
    .fr_ri = UART011_FR_RI,
    .oversampling = true,
    .dma_threshold = true,
    .cts_event_workaround = true,
    .get_fifosize = get_fifosize_st,
};

// always_enabled keeps the console away from the control register, and fixed_options makes it use
// fixed_baud instead of option text. get_fifosize and ifls are left out because sbsa_uart_probe
// sets the depth itself and sbsa_uart_startup writes no FIFO levels.
static const pl011_variant variant_sbsa = {
    .reg_offset = pl011_std_offsets,
    .fr_busy = UART01x_FR_BUSY,
    .fr_dsr = UART01x_FR_DSR,
    .fr_cts = UART01x_FR_CTS,
    .fr_ri = UART011_FR_RI,
    .access_32b = true,
    .always_enabled = true,
    .fixed_options = true,
};

// The erratum-44 part: BUSY cannot be trusted, an empty transmit FIFO is
// the busy test (TXFE inverted). Chosen when the firmware reports the
// erratum (see sbsa_uart_probe).
[[maybe_unused]] static const pl011_variant variant_qdt_qdf2400_e44 = {
    .reg_offset = pl011_std_offsets,
    .fr_busy = UART011_FR_TXFE,
    .fr_dsr = UART01x_FR_DSR,
    .fr_cts = UART01x_FR_CTS,
    .fr_ri = UART011_FR_RI,
    .inv_fr = UART011_FR_TXFE,
    .access_32b = true,
    .always_enabled = true,
    .fixed_options = true,
};

static bool pl011_split_lcrh(const pl011_port *uap)
{
    return pl011_reg_to_offset(uap, REG_LCRH_RX) != pl011_reg_to_offset(uap, REG_LCRH_TX);
}

// Both directions must get the same frame format. On a part with a single register the first write
// covers both.
static void pl011_write_lcr_h(pl011_port *uap, unsigned int lcr_h)
{
    pl011_write(lcr_h, uap, REG_LCRH_RX);
    if (pl011_split_lcrh(uap)) {
        // at least ten bus clocks between the two line-control writes
        for (int i = 0; i < 10; ++i)
            pl011_write(0xff, uap, REG_MIS);
        pl011_write(lcr_h, uap, REG_LCRH_TX);
    }
}

// ---- receive ----

int pl011_fifo_to_tty(pl011_port *uap) __no_thread_safety_analysis /* drops the caller's port lock around sysrq */
{
    // Counts characters taken from the FIFO, including those swallowed as a break or sysrq. The
    // limit of 256 ends the loop even when the line refills the FIFO as fast as it is drained.
    unsigned int fifotaken = 0;
    for (; fifotaken != 256; fifotaken++) {
        // The flag register has to be read before the data register, since reading an empty FIFO
        // would yield a character that never arrived.
        unsigned int status = pl011_read(uap, REG_FR);
        if (status & UART01x_FR_RXFE)
            break;
        // the dummy bit lets a CREAD-less line drop everything
        unsigned int ch = pl011_read(uap, REG_DR) | UART_DUMMY_DR_RX;
        unsigned int flag = TTY_NORMAL;
        uap->port.icount.rx++;

        if (unlikely(ch & UART_DR_ERROR)) {
            if (ch & UART011_DR_BE) {
                // A break also looks like a framing or parity error. Dropping those two flags
                // makes it count once, as a break.
                ch &= ~(UART011_DR_FE | UART011_DR_PE);
                uap->port.icount.brk++;
                if (uart_handle_break(&uap->port))
                    continue;
            } else if (ch & UART011_DR_PE) {
                uap->port.icount.parity++;
            } else if (ch & UART011_DR_FE) {
                uap->port.icount.frame++;
            }
            // Overrun is tested apart from the other errors because it tells of lost characters
            // and can accompany any of them, or a good character.
            if (ch & UART011_DR_OE)
                uap->port.icount.overrun++;
            // The counters were updated before this masking, while the tty is told just of the
            // errors the line settings ask for. If the mask drops the parity bit, for example, the
            // character goes on as TTY_NORMAL.
            ch &= uap->port.read_status_mask;
            if (ch & UART011_DR_BE)
                flag = TTY_BREAK;
            else if (ch & UART011_DR_PE)
                flag = TTY_PARITY;
            else if (ch & UART011_DR_FE)
                flag = TTY_FRAME;
        }

        // The sysrq handler may do a great deal, printing included, so it runs without the port
        // lock. Port state can change meanwhile; the code after it relies on the local character,
        // flag and count.
        spin_unlock(&uap->port.lock);
        bool sysrq = uart_handle_sysrq_char(&uap->port, ch & 255);
        spin_lock(&uap->port.lock);
        // The overrun bit is passed separately so that the core can add an overrun mark next to
        // the character.
        if (!sysrq)
            uart_insert_char(&uap->port, ch, UART011_DR_OE, ch, flag);
    }
    return (int)fifotaken;
}

static void pl011_rx_chars(pl011_port *uap) __no_thread_safety_analysis /* drops the caller's port lock to push */
{
    (void)pl011_fifo_to_tty(uap); // what was taken is already counted
    // Pushing hands the characters to the tty layer, which may call back into the port and need
    // this lock. The plain unlock does not turn interrupts back on.
    spin_unlock(&uap->port.lock);
    tty_flip_buffer_push(&uap->port.state->port);
    spin_lock(&uap->port.lock);
    // a character came by interrupt: receive by DMA again
    if (pl011_dma_rx_available(uap)) {
        // A true result means that DMA could not be started, so the receive interrupt is turned on
        // again to keep input flowing.
        if (pl011_dma_rx_trigger_dma(uap)) {
            dev_dbg(uap->port.dev, "could not trigger RX DMA job fall back to interrupt mode again\n");
            uap->im |= UART011_RXIS;
            pl011_write(uap->im, uap, REG_IMSC);
        } else if (uap->dmarx.poll_rate) {
            // A residue of a whole page stands for a buffer that has received nothing yet. Both
            // values are set before the timer is armed, so its first run starts from them.
            uap->dmarx.last_jiffies = jiffies;
            uap->dmarx.last_residue = PAGE_SIZE;
            mod_timer(&uap->dmarx.timer, jiffies + msecs_to_jiffies(uap->dmarx.poll_rate));
        }
    }
}

// ---- transmit ----

static bool pl011_tx_char(pl011_port *uap, unsigned char c, bool from_irq)
{
    // In the interrupt path the flag is not read: the interrupt is taken to mean that half of the
    // FIFO is free, and pl011_tx_chars limits its burst to that. Other callers know nothing about
    // the fill level and must check.
    if (unlikely(!from_irq) && pl011_read(uap, REG_FR) & UART01x_FR_TXFF)
        return false; // unable to transmit
    pl011_write(c, uap, REG_DR);
    uap->port.icount.tx++;
    return true;
}

// Turns the bus round for sending with a single control write, then waits so that the bus driver
// can settle before the first character. pl011_start_tx calls it while rs485_tx_started is false,
// so further starts in the same burst neither wait nor rewrite the register.
static void pl011_rs485_tx_start(pl011_port *uap)
{
    uart_port *port = &uap->port;
    unsigned int cr = pl011_read(uap, REG_CR);
    cr |= UART011_CR_TXE;
    if (!(port->rs485.flags & SER_RS485_RX_DURING_TX))
        cr &= ~UART011_CR_RXE;
    // The RTS pin is active low: clearing the bit drives it high, the level that RTS_ON_SEND asks
    // for.
    if (port->rs485.flags & SER_RS485_RTS_ON_SEND)
        cr &= ~UART011_CR_RTS;
    else
        cr |= UART011_CR_RTS;
    pl011_write(cr, uap, REG_CR);
    if (port->rs485.delay_rts_before_send)
        mdelay(port->rs485.delay_rts_before_send);
    uap->rs485_tx_started = true;
}

// The exclusive or flips the bits that a part reports with the opposite meaning, so a set fr_busy
// bit means busy on each variant. A full FIFO counts as not empty too.
static unsigned int pl011_tx_empty(uart_port *port)
{
    pl011_port *uap = to_pl011(port);
    unsigned int status = pl011_read(uap, REG_FR) ^ uap->vendor->inv_fr;
    return status & (uap->vendor->fr_busy | UART01x_FR_TXFF) ? 0 : TIOCSER_TEMT;
}

static void pl011_rs485_tx_stop(pl011_port *uap)
{
    // wait for the last bytes to leave, but not for ever
    const unsigned int max_tx_drain_iters = uap->port.fifosize * 2;
    uart_port *port = &uap->port;
    unsigned int i = 0;
    // Each pass waits one character frame. At 115200 baud with ten-bit frames that is 87
    // microseconds, so a FIFO of 32 gives up after 65 passes, about 5.7 ms.
    while (!pl011_tx_empty(port)) {
        if (i > max_tx_drain_iters) {
            dev_warn(port->dev, "timeout while draining hardware tx queue\n");
            break;
        }
        udelay(uap->rs485_tx_drain_interval);
        i++;
    }
    // This delay falls between the last bit and the change of RTS, because the bus driver must
    // stay on for that time.
    if (port->rs485.delay_rts_after_send)
        mdelay(port->rs485.delay_rts_after_send);

    unsigned int cr = pl011_read(uap, REG_CR);
    if (port->rs485.flags & SER_RS485_RTS_AFTER_SEND)
        cr &= ~UART011_CR_RTS;
    else
        cr |= UART011_CR_RTS;
    // the transmitter is off again, the receiver on
    cr &= ~UART011_CR_TXE;
    cr |= UART011_CR_RXE;
    pl011_write(cr, uap, REG_CR);
    uap->rs485_tx_started = false;
}

// The interrupt is masked and DMA stopped before the RS-485 turn-round, so that neither adds
// characters while the transmitter drains. Testing rs485_tx_started keeps a repeated stop from
// waiting again.
static void pl011_stop_tx(uart_port *port)
{
    pl011_port *uap = to_pl011(port);
    uap->im &= ~UART011_TXIS;
    pl011_write(uap->im, uap, REG_IMSC);
    pl011_dma_tx_stop(uap);
    if ((port->rs485.flags & SER_RS485_ENABLED) && uap->rs485_tx_started)
        pl011_rs485_tx_stop(uap);
}

// Returns whether the transmit interrupt must stay enabled.
static bool pl011_tx_chars(pl011_port *uap, bool from_irq)
{
    uart_xmit *xmit = &uap->port.state->xmit;
    // Half of the FIFO is the room that the transmit interrupt stands for. With a depth of 32 one
    // interrupt sends up to 16 characters, and a pending x_char uses up one of them. Outside the
    // interrupt the count is ignored and the FIFO-full flag ends the loop.
    int count = (int)(uap->fifosize >> 1);

    // The flow-control character goes ahead of buffered data, and goes out even when output is
    // stopped. If the FIFO is full it stays pending, and true keeps the interrupt on for the next
    // try.
    if (uap->port.x_char) {
        if (!pl011_tx_char(uap, uap->port.x_char, from_irq))
            return true;
        uap->port.x_char = 0;
        --count;
    }
    // With nothing to send the interrupt must be masked, or the drained FIFO would keep raising
    // it.
    if (!xmit->buf || uart_circ_empty(xmit) || uart_tx_stopped(&uap->port)) {
        pl011_stop_tx(&uap->port);
        return false;
    }
    // Once the DMA side has taken the data, filling the FIFO by hand as well would mix up the
    // order of characters.
    if (pl011_dma_tx_irq(uap))
        return true;
    do {
        if (likely(from_irq) && count-- == 0)
            break;
        if (!pl011_tx_char(uap, xmit->buf[xmit->tail], from_irq))
            break;
        // The mask wraps the tail, as the buffer size is a power of two: after slot UART_XMIT_SIZE
        // - 1 comes slot 0. The tail moves after the character is in the FIFO, so a refused one
        // stays queued.
        xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
    } while (!uart_circ_empty(xmit));

    // Writers waiting for room are woken while a few characters are still queued, which gives them
    // time to add more before the line goes idle.
    if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
        uart_write_wakeup(&uap->port);
    if (uart_circ_empty(xmit)) {
        pl011_stop_tx(&uap->port);
        return false;
    }
    return true;
}

// Fills the FIFO at once instead of waiting for an interrupt: the transmit interrupt comes when
// the level falls past its trigger, so a FIFO that has been empty all along would not raise it.
// TXIS is enabled if data is left over.
void pl011_start_tx_pio(pl011_port *uap)
{
    if (pl011_tx_chars(uap, false)) {
        uap->im |= UART011_TXIS;
        pl011_write(uap->im, uap, REG_IMSC);
    }
}

// The bus is turned round first, because the transmitter and RTS must be on before any character
// is sent. DMA is tried next, and PIO takes over when it declines.
static void pl011_start_tx(uart_port *port)
{
    pl011_port *uap = to_pl011(port);
    if ((uap->port.rs485.flags & SER_RS485_ENABLED) && !uap->rs485_tx_started)
        pl011_rs485_tx_start(uap);
    if (!pl011_dma_tx_start(uap))
        pl011_start_tx_pio(uap);
}

// ---- modem status ----

static void pl011_modem_status(pl011_port *uap)
{
    unsigned int status = pl011_read(uap, REG_FR) & UART01x_FR_MODEM_ANY;
    // Leaves the lines that changed since the last call. If CTS drops while DCD stays set, delta
    // holds just the CTS bit, and the core is told of a CTS level of 0.
    unsigned int delta = status ^ uap->old_status;
    uap->old_status = status;
    if (!delta)
        return;
    if (delta & UART01x_FR_DCD)
        uart_handle_dcd_change(&uap->port, status & UART01x_FR_DCD);
    if (delta & uap->vendor->fr_dsr)
        uap->port.icount.dsr++;
    if (delta & uap->vendor->fr_cts)
        uart_handle_cts_change(&uap->port, status & uap->vendor->fr_cts);
    // Tasks waiting for a modem line change sleep on this queue and compare the counters when
    // woken.
    wake_up_interruptible(&uap->port.state->port.delta_msr_wait);
}

static void check_apply_cts_event_workaround(pl011_port *uap)
{
    if (!uap->vendor->cts_event_workaround)
        return;
    // the clear of the CTS event needs a dummy write and two reads
    pl011_write(0x00, uap, REG_ICR);
    (void)pl011_read(uap, REG_ICR);
    (void)pl011_read(uap, REG_ICR);
}

// Raw status is filtered through im, so a pending source that the driver has turned off is not
// served. Rounds repeat because new sources can arise while others are handled. The interrupt line
// is shared, and IRQ_NONE tells the kernel that this port did not raise it.
static irqreturn_t pl011_int(int irq, void *dev_id)
{
    pl011_port *uap = (pl011_port *)dev_id;
    unsigned int pass_counter = AMBA_ISR_PASS_LIMIT;
    int handled = 0;
    unsigned long flags;

    spin_lock_irqsave(&uap->port.lock, flags);
    unsigned int status = pl011_read(uap, REG_RIS) & uap->im;
    if (status) {
        do {
            check_apply_cts_event_workaround(uap);
            // TX, RT and RX clear through the FIFOs
            pl011_write(status & ~(UART011_TXIS | UART011_RTIS | UART011_RXIS), uap, REG_ICR);
            if (status & (UART011_RTIS | UART011_RXIS))
            {
                // Draining the FIFO by hand while DMA runs would race with it and reorder
                // characters, so the DMA code gets the interrupt.
                if (pl011_dma_rx_running(uap))
                    pl011_dma_rx_irq(uap);
                else
                    pl011_rx_chars(uap);
            }
            if (status & (UART011_DSRMIS | UART011_DCDMIS | UART011_CTSMIS | UART011_RIMIS))
                pl011_modem_status(uap);
            if (status & UART011_TXIS)
                (void)pl011_tx_chars(uap, true); // stops itself when done
            if (pass_counter-- == 0)
                break;
            // im is read afresh because the handlers above may have changed it. When
            // pl011_tx_chars runs out of data it clears TXIS, and that is what lets the loop end
            // with an empty transmit FIFO.
            status = pl011_read(uap, REG_RIS) & uap->im;
        } while (status != 0);
        handled = 1;
    }
    spin_unlock_irqrestore(&uap->port.lock, flags);
    return handled ? IRQ_HANDLED : IRQ_NONE;
}

// ---- other port operations ----

static void pl011_stop_rx(uart_port *port)
{
    pl011_port *uap = to_pl011(port);
    // The error interrupts go together with the receive ones, since they too concern input.
    // Transmit and modem bits in im stay as they are.
    uap->im &= ~(UART011_RXIS | UART011_RTIS | UART011_FEIS | UART011_PEIS | UART011_BEIS |
                 UART011_OEIS);
    pl011_write(uap->im, uap, REG_IMSC);
    pl011_dma_rx_stop(uap);
}

// Characters left in the FIFO let it fill, so with hardware flow control RTS makes the sender
// pause. pl011_stop_rx takes no lock itself, hence the lock here.
static void pl011_throttle_rx(uart_port *port)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    pl011_stop_rx(port);
    spin_unlock_irqrestore(&port->lock, flags);
}

static void pl011_unthrottle_rx(uart_port *port)
{
    pl011_port *uap = to_pl011(port);
    unsigned long flags;
    spin_lock_irqsave(&uap->port.lock, flags);
    uap->im = UART011_RTIS;
    if (!uap->using_rx_dma)
        uap->im |= UART011_RXIS;
    pl011_write(uap->im, uap, REG_IMSC);
    if (uap->using_rx_dma) {
        uap->dmacr |= UART011_RXDMAE;
        pl011_write(uap->dmacr, uap, REG_DMACR);
    }
    spin_unlock_irqrestore(&uap->port.lock, flags);
}

// im is changed and written in two steps, so the caller must hold the port lock, as
// pl011_set_termios does.
static void pl011_enable_ms(uart_port *port)
{
    pl011_port *uap = to_pl011(port);
    uap->im |= UART011_RIMIS | UART011_CTSMIS | UART011_DCDMIS | UART011_DSRMIS;
    pl011_write(uap->im, uap, REG_IMSC);
}

static unsigned int pl011_get_mctrl(uart_port *port)
{
    pl011_port *uap = to_pl011(port);
    unsigned int result = 0;
    unsigned int status = pl011_read(uap, REG_FR);
    if (status & UART01x_FR_DCD)
        result |= TIOCM_CAR;
    if (status & uap->vendor->fr_dsr)
        result |= TIOCM_DSR;
    if (status & uap->vendor->fr_cts)
        result |= TIOCM_CTS;
    if (status & uap->vendor->fr_ri)
        result |= TIOCM_RNG;
    return result;
}

static void pl011_set_mctrl(uart_port *port, unsigned int mctrl)
{
    pl011_port *uap = to_pl011(port);
    unsigned int cr = pl011_read(uap, REG_CR);
    // Each line is set or cleared, so one that is absent from mctrl goes off: TIOCM_RTS alone
    // raises RTS and turns DTR, OUT1, OUT2 and loopback off. Control bits not handled here keep
    // their value.
    auto tiocmbit = [&](unsigned int tiocm, unsigned int bit) {
        if (mctrl & tiocm)
            cr |= bit;
        else
            cr &= ~bit;
    };
    tiocmbit(TIOCM_RTS, UART011_CR_RTS);
    tiocmbit(TIOCM_DTR, UART011_CR_DTR);
    tiocmbit(TIOCM_OUT1, UART011_CR_OUT1);
    tiocmbit(TIOCM_OUT2, UART011_CR_OUT2);
    tiocmbit(TIOCM_LOOP, UART011_CR_LBE);
    // If RTSEN stayed set after RTS was dropped, the hardware would go on driving the line from
    // its FIFO level.
    if (port->status & UPSTAT_AUTORTS) {
        // hardware flow control follows the requested RTS
        tiocmbit(TIOCM_RTS, UART011_CR_RTSEN);
    }
    pl011_write(cr, uap, REG_CR);
}

static void pl011_break_ctl(uart_port *port, int break_state)
{
    pl011_port *uap = to_pl011(port);
    unsigned long flags;
    spin_lock_irqsave(&uap->port.lock, flags);
    // The break bit shares its register with the frame format, so the other bits are read and
    // written back. A state of -1 starts the break; other values end it.
    unsigned int lcr_h = pl011_read(uap, REG_LCRH_TX);
    if (break_state == -1)
        lcr_h |= UART01x_LCRH_BRK;
    else
        lcr_h &= ~UART01x_LCRH_BRK;
    pl011_write(lcr_h, uap, REG_LCRH_TX);
    spin_unlock_irqrestore(&uap->port.lock, flags);
}

// ---- start-up and shutdown ----

static int pl011_hwinit(uart_port *port)
{
    pl011_port *uap = to_pl011(port);
    // FIXME: select the default pin state once pin control exists.
    int retval = clk_prepare_enable(uap->clk);
    if (retval)
        return retval;
    // The rate is read once the clock is enabled, and the baud divisors are later computed from
    // it.
    uap->port.uartclk = (unsigned int)clk_get_rate(uap->clk);

    // clear pending error and receive interrupts
    pl011_write(UART011_OEIS | UART011_BEIS | UART011_PEIS | UART011_FEIS | UART011_RTIS |
                    UART011_RXIS,
                uap, REG_ICR);
    // keep what the boot loader enabled in the shadow, allow receive only
    uap->im = pl011_read(uap, REG_IMSC);
    // From here the mask register and im differ, until pl011_allocate_irq writes the shadow back.
    pl011_write(UART011_RTIS | UART011_RXIS, uap, REG_IMSC);
    return 0;
}

// On a shared line the handler can run as soon as it is installed, so im and the mask must agree
// before request_irq.
static int pl011_allocate_irq(pl011_port *uap)
{
    pl011_write(uap->im, uap, REG_IMSC);
    return request_irq(uap->port.irq, pl011_int, REQ_SHARED, "uart-pl011", uap);
}

static void pl011_enable_interrupts(pl011_port *uap)
{
    unsigned long flags;
    spin_lock_irqsave(&uap->port.lock, flags);
    pl011_write(UART011_RTIS | UART011_RXIS, uap, REG_ICR);
    // drain what is already at the trigger level: it would never interrupt
    for (unsigned int i = 0; i < uap->fifosize * 2; ++i) {
        // Twice the FIFO depth bounds the drain, so a sender that never pauses cannot hold the CPU
        // here with interrupts off.
        if (pl011_read(uap, REG_FR) & UART01x_FR_RXFE)
            break;
        (void)pl011_read(uap, REG_DR);
    }
    // The assignment drops whatever pl011_hwinit took over from the boot loader. RXIS is left out
    // when DMA empties the FIFO.
    uap->im = UART011_RTIS;
    if (!uap->using_rx_dma)
        uap->im |= UART011_RXIS;
    pl011_write(uap->im, uap, REG_IMSC);
    spin_unlock_irqrestore(&uap->port.lock, flags);
}

// With im at zero, a handler called for another device on the shared line finds no work here.
// Pending sources are cleared after the masking, so none is left over for the next start-up.
static void pl011_disable_interrupts(pl011_port *uap)
{
    spin_lock_irq(&uap->port.lock);
    uap->im = 0;
    pl011_write(uap->im, uap, REG_IMSC);
    pl011_write(0xffff, uap, REG_ICR);
    spin_unlock_irq(&uap->port.lock);
}

// The order matters: registers need the clock, and pl011_dma_startup comes before
// pl011_enable_interrupts because the latter chooses its interrupts by using_rx_dma. If the
// interrupt cannot be had, the clock is given back.
static int pl011_startup(uart_port *port)
{
    pl011_port *uap = to_pl011(port);
    int retval = pl011_hwinit(port);
    if (retval)
        return retval;
    retval = pl011_allocate_irq(uap);
    if (retval) {
        clk_disable_unprepare(uap->clk);
        return retval;
    }
    pl011_write(uap->vendor->ifls, uap, REG_IFLS);

    spin_lock_irq(&uap->port.lock);
    unsigned int cr = pl011_read(uap, REG_CR);
    // RTS and DTR keep their levels, so the other side sees no change on opening. The remaining
    // control bits are rebuilt from zero.
    cr &= UART011_CR_RTS | UART011_CR_DTR;
    cr |= UART01x_CR_UARTEN | UART011_CR_RXE;
    // in RS-485 mode the transmitter is on only while sending
    if (!(port->rs485.flags & SER_RS485_ENABLED))
        cr |= UART011_CR_TXE;
    pl011_write(cr, uap, REG_CR);
    spin_unlock_irq(&uap->port.lock);

    // The present line levels are the base of the first comparison, so pl011_modem_status reports
    // later changes and not the state at opening.
    uap->old_status = pl011_read(uap, REG_FR) & UART01x_FR_MODEM_ANY;
    pl011_dma_startup(uap);
    pl011_enable_interrupts(uap);
    return 0;
}

static int sbsa_uart_startup(uart_port *port)
{
    pl011_port *uap = to_pl011(port);
    int retval = pl011_hwinit(port);
    if (retval)
        return retval;
    retval = pl011_allocate_irq(uap);
    if (retval)
        return retval;
    // the firmware set CR and the FIFO levels
    uap->old_status = 0;
    pl011_enable_interrupts(uap);
    return 0;
}

// Clearing the FIFO-enable bit also empties the FIFOs. The break bit is dropped so that a closed
// line does not stay in break.
static void pl011_shutdown_channel(pl011_port *uap, unsigned int lcrh)
{
    unsigned int val = pl011_read(uap, lcrh);
    val &= ~(UART01x_LCRH_BRK | UART01x_LCRH_FEN);
    pl011_write(val, uap, lcrh);
}

static void pl011_disable_uart(pl011_port *uap)
{
    uap->port.status &= ~(UPSTAT_AUTOCTS | UPSTAT_AUTORTS);
    spin_lock_irq(&uap->port.lock);
    unsigned int cr = pl011_read(uap, REG_CR);
    // RTS and DTR are kept for the next start-up, which reads them back. Leaving out RXE stops
    // reception, while the UART and its transmitter remain on.
    cr &= UART011_CR_RTS | UART011_CR_DTR;
    cr |= UART01x_CR_UARTEN | UART011_CR_TXE;
    pl011_write(cr, uap, REG_CR);
    spin_unlock_irq(&uap->port.lock);

    pl011_shutdown_channel(uap, REG_LCRH_RX);
    if (pl011_split_lcrh(uap))
        pl011_shutdown_channel(uap, REG_LCRH_TX);
    // The clock goes last because the register accesses above need it.
    clk_disable_unprepare(uap->clk);
    // FIXME: select the sleep pin state once pin control exists.
}

// Interrupts are masked before DMA is torn down, so that the handler cannot start a new transfer.
// The RS-485 turn-round has to come before the UART is disabled and its clock stopped. The flush
// follows when the handler is gone.
static void pl011_shutdown(uart_port *port)
{
    pl011_port *uap = to_pl011(port);
    pl011_disable_interrupts(uap);
    pl011_dma_shutdown(uap);
    if ((port->rs485.flags & SER_RS485_ENABLED) && uap->rs485_tx_started)
        pl011_rs485_tx_stop(uap);
    free_irq(uap->port.irq, uap);
    pl011_disable_uart(uap);
    if (uap->port.ops->flush_buffer)
        uap->port.ops->flush_buffer(port);
}

static void sbsa_uart_shutdown(uart_port *port)
{
    pl011_port *uap = to_pl011(port);
    pl011_disable_interrupts(uap);
    free_irq(uap->port.irq, uap);
    // sbsa_uart_pops sets no flush_buffer, so the pointer is tested before the call.
    if (uap->port.ops->flush_buffer)
        uap->port.ops->flush_buffer(port);
}

// ---- line settings ----

static void pl011_setup_status_masks(uart_port *port, const ktermios *termios)
{
    pl011_status_masks(termios->c_iflag, termios->c_cflag, &port->read_status_mask,
                       &port->ignore_status_mask);
}

static void pl011_set_termios(uart_port *port, ktermios *termios, const ktermios *old)
{
    pl011_port *uap = to_pl011(port);
    // A bit takes 16 clocks, or 8 on a part with oversampling, which sets the highest rate the
    // core may grant: with a 48 MHz clock 3 or 6 Mbaud.
    unsigned int clkdiv = uap->vendor->oversampling ? 8 : 16;

    unsigned int baud = uart_get_baud_rate(port, termios, old, 0, port->uartclk / clkdiv);
    if (!baud)
        return; // no usable rate: keep the hardware as it is
    // automatic polling: the time of 1000 ten-bit characters
    if (uap->dmarx.auto_poll_rate)
        uap->dmarx.poll_rate = DIV_ROUND_UP(10000000, baud);
    unsigned int quot = pl011_quot(port->uartclk, baud);
    unsigned int lcr_h = pl011_lcrh(termios->c_cflag, uap->fifosize);
    unsigned int frame_bits = tty_get_frame_size(termios->c_cflag);

    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    uart_update_timeout(port, termios->c_cflag, baud);
    // one character frame, for draining the transmitter in RS-485 mode
    uap->rs485_tx_drain_interval = (unsigned int)DIV_ROUND_UP((u64)frame_bits * 1000 * 1000, baud);
    pl011_setup_status_masks(port, termios);

    // Modem interrupts serve pulse-per-second input on DCD, flow control by CTS and, without
    // CLOCAL, the detection of a hang-up.
    if ((port->flags & UPF_HARDPPS_CD) || (termios->c_cflag & CRTSCTS) ||
        !(termios->c_cflag & CLOCAL))
        pl011_enable_ms(port);
    // RTS steers the bus driver in RS-485 mode, so it is not free for flow control. The flag must
    // go before the test below, and clearing it in termios shows the caller that it was not
    // granted.
    if (port->rs485.flags & SER_RS485_ENABLED)
        termios->c_cflag &= ~CRTSCTS;

    unsigned int old_cr = pl011_read(uap, REG_CR);
    if (termios->c_cflag & CRTSCTS) {
        // RTSEN hands RTS to the hardware, which could raise a line the core wants low. It is
        // therefore set here if RTS is already on, and otherwise by pl011_set_mctrl when RTS is
        // requested.
        if (old_cr & UART011_CR_RTS)
            old_cr |= UART011_CR_RTSEN;
        old_cr |= UART011_CR_CTSEN;
        port->status |= UPSTAT_AUTOCTS | UPSTAT_AUTORTS;
    } else {
        old_cr &= ~(UART011_CR_CTSEN | UART011_CR_RTSEN);
        port->status &= ~(UPSTAT_AUTOCTS | UPSTAT_AUTORTS);
    }

    if (uap->vendor->oversampling) {
        // Rates above uartclk / 16 need 8 clocks per bit: with 48 MHz, 4 Mbaud sets the bit and 3
        // Mbaud clears it.
        if (baud > port->uartclk / 16)
            old_cr |= ST_UART011_CR_OVSFACT;
        else
            old_cr &= ~ST_UART011_CR_OVSFACT;
        quot = pl011_ovs_adjust_quot(baud, quot);
    }
    // quot counts in 64ths: the low six bits are the fraction, the rest the whole part. A quot of
    // 833 gives 833 & 0x3f = 1 and 833 >> 6 = 13, a divisor of 13 1/64.
    pl011_write(quot & 0x3f, uap, REG_FBRD);
    pl011_write(quot >> 6, uap, REG_IBRD);
    // the divisors latch on the line-control write
    pl011_write_lcr_h(uap, lcr_h);
    // Flow control changes with this write, after the new rate and frame format are in place.
    pl011_write(old_cr, uap, REG_CR);
    spin_unlock_irqrestore(&port->lock, flags);
}

// Writes nothing to the hardware. The request is changed to the settings already in force, so that
// the caller reads back what the line really uses.
static void sbsa_uart_set_termios(uart_port *port, ktermios *termios, const ktermios *old)
{
    pl011_port *uap = to_pl011(port);
    tty_termios_encode_baud_rate(termios, uap->fixed_baud, uap->fixed_baud);
    // the rest is fixed: 8 bits, no parity, one stop bit, no flow control
    termios->c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD);
    termios->c_cflag &= ~(CMSPAR | CRTSCTS);
    termios->c_cflag |= CS8 | CLOCAL;

    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    uart_update_timeout(port, CS8, uap->fixed_baud);
    pl011_setup_status_masks(port, termios);
    spin_unlock_irqrestore(&port->lock, flags);
}

static const char *pl011_type(uart_port *port)
{
    pl011_port *uap = to_pl011(port);
    return uap->port.type == PORT_AMBA ? uap->type : nullptr;
}

static void pl011_config_port(uart_port *port, int flags)
{
    if (flags & UART_CONFIG_TYPE)
        port->type = PORT_AMBA;
}

// Checks a request without changing anything. The type may be left unknown, but the address must
// be the present one, since a port cannot be moved.
static int pl011_verify_port(uart_port *port, serial_struct *ser)
{
    if (ser->type != PORT_UNKNOWN && ser->type != PORT_AMBA)
        return -EINVAL;
    if (ser->irq < 0 || ser->irq >= nr_irqs)
        return -EINVAL;
    if (ser->baud_base < 9600)
        return -EINVAL;
    if (port->mapbase != (unsigned long)ser->iomem_base)
        return -EINVAL;
    return 0;
}

// port->rs485 still holds the old settings and rs485 the wanted ones, so the bus returns to
// receiving with the old RTS level and delay first.
static int pl011_rs485_config(uart_port *port, ktermios *termios, serial_rs485 *rs485)
{
    pl011_port *uap = to_pl011(port);
    if (port->rs485.flags & SER_RS485_ENABLED)
        pl011_rs485_tx_stop(uap);
    // RS-485 drives RTS itself: no hardware flow control
    if (rs485->flags & SER_RS485_ENABLED) {
        unsigned int cr = pl011_read(uap, REG_CR);
        cr &= ~UART011_CR_RTSEN;
        pl011_write(cr, uap, REG_CR);
        // Without this flag pl011_set_mctrl leaves RTSEN alone, so it stays off.
        port->status &= ~UPSTAT_AUTORTS;
    }
    return 0;
}

static const uart_ops amba_pl011_pops = {
    .tx_empty = pl011_tx_empty,
    .set_mctrl = pl011_set_mctrl,
    .get_mctrl = pl011_get_mctrl,
    .stop_tx = pl011_stop_tx,
    .start_tx = pl011_start_tx,
    .throttle = pl011_throttle_rx,
    .unthrottle = pl011_unthrottle_rx,
    .stop_rx = pl011_stop_rx,
    .enable_ms = pl011_enable_ms,
    .break_ctl = pl011_break_ctl,
    .startup = pl011_startup,
    .shutdown = pl011_shutdown,
    .flush_buffer = pl011_dma_flush_buffer,
    .set_termios = pl011_set_termios,
    .type = pl011_type,
    .config_port = pl011_config_port,
    .verify_port = pl011_verify_port,
};

static void sbsa_uart_set_mctrl(uart_port *port, unsigned int mctrl) {}
static unsigned int sbsa_uart_get_mctrl(uart_port *port) { return 0; }

static const uart_ops sbsa_uart_pops = {
    .tx_empty = pl011_tx_empty,
    .set_mctrl = sbsa_uart_set_mctrl,
    .get_mctrl = sbsa_uart_get_mctrl,
    .stop_tx = pl011_stop_tx,
    .start_tx = pl011_start_tx,
    .stop_rx = pl011_stop_rx,
    .startup = sbsa_uart_startup,
    .shutdown = sbsa_uart_shutdown,
    .set_termios = sbsa_uart_set_termios,
    .type = pl011_type,
    .config_port = pl011_config_port,
    .verify_port = pl011_verify_port,
};

// ---- console ----

static pl011_port *amba_ports[UART_NR];

// Waits for room by polling, because the console prints with interrupts off.
static void pl011_console_putchar(uart_port *port, unsigned char ch)
{
    pl011_port *uap = to_pl011(port);
    while (pl011_read(uap, REG_FR) & UART01x_FR_TXFF)
        cpu_relax();
    pl011_write(ch, uap, REG_DR);
}

static void pl011_console_write(console *co, const char *s, unsigned int count) __no_thread_safety_analysis /* the lock is taken conditionally */
{
    pl011_port *uap = amba_ports[co->index];
    unsigned int old_cr = 0;
    unsigned long flags;
    bool locked = true;

    (void)clk_enable(uap->clk); // prepared at console setup; nothing to do on failure
    local_irq_save(flags);
    // During sysrq handling or an oops this very CPU may hold the lock, and waiting for it could
    // hang the machine. The message then goes out without it if need be.
    if (uap->port.sysrq)
        locked = false;
    else if (oops_in_progress)
        locked = spin_trylock(&uap->port.lock);
    else
        spin_lock(&uap->port.lock);

    // enable the transmitter for the message, without flow control
    if (!uap->vendor->always_enabled) {
        old_cr = pl011_read(uap, REG_CR);
        // With CTS flow control on, a peer that holds CTS off could block a kernel message for
        // ever.
        unsigned int new_cr = old_cr & ~UART011_CR_CTSEN;
        new_cr |= UART01x_CR_UARTEN | UART011_CR_TXE;
        pl011_write(new_cr, uap, REG_CR);
    }
    uart_console_write(&uap->port, s, count, pl011_console_putchar);

    // wait for the transmitter to finish before restoring CR
    while ((pl011_read(uap, REG_FR) ^ uap->vendor->inv_fr) & uap->vendor->fr_busy)
        cpu_relax();
    if (!uap->vendor->always_enabled)
        pl011_write(old_cr, uap, REG_CR);

    if (locked)
        spin_unlock(&uap->port.lock);
    local_irq_restore(flags);
    // The clock is enabled just for this message. Its prepare step was done in pl011_console_setup
    // because preparing may sleep, which is not allowed here.
    clk_disable(uap->clk);
}

// Takes over the line settings already in the registers, so that the console goes on at the same
// speed. If the UART is disabled, the caller's defaults stay.
static void pl011_console_get_options(pl011_port *uap, int *baud, int *parity, int *bits)
{
    if (!(pl011_read(uap, REG_CR) & UART01x_CR_UARTEN))
        return;
    unsigned int lcr_h = pl011_read(uap, REG_LCRH_TX);
    *parity = 'n';
    if (lcr_h & UART01x_LCRH_PEN)
        *parity = (lcr_h & UART01x_LCRH_EPS) ? 'e' : 'o';
    *bits = (lcr_h & 0x60) == UART01x_LCRH_WLEN_7 ? 7 : 8;
    unsigned int ibrd = pl011_read(uap, REG_IBRD);
    unsigned int fbrd = pl011_read(uap, REG_FBRD);
    *baud = (int)pl011_baud_from_divisors(uap->port.uartclk, ibrd, fbrd);
    // With OVSFACT a bit takes 8 clocks instead of 16, so the same divisor stands for twice the
    // rate.
    if (uap->vendor->oversampling && (pl011_read(uap, REG_CR) & ST_UART011_CR_OVSFACT))
        *baud *= 2;
}

// Settings come from the fixed rate, else from the option text, else from the registers, with
// 38400 8N1 as the starting values. An index past the table falls back to port 0, and an empty
// slot gives -ENODEV. The clock stays prepared for pl011_console_write until pl011_console_exit.
static int pl011_console_setup(console *co, char *options)
{
    int baud = 38400, bits = 8, parity = 'n', flow = 'n';

    if (co->index >= UART_NR)
        co->index = 0;
    pl011_port *uap = amba_ports[co->index];
    if (!uap)
        return -ENODEV;
    // FIXME: select the default pin state once pin control exists.
    int ret = clk_prepare(uap->clk);
    if (ret)
        return ret;
    uap->port.uartclk = (unsigned int)clk_get_rate(uap->clk);

    if (uap->vendor->fixed_options) {
        baud = (int)uap->fixed_baud;
    } else if (options) {
        uart_parse_options(options, &baud, &parity, &bits, &flow);
    } else {
        pl011_console_get_options(uap, &baud, &parity, &bits);
    }
    return uart_set_options(&uap->port, co, baud, parity, bits, flow);
}

// Lets a console that was given by early-console name and address carry on as ttyAMA.
// uart_parse_earlycon moves options on to the text after the address, so pl011_console_setup gets
// just the line settings.
static int pl011_console_match(console *co, char *name, int idx, char *options)
{
    unsigned char iotype;
    u64 addr;

    // only the early-console names, and an address the port maps
    if (strcmp(name, "qdf2400_e44") != 0 && strcmp(name, "pl011") != 0)
        return -ENODEV;
    if (!options || uart_parse_earlycon(options, &iotype, &addr, &options))
        return -ENODEV;
    if (iotype != UPIO_MEM && iotype != UPIO_MEM32)
        return -ENODEV;

    for (int i = 0; i < UART_NR; i++) {
        if (!amba_ports[i])
            continue;
        uart_port *port = &amba_ports[i]->port;
        if (port->mapbase != addr)
            continue;
        // The index is set before the set-up, which finds its port through co->index.
        co->index = (short)i;
        port->cons = co;
        return pl011_console_setup(co, options);
    }
    return -ENODEV;
}

static int pl011_console_exit(console *co)
{
    pl011_port *uap = amba_ports[co->index];
    if (uap)
        clk_unprepare(uap->clk);
    return 0;
}

// CON_PRINTBUFFER replays earlier messages when the console is registered, and CON_ANYTIME lets it
// print from a CPU that is not fully online. Index -1 means that no port has been chosen yet.
static console amba_console = {
    .name = "ttyAMA",
    .write = pl011_console_write,
    .device = uart_console_device,
    .setup = pl011_console_setup,
    .exit = pl011_console_exit,
    .match = pl011_console_match,
    .flags = CON_PRINTBUFFER | CON_ANYTIME,
    .index = -1,
    .data = nullptr, // the serial driver record, set at start-up
};

static uart_driver amba_reg = {
    .driver_name = "ttyAMA",
    .dev_name = "ttyAMA",
    .major = SERIAL_AMBA_MAJOR,
    .minor = SERIAL_AMBA_MINOR,
    .nr = UART_NR,
    .cons = &amba_console,
};

// ---- probing ----

static bool seen_dev_with_alias;
// Both flags keep their values across probes, because a mix of aliased and plain nodes shows up
// over several devices.
static bool seen_dev_without_alias;

// An alias such as serial2 fixes the line number. Without one, or if that slot is taken or out of
// range (14 and up), the given index is used, so the caller must pass a free slot.
static int pl011_probe_dt_alias(int index, device *dev)
{
    device_node *np = dev->of_node;
    if (!np)
        return index;

    int ret = of_alias_get_id(np, "serial");
    if (ret < 0) {
        seen_dev_without_alias = true;
        ret = index;
    } else {
        seen_dev_with_alias = true;
        if (ret >= (int)ARRAY_SIZE(amba_ports) || amba_ports[ret]) {
            dev_warn(dev, "requested serial port %d  not available.\n", ret);
            ret = index;
        }
    }
    if (seen_dev_with_alias && seen_dev_without_alias)
        dev_warn(dev, "aliased and non-aliased serial devices found in device tree. Serial port enumeration may be unpredictable.\n");
    return ret;
}

// A slot is free while it is null and becomes taken when pl011_setup_port stores a port in it.
static int pl011_find_free_port(void)
{
    for (unsigned int i = 0; i < ARRAY_SIZE(amba_ports); i++)
        if (!amba_ports[i])
            return (int)i;
    return -EBUSY;
}

// The slot is filled as the last step, so a failed mapping or RS-485 property leaves the table
// unchanged.
static int pl011_setup_port(device *dev, pl011_port *uap, resource *mmiobase, int index)
{
    u8 __iomem *base = (u8 __iomem *)devm_ioremap_resource(dev, mmiobase);
    if (IS_ERR(base))
        return (int)PTR_ERR(base);

    index = pl011_probe_dt_alias(index, dev);
    uap->port.dev = dev;
    uap->port.mapbase = mmiobase->start;
    uap->port.mapsize = (unsigned long)resource_size(mmiobase);
    uap->port.membase = base;
    uap->port.fifosize = uap->fifosize;
    uap->port.has_sysrq = 1;
    uap->port.flags = UPF_BOOT_AUTOCONF;
    uap->port.line = (unsigned int)index;

    int ret = uart_get_rs485_mode(&uap->port);
    if (ret)
        return ret;
    amba_ports[index] = uap;
    return 0;
}

static int pl011_register_port(pl011_port *uap)
{
    // nothing enabled, nothing pending
    pl011_write(0, uap, REG_IMSC);
    pl011_write(0xffff, uap, REG_ICR);

    // state is null until the driver is registered, so the first port registers it and later ones
    // skip this.
    if (!amba_reg.state) {
        int ret = uart_register_driver(&amba_reg);
        if (ret < 0) {
            dev_err(uap->port.dev, "Failed to register AMBA-PL011 driver\n");
            // uap is device-managed and is freed after a failed probe, so the table must not keep
            // pointing to it.
            for (unsigned int i = 0; i < ARRAY_SIZE(amba_ports); i++)
                if (amba_ports[i] == uap)
                    amba_ports[i] = nullptr;
            return ret;
        }
    }
    int ret = uart_add_one_port(&amba_reg, &uap->port);
    if (ret) {
        // drop the slot; the driver goes when no port is left
        bool busy = false;
        for (unsigned int i = 0; i < ARRAY_SIZE(amba_ports); i++) {
            if (amba_ports[i] == uap)
                amba_ports[i] = nullptr;
            else if (amba_ports[i])
                busy = true;
        }
        if (!busy)
            uart_unregister_driver(&amba_reg);
    }
    return ret;
}

// Runs after uart_remove_one_port, since the driver must have no ports left when it is
// unregistered. One pass both clears this port's slot and looks for others in use.
static void pl011_unregister_port(pl011_port *uap)
{
    bool busy = false;
    pl011_dma_remove(uap);
    for (unsigned int i = 0; i < ARRAY_SIZE(amba_ports); i++) {
        if (amba_ports[i] == uap)
            amba_ports[i] = nullptr;
        else if (amba_ports[i])
            busy = true;
    }
    if (!busy)
        uart_unregister_driver(&amba_reg);
}

// What the devm calls obtained is released by the device core when probing fails, so the error
// paths simply return. Operations, register table and FIFO depth must be set before
// pl011_register_port, because adding the port can put it to use at once.
static int pl011_probe(amba_device *dev, const amba_id *id)
{
    const pl011_variant *vendor = (const pl011_variant *)id->data;
    int portnr = pl011_find_free_port();
    if (portnr < 0)
        return portnr;

    pl011_port *uap = (pl011_port *)devm_kzalloc(&dev->dev, sizeof(pl011_port), GFP_KERNEL);
    if (!uap)
        return -ENOMEM;
    uap->clk = devm_clk_get(&dev->dev, nullptr);
    if (IS_ERR(uap->clk))
        return (int)PTR_ERR(uap->clk);

    uap->reg_offset = vendor->reg_offset;
    uap->vendor = vendor;
    uap->fifosize = vendor->get_fifosize(dev);
    uap->port.iotype = vendor->access_32b ? UPIO_MEM32 : UPIO_MEM;
    uap->port.irq = dev->irq[0];
    uap->port.ops = &amba_pl011_pops;
    uap->port.rs485_config = pl011_rs485_config;
    uap->port.rs485_supported.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND |
                                      SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX;
    // A 1 in rs485_supported marks the delay as available; it is not a time.
    uap->port.rs485_supported.delay_rts_before_send = 1;
    uap->port.rs485_supported.delay_rts_after_send = 1;
    snprintf(uap->type, sizeof(uap->type), "PL011 rev%u", amba_rev(dev));

    u32 val;
    // The width is in bytes and overrides the variant's default. A missing property is no error,
    // but a value other than 1 or 4 refuses the device.
    if (device_property_read_u32(&dev->dev, "reg-io-width", &val) == 0) {
        switch (val) {
        case 1:
            uap->port.iotype = UPIO_MEM;
            break;
        case 4:
            uap->port.iotype = UPIO_MEM32;
            break;
        default:
            dev_warn(&dev->dev, "unsupported reg-io-width (%d)\n", (int)val);
            return -EINVAL;
        }
    }

    int ret = pl011_setup_port(&dev->dev, uap, &dev->res, portnr);
    if (ret)
        return ret;
    amba_set_drvdata(dev, uap);
    return pl011_register_port(uap);
}

static void pl011_remove(amba_device *dev)
{
    pl011_port *uap = (pl011_port *)amba_get_drvdata(dev);
    (void)uart_remove_one_port(&amba_reg, &uap->port); // the port was attached at probe
    pl011_unregister_port(uap);
}

// FIXME: the sleep operations (pl011_suspend/pl011_resume on system sleep)
// are wired up once power management exists.
[[maybe_unused]] static int pl011_suspend(device *dev)
{
    pl011_port *uap = (pl011_port *)dev_get_drvdata(dev);
    if (!uap)
        return -EINVAL;
    return uart_suspend_port(&amba_reg, &uap->port);
}

[[maybe_unused]] static int pl011_resume(device *dev)
{
    pl011_port *uap = (pl011_port *)dev_get_drvdata(dev);
    if (!uap)
        return -EINVAL;
    return uart_resume_port(&amba_reg, &uap->port);
}

static int sbsa_uart_probe(platform_device *pdev)
{
    int baudrate;
    // a device-tree node must give the rate; without one (ACPI) 115200
    if (pdev->dev.of_node) {
        u32 rate;
        // The firmware has fixed the rate and this driver does not program it, so a node that does
        // not state it is refused.
        int ret = of_property_read_u32(pdev->dev.of_node, "current-speed", &rate);
        if (ret)
            return ret;
        baudrate = (int)rate;
    } else {
        baudrate = 115200;
    }

    int portnr = pl011_find_free_port();
    if (portnr < 0)
        return portnr;
    pl011_port *uap = (pl011_port *)devm_kzalloc(&pdev->dev, sizeof(pl011_port), GFP_KERNEL);
    if (!uap)
        return -ENOMEM;
    int ret = platform_get_irq(pdev, 0);
    // Errors are negative and must be caught before the conversion to unsigned, which would turn
    // them into huge interrupt numbers.
    if (ret < 0)
        return ret;
    uap->port.irq = (unsigned int)ret;

    // FIXME: the firmware serial-console table (ACPI) reports the erratum-44
    // part; without it the generic variant is used.
    uap->vendor = &variant_sbsa;
    uap->reg_offset = uap->vendor->reg_offset;
    // variant_sbsa has no get_fifosize, so the depth is given here; 32 makes transmit bursts of
    // 16.
    uap->fifosize = 32;
    uap->port.iotype = UPIO_MEM32;
    uap->port.ops = &sbsa_uart_pops;
    uap->fixed_baud = (unsigned int)baudrate;
    snprintf(uap->type, sizeof(uap->type), "SBSA");

    resource *r = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    if (!r)
        return -ENODEV;
    ret = pl011_setup_port(&pdev->dev, uap, r, portnr);
    if (ret)
        return ret;
    platform_set_drvdata(pdev, uap);
    return pl011_register_port(uap);
}

static void sbsa_uart_remove(platform_device *pdev)
{
    pl011_port *uap = (pl011_port *)platform_get_drvdata(pdev);
    (void)uart_remove_one_port(&amba_reg, &uap->port); // the port was attached at probe
    pl011_unregister_port(uap);
}

static const of_device_id sbsa_uart_of_match[] = {
    {.compatible = "arm,sbsa-uart"},
    {},
};

// suppress_bind_attrs removes the bind and unbind files from sysfs, so a port in use cannot be
// detached by hand.
static platform_driver arm_sbsa_uart_platform_driver = {
    .probe = sbsa_uart_probe,
    .remove_void = sbsa_uart_remove,
    .driver =
        {
            .name = "sbsa-uart",
            .suppress_bind_attrs = true,
            .of_match_table = sbsa_uart_of_match,
            // FIXME: ACPI ids "ARMH0011" and "ARMHB000" once ACPI matching exists.
        },
};

// An entry matches when the peripheral id masked with .mask equals .id. The first mask leaves out
// the revision bits: 0x00341011 & 0x000fffff is 0x00041011, so one entry covers all revisions.
// data carries the variant to pl011_probe, and the zero entry ends the table.
static const amba_id pl011_ids[] = {
    {.id = 0x00041011, .mask = 0x000fffff, .data = (void *)&variant_arm},
    {.id = 0x00380802, .mask = 0x00ffffff, .data = (void *)&variant_st},
    {0, 0, nullptr},
};

static amba_driver pl011_driver = {
    .drv =
        {
            .name = "uart-pl011",
            .suppress_bind_attrs = true,
        },
    .probe = pl011_probe,
    .remove = pl011_remove,
    .id_table = pl011_ids,
};

// The console's data must be set before a probe can register the console, since
// uart_console_device finds the tty driver through it. Failure of the platform driver is just a
// warning because the AMBA ports work without it.
static int __init pl011_init(void)
{
    pr_info("Serial: AMBA PL011 UART driver\n");
    amba_console.data = &amba_reg;
    if (platform_driver_register(&arm_sbsa_uart_platform_driver))
        pr_warn("could not register SBSA UART platform driver\n");
    return amba_driver_register(&pl011_driver);
}
device_initcall(pl011_init);
