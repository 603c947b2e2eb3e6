// Polled early console of the Qualcomm GENI debug UART. Characters travel
// four to a 32-bit FIFO word, and each transfer is announced by its length.
#include "earlycon.h"
#include <ovrel/kernel.h>

#define SE_GENI_FW_REVISION_RO 0x68
#define FW_REV_PROTOCOL_SHIFT 8
#define FW_REV_PROTOCOL_MASK 0xff
#define GENI_SE_UART 2
#define SE_UART_TX_TRANS_CFG 0x25c
#define UART_CTS_MASK 0x2
#define SE_UART_TX_WORD_LEN 0x268
#define SE_UART_TX_STOP_BIT_LEN 0x26c
#define SE_UART_TX_TRANS_LEN 0x270
#define SE_UART_RX_TRANS_CFG 0x280
#define SE_UART_RX_WORD_LEN 0x28c
#define SE_UART_TX_PARITY_CFG 0x2a4
#define SE_UART_RX_PARITY_CFG 0x2a8
#define SE_GENI_M_CMD0 0x600
#define M_OPCODE_SHIFT 27
#define UART_START_TX 0x1
#define SE_GENI_M_CMD_CTRL_REG 0x604
#define M_GENI_CMD_ABORT 0x2
#define SE_GENI_M_IRQ_STATUS 0x610
#define SE_GENI_M_IRQ_CLEAR 0x618
#define M_CMD_DONE_EN 0x1
#define M_CMD_ABORT_EN 0x20
#define M_TX_FIFO_WATERMARK_EN 0x40000000
#define SE_GENI_S_CMD_CTRL_REG 0x634
#define S_GENI_CMD_ABORT 0x2
#define SE_GENI_S_IRQ_STATUS 0x640
#define SE_GENI_S_IRQ_CLEAR 0x648
#define S_CMD_ABORT_EN 0x20
#define SE_GENI_TX_FIFOn 0x700
#define SE_GENI_TX_WATERMARK_REG 0x80c
#define DEF_TX_WM 2
#define POLL_LIMIT_US 20000
// half of the 14 FIFO words above the watermark: a chunk fits even when
// every character is a line feed that takes a carriage return along
#define CHUNK_CHARS 7

// Characters of the current FIFO word not yet written.
struct geni_early_word {
    u32 bytes;
    unsigned int count;
};
static geni_early_word geni_word;

static bool geni_poll_bit(uart_port *port, unsigned int reg, u32 mask, bool set)
{
    return earlycon_poll([&] { return ((readl(port->membase + reg) & mask) != 0) == set; },
                         POLL_LIMIT_US);
}

static void qcom_geni_serial_poll_tx_done(uart_port *port)
{
    bool done = geni_poll_bit(port, SE_GENI_M_IRQ_STATUS, M_CMD_DONE_EN, true);
    if (!done) {
        writel(M_GENI_CMD_ABORT, port->membase + SE_GENI_M_CMD_CTRL_REG);
        geni_poll_bit(port, SE_GENI_M_IRQ_STATUS, M_CMD_ABORT_EN, true);
    }
    writel(M_CMD_DONE_EN | M_CMD_ABORT_EN, port->membase + SE_GENI_M_IRQ_CLEAR);
}

static void qcom_geni_serial_abort_rx(uart_port *port)
{
    writel(S_GENI_CMD_ABORT, port->membase + SE_GENI_S_CMD_CTRL_REG);
    geni_poll_bit(port, SE_GENI_S_IRQ_STATUS, S_CMD_ABORT_EN, true);
    writel(S_CMD_ABORT_EN, port->membase + SE_GENI_S_IRQ_CLEAR);
}

static void qcom_geni_serial_wr_char(uart_port *port, unsigned char ch)
{
    geni_word.bytes |= (u32)ch << (geni_word.count * 8);
    if (++geni_word.count == 4) {
        writel(geni_word.bytes, port->membase + SE_GENI_TX_FIFOn);
        geni_word = {};
    }
}

static void __qcom_geni_serial_console_write(uart_port *port, const char *s, unsigned int count)
{
    unsigned int bytes_to_send = count;
    for (unsigned int i = 0; i < count; i++)
        if (s[i] == '\n')
            bytes_to_send++;
    writel(DEF_TX_WM, port->membase + SE_GENI_TX_WATERMARK_REG);
    writel(bytes_to_send, port->membase + SE_UART_TX_TRANS_LEN);
    writel(UART_START_TX << M_OPCODE_SHIFT, port->membase + SE_GENI_M_CMD0);
    geni_word = {};
    for (unsigned int i = 0; i < count;) {
        unsigned int chunk = min(count - i, (unsigned int)CHUNK_CHARS);
        if (!geni_poll_bit(port, SE_GENI_M_IRQ_STATUS, M_TX_FIFO_WATERMARK_EN, true))
            break;
        uart_console_write(port, s + i, chunk, qcom_geni_serial_wr_char);
        writel(M_TX_FIFO_WATERMARK_EN, port->membase + SE_GENI_M_IRQ_CLEAR);
        i += chunk;
    }
    // the last, partial word: its characters already sit in the low bytes
    if (geni_word.count) {
        writel(geni_word.bytes, port->membase + SE_GENI_TX_FIFOn);
        geni_word = {};
    }
    qcom_geni_serial_poll_tx_done(port);
}

static void qcom_geni_serial_earlycon_write(console *con, const char *s, unsigned int n)
{
    earlycon_device *dev = (earlycon_device *)con->data;
    __qcom_geni_serial_console_write(&dev->port, s, n);
}

int qcom_geni_serial_earlycon_setup(earlycon_device *device, const char *options)
{
    uart_port *port = &device->port;
    if (!port->membase)
        return -EINVAL;
    u32 proto = (readl(port->membase + SE_GENI_FW_REVISION_RO) >> FW_REV_PROTOCOL_SHIFT) &
                FW_REV_PROTOCOL_MASK;
    if (proto != GENI_SE_UART)
        return -ENXIO;
    qcom_geni_serial_poll_tx_done(port);
    qcom_geni_serial_abort_rx(port);
    // FIXME: 8-bit packing four to a word, the engine's start-up with RX
    // watermark 8 and RFR watermark 14, and FIFO mode come from the GENI
    // serial-engine wrapper of SoC platform support, which does not exist
    // yet; until then the settings the boot loader left stay.
    writel(UART_CTS_MASK, port->membase + SE_UART_TX_TRANS_CFG);
    writel(0, port->membase + SE_UART_TX_PARITY_CFG);
    writel(0, port->membase + SE_UART_RX_TRANS_CFG);
    writel(0, port->membase + SE_UART_RX_PARITY_CFG);
    writel(8, port->membase + SE_UART_TX_WORD_LEN);
    writel(8, port->membase + SE_UART_RX_WORD_LEN);
    writel(0, port->membase + SE_UART_TX_STOP_BIT_LEN);
    device->con->write = qcom_geni_serial_earlycon_write;
    device->con->read = nullptr;
    return 0;
}
