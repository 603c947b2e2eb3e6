// The PL011's DMA state machine over a fake DMA channel: channel probing
// and its fallbacks, transmit refills from the ring, flow-control
// characters, the two receive buffers, the poll timer and shutdown.
#include <gtest/gtest.h>
#include "../../../../../drivers/tty/serial/amba-pl011.h"
#include <ovrel/amba/serial.h>
#include <ovrel/dma-mapping.h>
#include <ovrel/tty_flip.h>
#include <ovrel/jiffies.h>
#include <ovrel/of.h>
#include <ovrel/device.h>
#include <string>
#include <vector>

namespace {

// A DMA channel that records what it is asked to do.
struct fake_chan {
    // Held by value, not by pointer: to_fake() gets from the dma_chan the driver knows back to
    // this record by its place in the struct.
    dma_chan chan{};
    dma_device dev{};
    // There is a single descriptor per channel, so each preparation overwrites the one before.
    dma_async_tx_descriptor desc{};
    bool refuse_prep = false;
    int preps = 0;
    dma_addr_t last_addr = 0;
    size_t last_len = 0;
    dma_transfer_direction last_dir = DMA_MEM_TO_MEM;
    dma_slave_settings config{};
    int terminates = 0, issues = 0, pauses = 0, syncs = 0, releases = 0;
    // Bytes of the current transfer still to come. A test sets it to say how much has arrived:
    // 4096 - 5 in a 4096-byte buffer means five bytes.
    u32 residue = 0;
    dma_status status = DMA_IN_PROGRESS;
};

fake_chan *to_fake(dma_chan *c) { return container_of(c, fake_chan, chan); }

// Only hands out the next cookie. Nothing here completes a transfer or runs its callback; the
// tests call the driver's callbacks themselves.
dma_cookie_t fake_submit(dma_async_tx_descriptor *tx) { return ++tx->chan->cookie; }

dma_async_tx_descriptor *fake_prep(dma_chan *c, scatterlist *sgl, unsigned int sg_len,
                                   dma_transfer_direction dir, unsigned long flags, void *)
{
    fake_chan *f = to_fake(c);
    // Refused before anything is recorded, so preps counts successful preparations only.
    if (f->refuse_prep)
        return nullptr;
    f->preps++;
    // Only the first scatterlist entry is recorded, whatever sg_len says.
    f->last_addr = sg_dma_address(sgl);
    f->last_len = sg_dma_len(sgl);
    f->last_dir = dir;
    f->desc = {};
    f->desc.chan = c;
    f->desc.flags = flags;
    f->desc.submit = fake_submit;
    return &f->desc;
}
int fake_config(dma_chan *c, dma_slave_settings *cfg)
{
    to_fake(c)->config = *cfg;
    return 0;
}
int fake_pause(dma_chan *c)
{
    to_fake(c)->pauses++;
    // The status stays paused from here on; issuing a new transfer does not set it back.
    to_fake(c)->status = DMA_PAUSED;
    return 0;
}
int fake_terminate(dma_chan *c)
{
    to_fake(c)->terminates++;
    return 0;
}
void fake_sync(dma_chan *c) { to_fake(c)->syncs++; }
dma_status fake_status(dma_chan *c, dma_cookie_t, dma_status_record *st)
{
    if (st)
        *st = {c->done_cookie, c->cookie, to_fake(c)->residue, 0};
    return to_fake(c)->status;
}
void fake_issue(dma_chan *c) { to_fake(c)->issues++; }

device dma_controller;

void fake_init(fake_chan *f, dma_residue_granularity grain)
{
    f->dev.dev = &dma_controller;
    f->dev.capabilities = 1ULL << DMA_SLAVE;
    f->dev.directions = 1u << DMA_MEM_TO_DEV | 1u << DMA_DEV_TO_MEM;
    // The granularity is what dma_get_slave_caps() below reports, and it decides whether the
    // driver accepts the channel for receiving.
    f->dev.residue_grain = grain;
    f->dev.prep_slave_sg = fake_prep;
    f->dev.slave_config = fake_config;
    f->dev.pause = fake_pause;
    f->dev.terminate_all = fake_terminate;
    f->dev.synchronize = fake_sync;
    f->dev.tx_status = fake_status;
    f->dev.issue_pending = fake_issue;
    f->chan.device = &f->dev;
    f->chan.client_refs = 1;
}

// What the firmware lookup answers for "tx" and "rx": a channel or an error.
struct {
    // A null channel means the lookup fails with the matching error, so a test sets either the
    // channel or the error.
    dma_chan *tx = nullptr, *rx = nullptr;
    long tx_err = -ENODEV, rx_err = -ENODEV;
    dma_chan *by_filter = nullptr;
    int filter_requests = 0;
} lookup;

// The terminal side.
std::string flip;
// Shrinks with each insertion, so it is the room left and not a fixed limit.
size_t flip_room = 1 << 20;
int pushes, wakeups, fifo_reads, pio_starts;
bool tx_stopped;
int map_fail;

// Timer.
bool timer_armed;
unsigned long timer_expires;

} // namespace

