// Polled early consoles of the Qualcomm MSM UART: the byte-wide legacy UART
// and the data-mover UART, which takes four characters per FIFO word after
// being told how many will come.
#include "earlycon.h"

// Setup installs one of two write hooks, and both end in __msm_console_write, whose flag picks the
// registers and whether one or four characters go into each FIFO write. Line feeds gain their
// carriage return there, not in uart_console_write, since the data mover must be told the longer
// length first.
#define MSM_UART_SR 0x08
#define MSM_UART_SR_TX_EMPTY 0x08
#define MSM_UART_SR_TX_READY 0x04
#define MSM_UART_CR 0x10
#define MSM_UART_CR_RESET_RX 0x10
#define MSM_UART_CR_RESET_TX 0x20
#define MSM_UART_CR_TX_ENABLE 0x04
#define MSM_UART_CR_RESET_TX_READY 0x300
#define MSM_UART_ISR 0x14
#define MSM_UART_IMR_TX_READY 0x80
#define UARTDM_DMEN 0x3c
#define UARTDM_NCF_TX 0x40
#define UARTDM_TF 0x70
#define MSM_UART_TF 0x0c

static void msm_wait_for_tx_ready(uart_port *port)
{
    while (!(readl(port->membase + MSM_UART_SR) & MSM_UART_SR_TX_READY))
        cpu_relax();
}

static void __msm_console_write(uart_port *port, const char *s, unsigned int count, bool is_uartdm)
{
    unsigned int num_newlines = 0;
    // Each line feed costs two characters on the wire: "a\nb" has count 3 but total 4.
    for (unsigned int i = 0; i < count; i++)
        if (s[i] == '\n')
            num_newlines++;
    unsigned int total = count + num_newlines;
    if (is_uartdm) {
        // the previous transfer must be gone before the count is replaced
        earlycon_poll([&] {
            return (readl(port->membase + MSM_UART_SR) & MSM_UART_SR_TX_EMPTY) ||
                   (readl(port->membase + MSM_UART_ISR) & MSM_UART_IMR_TX_READY);
        }, 500000);
        writel(MSM_UART_CR_RESET_TX_READY, port->membase + MSM_UART_CR);
        writel(total, port->membase + UARTDM_NCF_TX);
    }
    unsigned int per_word = is_uartdm ? 4 : 1;
    void __iomem *tf = port->membase + (is_uartdm ? UARTDM_TF : MSM_UART_TF);
    bool replaced = false; // the carriage return before s[i] went out
    unsigned int i = 0;
    // i moves only when s[i] itself is stored, so a carriage return and its line feed may fall
    // into different words: "abc\nd" goes out as a, b, c, CR and then LF, d and two zero bytes
    // that total leaves out.
    while (i < count) {
        u8 buf[4] = {};
        unsigned int n = 0;
        while (n < per_word && i < count) {
            // replaced keeps the same line feed from gaining a second carriage return when the
            // loop comes back to it, even in the next word.
            if (s[i] == '\n' && !replaced) {
                buf[n++] = '\r';
                replaced = true;
                continue;
            }
            buf[n++] = (u8)s[i++];
            replaced = false;
        }
        msm_wait_for_tx_ready(port);
        writel((u32)buf[0] | (u32)buf[1] << 8 | (u32)buf[2] << 16 | (u32)buf[3] << 24, tf);
    }
}

static void msm_serial_early_write(console *con, const char *s, unsigned int n)
{
    __msm_console_write(&((earlycon_device *)con->data)->port, s, n, false);
}

static void msm_serial_early_write_dm(console *con, const char *s, unsigned int n)
{
    __msm_console_write(&((earlycon_device *)con->data)->port, s, n, true);
}

int msm_serial_early_console_setup(earlycon_device *device, const char *options)
{
    if (!device->port.membase)
        return -ENODEV;
    device->con->write = msm_serial_early_write;
    return 0;
}

int msm_serial_early_console_setup_dm(earlycon_device *device, const char *options)
{
    if (!device->port.membase)
        return -ENODEV;
    uart_port *port = &device->port;
    // The CPU fills the FIFO itself, so the data mover is turned off; the transmitter is enabled
    // only after its reset.
    writel(0, port->membase + UARTDM_DMEN);
    writel(MSM_UART_CR_RESET_RX, port->membase + MSM_UART_CR);
    writel(MSM_UART_CR_RESET_TX, port->membase + MSM_UART_CR);
    writel(MSM_UART_CR_TX_ENABLE, port->membase + MSM_UART_CR);
    device->con->write = msm_serial_early_write_dm;
    return 0;
}