// ---- services the DMA paths call ----
dma_chan *dma_request_chan(device *, const char *name)
{
    // Any name other than "tx" is answered as the receive channel.
    bool tx = !strcmp(name, "tx");
    dma_chan *c = tx ? lookup.tx : lookup.rx;
    if (c)
        return c;
    return (dma_chan *)ERR_PTR(tx ? lookup.tx_err : lookup.rx_err);
}
dma_chan *__dma_request_channel(const dma_cap_mask_t *, dma_filter_fn, void *, device_node *)
{
    // The filter function is not called; by_filter alone decides whether a channel is found.
    lookup.filter_requests++;
    return lookup.by_filter;
}
void dma_release_channel(dma_chan *chan) { to_fake(chan)->releases++; }
int dma_get_slave_caps(dma_chan *chan, slave_capabilities *caps)
{
    *caps = {};
    caps->residue_granularity = chan->device->residue_grain;
    return 0;
}
dma_addr_t dma_map_single_attrs(device *, void *ptr, size_t, dma_data_direction, unsigned long)
{
    if (map_fail)
        return DMA_MAPPING_ERROR;
    // The DMA address is the buffer's own address, so a test can compare what the channel was
    // given with the driver's buffers.
    return (dma_addr_t)(uintptr_t)ptr;
}
void dma_unmap_single_attrs(device *, dma_addr_t, size_t, dma_data_direction, unsigned long) {}
size_t tty_insert_flip_string_fixed_flag(tty_port *, const u8 *chars, u8, size_t size)
{
    // Takes what fits and reports it: 4096 bytes with room for 100 returns 100.
    size_t n = size < flip_room ? size : flip_room;
    flip.append((const char *)chars, n);
    flip_room -= n;
    return n;
}
void tty_flip_buffer_push(tty_port *) { pushes++; }
void uart_write_wakeup(uart_port *) { wakeups++; }
bool uart_tx_stopped(uart_port *) { return tx_stopped; }
int pl011_fifo_to_tty(pl011_port *)
{
    // Reports no characters read, so only data from the DMA buffers reaches flip and the receive
    // count.
    fifo_reads++;
    return 0;
}
void pl011_start_tx_pio(pl011_port *) { pio_starts++; }
void init_timer_key(timer_list *timer, void (*func)(timer_list *), unsigned int flags, const char *,
                    void *)
{
    // The timer never fires by itself. Tests move jiffies and call the poll function directly.
    timer->function = func;
}
int mod_timer(timer_list *, unsigned long expires)
{
    timer_armed = true;
    timer_expires = expires;
    return 0;
}
int timer_delete(timer_list *)
{
    timer_armed = false;
    return 0;
}
int timer_delete_sync(timer_list *t) { return timer_delete(t); }
property *of_find_property(const device_node *, const char *, int *) { return nullptr; }
int of_property_read_variable_u32_array(const device_node *, const char *, u32 *, size_t, size_t)
{
    return -EINVAL;
}

namespace {

// Registers not listed get offset 0, the same as the data register, so a test that needs another
// register has to add it here first.
const u16 offsets[REG_ARRAY_SIZE] = {
    [REG_DR] = UART01x_DR,          [REG_ST_DMAWM] = ST_UART011_DMAWM,
    [REG_FR] = UART01x_FR,          [REG_IMSC] = UART011_IMSC,
    [REG_ICR] = UART011_ICR,        [REG_DMACR] = UART011_DMACR,
};

const pl011_variant plain_variant = {.reg_offset = offsets, .fr_busy = UART01x_FR_BUSY};
const pl011_variant threshold_variant = {.reg_offset = offsets, .fr_busy = UART01x_FR_BUSY,
                                         .dma_threshold = true};

class Pl011Dma : public ::testing::Test {
protected:
    // Aligned because reg() and set_reg() access it as 32-bit words.
    alignas(8) u8 regs[0x100] = {};
    pl011_port uap{};
    uart_state state{};
    device dev{};
    fake_chan txc, rxc;
    std::vector<u8> ring = std::vector<u8>(UART_XMIT_SIZE);

    void SetUp() override
    {
        // These globals outlive each test's fixture object, so leftovers of the previous test have
        // to be cleared here.
        lookup = {};
        flip.clear();
        flip_room = 1 << 20;
        pushes = wakeups = fifo_reads = pio_starts = map_fail = 0;
        tx_stopped = false;
        timer_armed = false;
        jiffies = 1000;
        fake_init(&txc, DMA_RESIDUE_GRANULARITY_BURST);
        fake_init(&rxc, DMA_RESIDUE_GRANULARITY_BURST);
        uap.port.membase = regs;
        uap.port.mapbase = 0x9000000;
        uap.port.iotype = UPIO_MEM32;
        uap.port.dev = &dev;
        uap.port.state = &state;
        state.xmit.buf = ring.data();
        uap.reg_offset = offsets;
        uap.vendor = &plain_variant;
        // Half of this, 16, is the smallest queue that goes out by DMA in the tests below.
        uap.fifosize = 32;
        uap.port.fifosize = 32;
    }
    void TearDown() override
    {
        // A test that has already shut DMA down leaves both flags false, and the shutdown is not
        // repeated.
        if (uap.using_tx_dma || uap.using_rx_dma)
            pl011_dma_shutdown(&uap);
    }
    unsigned int reg(unsigned int r) { return *(u32 *)&regs[offsets[r]]; }
    void set_reg(unsigned int r, unsigned int v) { *(u32 *)&regs[offsets[r]] = v; }
    void start(bool with_rx = true)
    {
        lookup.tx = &txc.chan;
        // A null receive channel makes the lookup answer -ENODEV, so only transmit uses DMA.
        lookup.rx = with_rx ? &rxc.chan : nullptr;
        pl011_dma_startup(&uap);
    }
    // Queues n bytes "0".."9"... into the ring starting at tail.
    void queue(unsigned int tail, unsigned int n)
    {
        state.xmit.tail = (int)tail;
        // The mask wraps the index at the end of the ring and needs UART_XMIT_SIZE to be a power
        // of two. Contents restart at "0" with each call, whatever the tail.
        for (unsigned int i = 0; i < n; i++)
            ring[(tail + i) & (UART_XMIT_SIZE - 1)] = (u8)('0' + i % 10);
        state.xmit.head = (int)((tail + n) & (UART_XMIT_SIZE - 1));
    }
    pl011_dma_buffer &rx_buf(bool b) { return b ? uap.dmarx.dbuf_b : uap.dmarx.dbuf_a; }
    // Runs f as the serial core and the interrupt handler do: port lock held.
    template <typename F> auto locked(F f)
    {
        unsigned long flags;
        spin_lock_irqsave(&uap.port.lock, flags);
        // The result is stored, so f must return a value; that is why lambdas around void calls
        // end in "return 0".
        auto r = f();
        spin_unlock_irqrestore(&uap.port.lock, flags);
        return r;
    }
};

TEST_F(Pl011Dma, StartupWithBothChannels)
{
    uap.vendor = &threshold_variant;
    start();
    EXPECT_TRUE(uap.using_tx_dma);
    EXPECT_TRUE(uap.using_rx_dma);
    EXPECT_EQ(uap.port.fifosize, 4096u); // the bounce buffer is the FIFO now
    EXPECT_EQ(txc.config.dst_addr, 0x9000000u + UART01x_DR);
    // Bursts follow the 32-byte FIFO: half of it, 16, for transmit and a quarter, 8, for receive.
    EXPECT_EQ(txc.config.dst_maxburst, 16u);
    EXPECT_EQ(rxc.config.src_maxburst, 8u);
    EXPECT_EQ(reg(REG_DMACR), (unsigned)(UART011_DMAONERR | UART011_RXDMAE));
    EXPECT_EQ(reg(REG_ST_DMAWM), 0x24u);
    // the first receive transfer fills buffer A, RX interrupts are masked
    EXPECT_EQ(rxc.last_dir, DMA_DEV_TO_MEM);
    EXPECT_EQ(rxc.last_addr, uap.dmarx.dbuf_a.dma);
    EXPECT_EQ(rxc.last_len, 4096u);
    EXPECT_TRUE(uap.dmarx.running);
    EXPECT_EQ(uap.im & UART011_RXIS, 0u);
    EXPECT_FALSE(timer_armed); // no polling configured
}

TEST_F(Pl011Dma, ProbeFallbacks)
{
    struct {
        long tx_err;
        bool platdata;
        bool filter_finds;
        bool probed;
        bool tx_dma;
    } cases[] = {
        {-EPROBE_DEFER, false, false, false, false}, // the controller may come later
        {-ENODEV, false, false, true, false},        // no channel, no board data
        {-ENODEV, true, false, true, false},         // the filter finds nothing
        {-ENODEV, true, true, true, true},           // the board data's filter finds one
    };
    for (auto &c : cases) {
        uap = {};
        // Run again for each case to point the wiped port at its registers and ring and to reset
        // the lookup. It does not clear regs.
        SetUp();
        amba_pl011_data plat = {};
        plat.dma_filter = [](dma_chan *, void *) { return true; };
        // Just a non-null value, which the filter ignores. dma_rx_param stays null, so no receive
        // channel comes from the board data.
        plat.dma_tx_param = (void *)1;
        dev.board_data = c.platdata ? &plat : nullptr;
        lookup.tx_err = c.tx_err;
        lookup.by_filter = c.filter_finds ? &txc.chan : nullptr;
        pl011_dma_startup(&uap);
        // After a deferral the port must not count as probed, so that a later startup asks for the
        // channels again.
        EXPECT_EQ(uap.dma_probed, c.probed) << c.tx_err;
        EXPECT_EQ(uap.using_tx_dma, c.tx_dma);
        EXPECT_FALSE(uap.using_rx_dma);
        if (!c.tx_dma)
            EXPECT_EQ(reg(REG_DMACR), 0u); // interrupt mode: DMACR untouched
        // Also called in the cases that run without DMA, and it has to cope with that. It must
        // come before the next pass wipes uap.
        pl011_dma_shutdown(&uap);
        dev.board_data = nullptr;
    }
}

TEST_F(Pl011Dma, ReceiveWithoutResidueIsRefused)
{
    // With this granularity the residue does not show how far a transfer has got, so the bytes in
    // a part-filled buffer could not be counted. The channel must be given back without being
    // used.
    fake_init(&rxc, DMA_RESIDUE_GRANULARITY_DESCRIPTOR);
    start();
    EXPECT_TRUE(uap.using_tx_dma);
    EXPECT_FALSE(uap.using_rx_dma);
    EXPECT_EQ(rxc.releases, 1);
    EXPECT_EQ(rxc.preps, 0);
}

TEST_F(Pl011Dma, TransmitThresholdAndLastCharacter)
{
    start(false);
    // one less than half the FIFO goes by interrupts
    queue(0, 15);
    EXPECT_FALSE(locked([&] { return pl011_dma_tx_start(&uap); }));
    EXPECT_EQ(txc.preps, 0);
    // half the FIFO goes by DMA, all but the last character
    queue(0, 16);
    EXPECT_TRUE(locked([&] { return pl011_dma_tx_start(&uap); }));
    EXPECT_EQ(txc.preps, 1);
    EXPECT_EQ(txc.last_len, 15u);
    EXPECT_EQ(txc.last_dir, DMA_MEM_TO_DEV);
    EXPECT_TRUE(uap.dmatx.queued);
    // The tail moves by the 15 characters handed to DMA; the sixteenth stays in the ring for the
    // interrupt path.
    EXPECT_EQ(state.xmit.tail, 15);
    EXPECT_EQ(uap.port.icount.tx, 15u);
    EXPECT_TRUE(reg(REG_DMACR) & UART011_TXDMAE);
    EXPECT_EQ(wakeups, 1);
}

TEST_F(Pl011Dma, WrappedRingIsCopiedInTwoPieces)
{
    start(false);
    // Ten characters sit at the end of the ring and 90 at its start. DMA takes 99, ten and then
    // 89, which leaves the tail at 89.
    queue(UART_XMIT_SIZE - 10, 100);
    EXPECT_TRUE(locked([&] { return pl011_dma_tx_start(&uap); }));
    ASSERT_EQ(txc.last_len, 99u);
    for (unsigned int i = 0; i < 99; i++)
        ASSERT_EQ(uap.dmatx.buf[i], (u8)('0' + i % 10)) << i;
    EXPECT_EQ(state.xmit.tail, 89);
}

TEST_F(Pl011Dma, FailedMappingOrPreparationLeavesTheRing)
{
    start(false);
    queue(0, 64);
    map_fail = 1;
    EXPECT_FALSE(locked([&] { return pl011_dma_tx_start(&uap); }));
    map_fail = 0;
    txc.refuse_prep = true;
    EXPECT_FALSE(locked([&] { return pl011_dma_tx_start(&uap); }));
    // The tail may move only once a transfer has been accepted; otherwise the characters would be
    // lost when the caller falls back to interrupts.
    EXPECT_EQ(state.xmit.tail, 0);
    EXPECT_FALSE(uap.dmatx.queued);
    EXPECT_FALSE(reg(REG_DMACR) & UART011_TXDMAE);
}

TEST_F(Pl011Dma, FlowControlCharacterWhileQueued)
{
    start(false);
    queue(0, 64);
    // The transfer stays in flight for the rest of the test, since the fake channel does not
    // complete it.
    ASSERT_TRUE(locked([&] { return pl011_dma_tx_start(&uap); }));
    // room in the FIFO: written at once, DMA resumes
    uap.port.x_char = 0x13;
    EXPECT_TRUE(locked([&] { return pl011_dma_tx_start(&uap); }));
    EXPECT_EQ(reg(REG_DR), 0x13u);
    EXPECT_EQ(uap.port.x_char, 0);
    EXPECT_TRUE(reg(REG_DMACR) & UART011_TXDMAE);
    // a full FIFO: DMA stays stopped and the TX interrupt sends it
    uap.port.x_char = 0x11;
    set_reg(REG_FR, UART01x_FR_TXFF);
    // False tells the caller to use the TX interrupt; x_char has to stay set so that the interrupt
    // still finds it.
    EXPECT_FALSE(locked([&] { return pl011_dma_tx_start(&uap); }));
    EXPECT_FALSE(reg(REG_DMACR) & UART011_TXDMAE);
    EXPECT_EQ(uap.port.x_char, 0x11);
    // that interrupt lets DMA load the FIFO again
    uap.port.x_char = 0;
    // Set by hand to the state the interrupt path would be in, so the call below can be seen to
    // mask it again.
    uap.im |= UART011_TXIS;
    EXPECT_TRUE(locked([&] { return pl011_dma_tx_irq(&uap); }));
    EXPECT_TRUE(reg(REG_DMACR) & UART011_TXDMAE);
    EXPECT_EQ(uap.im & UART011_TXIS, 0u);
}

TEST_F(Pl011Dma, TransmitCompletion)
{
    start(false);
    queue(0, 200);
    ASSERT_TRUE(locked([&] { return pl011_dma_tx_start(&uap); }));
    // more than the last character is left: the next transfer follows
    queue(state.xmit.tail, 50);
    // Called without the port lock, unlike the start, stop and flush calls, because the callback
    // takes it itself.
    pl011_dma_tx_callback(&uap);
    EXPECT_EQ(txc.preps, 2);
    EXPECT_EQ(txc.last_len, 49u);
    // only the last character left: interrupt mode sends it
    queue(state.xmit.tail, 1);
    pl011_dma_tx_callback(&uap);
    EXPECT_EQ(txc.preps, 2);
    EXPECT_EQ(pio_starts, 1);
    // DMA stopped for flow control: nothing is restarted
    queue(state.xmit.tail, 100);
    ASSERT_TRUE(locked([&] { return pl011_dma_tx_start(&uap); }));
    locked([&] {
        pl011_dma_tx_stop(&uap);
        return 0;
    });
    // The stop has cleared the transmit enable bit, and from that the callback knows not to refill
    // although characters are waiting.
    pl011_dma_tx_callback(&uap);
    EXPECT_FALSE(uap.dmatx.queued);
    // The third preparation is the transfer started just above; the callback added none.
    EXPECT_EQ(txc.preps, 3);
    // a flush drops the transfer
    queue(state.xmit.tail, 100);
    ASSERT_TRUE(locked([&] { return pl011_dma_tx_start(&uap); }));
    int t = txc.terminates;
    locked([&] {
        pl011_dma_flush_buffer(&uap.port);
        return 0;
    });
    EXPECT_EQ(txc.terminates, t + 1);
    EXPECT_FALSE(uap.dmatx.queued);
    EXPECT_FALSE(reg(REG_DMACR) & UART011_TXDMAE);
}

TEST_F(Pl011Dma, ReceiveTimeoutSwitchesBuffers)
{
    start();
    memcpy(rx_buf(false).buf, "hello", 5);
    // Five of the 4096 bytes have arrived.
    rxc.residue = 4096 - 5;
    locked([&] {
        pl011_dma_rx_irq(&uap);
        return 0;
    });
    // The channel is paused before the residue is read, so the count cannot change while the bytes
    // are taken.
    EXPECT_EQ(rxc.pauses, 1);
    EXPECT_EQ(flip, "hello");
    EXPECT_EQ(fifo_reads, 1); // errors show only in the FIFO
    EXPECT_EQ(reg(REG_ICR), (unsigned)UART011_RX_ERROR_IS);
    EXPECT_EQ(uap.port.icount.rx, 5u);
    // the next transfer fills buffer B
    EXPECT_TRUE(uap.dmarx.use_buf_b);
    EXPECT_EQ(rxc.last_addr, rx_buf(true).dma);
    EXPECT_TRUE(uap.dmarx.running);
    EXPECT_TRUE(reg(REG_DMACR) & UART011_RXDMAE);

    // a failed retrigger falls back to the RX interrupt
    rxc.refuse_prep = true;
    // Nothing has arrived in buffer B, so this round shows only the fallback.
    rxc.residue = 4096;
    locked([&] {
        pl011_dma_rx_irq(&uap);
        return 0;
    });
    EXPECT_FALSE(uap.dmarx.running);
    EXPECT_TRUE(uap.im & UART011_RXIS);
}

TEST_F(Pl011Dma, FullBufferCallbackRetriggersFirst)
{
    start();
    memset(rx_buf(false).buf, 'x', 4096);
    rxc.residue = 0;
    int preps = rxc.preps;
    pl011_dma_rx_callback(&uap);
    // The other buffer is started before the full one is handed on, so reception goes on during
    // the copy.
    EXPECT_EQ(rxc.preps, preps + 1);
    EXPECT_EQ(rxc.last_addr, rx_buf(true).dma);
    EXPECT_EQ(flip, std::string(4096, 'x'));
    EXPECT_EQ(fifo_reads, 0);

    // a full tty: what does not fit is dropped
    flip.clear();
    // Set afresh, because the first 4096 bytes were taken off the room. Of the next 4096 only 100
    // fit and 3996 are dropped.
    flip_room = 100;
    memset(rx_buf(true).buf, 'y', 4096);
    pl011_dma_rx_callback(&uap);
    EXPECT_EQ(flip.size(), 100u);
    EXPECT_EQ(rxc.last_addr, rx_buf(false).dma);
}

TEST_F(Pl011Dma, PollTimerPassesBytesOnAndTimesOut)
{
    amba_pl011_data plat = {};
    plat.dma_rx_poll_enable = true;
    plat.dma_rx_poll_rate = 20;
    dev.board_data = &plat;
    // The board data has to be in place by now, because startup reads the polling settings from
    // it. No timeout is given there, so the default of 3000 ms applies.
    start();
    EXPECT_EQ(uap.dmarx.poll_timeout, 3000u);
    EXPECT_TRUE(timer_armed);
    // The residue at the last hand-over; a full 4096 means nothing has been passed on yet.
    EXPECT_EQ(uap.dmarx.last_residue, 4096u);

    memcpy(rx_buf(false).buf, "abcdef", 6);
    // Six bytes lie in the buffer, but the residue admits four, so "ef" must wait.
    rxc.residue = 4096 - 4;
    pl011_dma_rx_poll(&uap.dmarx.timer);
    EXPECT_EQ(flip, "abcd");
    EXPECT_EQ(uap.dmarx.last_residue, 4096u - 4);
    // The 20 ms poll rate is 5 jiffies at 4 ms each.
    EXPECT_EQ(timer_expires, jiffies + 5);

    // the receive timeout hands over only what the timer has not
    rxc.residue = 4096 - 6;
    // Six bytes have arrived and the timer took four, so only "ef" may be added.
    locked([&] {
        pl011_dma_rx_irq(&uap);
        return 0;
    });
    EXPECT_EQ(flip, "abcdef");

    // a quiet line returns to interrupt mode
    rxc.residue = 4096;
    // 3000 ms is 750 jiffies; one more puts the clock past the timeout with no new bytes in the
    // buffer.
    jiffies = jiffies + 3000 / 4 + 1;
    pl011_dma_rx_poll(&uap.dmarx.timer);
    EXPECT_FALSE(uap.dmarx.running);
    EXPECT_FALSE(timer_armed);
    EXPECT_TRUE(uap.im & UART011_RXIS);
    EXPECT_FALSE(reg(REG_DMACR) & UART011_RXDMAE);
    // plat is local to this test, while TearDown shuts the port down after it is gone, so the
    // pointer must not be left behind.
    dev.board_data = nullptr;
}

TEST_F(Pl011Dma, ShutdownReleasesEverything)
{
    start();
    queue(0, 64);
    ASSERT_TRUE(locked([&] { return pl011_dma_tx_start(&uap); }));
    pl011_dma_shutdown(&uap);
    EXPECT_EQ(reg(REG_DMACR), 0u);
    EXPECT_FALSE(uap.using_tx_dma || uap.using_rx_dma || uap.dmatx.queued);
    // Each channel is synchronised once, so that a callback still running has finished before the
    // buffers go away.
    EXPECT_EQ(txc.syncs, 1);
    EXPECT_EQ(rxc.syncs, 1);
    // Shutdown keeps the channels for the next startup; only removal releases them.
    pl011_dma_remove(&uap);
    EXPECT_EQ(txc.releases, 1);
    EXPECT_EQ(rxc.releases, 1);
}

} // namespace
