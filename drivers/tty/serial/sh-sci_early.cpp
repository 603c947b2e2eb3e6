// Polled early consoles of the Renesas SCI family (SCI, SCIF, SCIFA, SCIFB,
// HSCIF and the RZ SCIFA layout). Registers move between kinds, so every
// access goes through the kind's register layout.
#define pr_fmt(fmt) fmt
#include "earlycon.h"
#include <ovrel/printk.h>
#include <ovrel/bug.h>

// Drives a polled console on one serial port from setup until the console exits. A setup entry
// point pairs a port type with a register layout, stores both in the single shared state and
// installs the write and exit hooks. A write switches the transmitter on, sends characters one by
// one by polling the status register, waits for the last one to leave and puts the control
// register back. The register accessors look up offset and width in the stored layout, so setup
// must come before any register access, and a second setup replaces the layout for the first
// console too.
enum sci_reg { SCSMR, SCBRR, SCSCR, SCxSR, SCFCR, SCFDR, SCxTDR, SCxRDR, SCLSR, SCTFDR, SCRFDR,
               SCSPTR, HSSRR, SCPCR, SCPDR, SCDL, SCCKS, HSRTRGR, HSTTRGR, SEMR, SCIx_NR_REGS };

// Byte offset and access width in bits (0: the layout has no such register).
struct sci_reg_desc {
    u8 offset, size;
};
struct sci_reg_layout {
    sci_reg_desc regs[SCIx_NR_REGS];
};

#define PORT_SCI 52
#define PORT_SCIF 53
#define PORT_SCIFA 83
#define PORT_SCIFB 93
#define PORT_HSCIF 104

#define SCSCR_TE 0x20
#define SCSCR_RE 0x10
#define SCSCR_CKE1 0x02
#define SCSCR_CKE0 0x01
#define SCI_TDRE 0x80 // SCI: transmit data register empty
#define SCI_TEND 0x04
#define SCIF_TEND 0x40
#define SCIF_TDFE 0x20 // FIFO kinds: transmit FIFO data empty

#define SH4_SCIF_REGS                                                                          \
    [SCSMR] = {0x00, 16}, [SCBRR] = {0x04, 8}, [SCSCR] = {0x08, 16}, [SCxSR] = {0x10, 16},     \
    [SCFCR] = {0x18, 16}, [SCFDR] = {0x1c, 16}, [SCxTDR] = {0x0c, 8}, [SCxRDR] = {0x14, 8},    \
    [SCLSR] = {0x24, 16}, [SCSPTR] = {0x20, 16}
// Data registers and FIFO counts are left out because SCIFA and SCIFB place them differently. The
// status register is at 0x14 here, where the SH4 layout has receive data.
#define SCIFA_REGS                                                                             \
    [SCSMR] = {0x00, 16}, [SCBRR] = {0x04, 8}, [SCSCR] = {0x08, 16}, [SCxSR] = {0x14, 16},     \
    [SCFCR] = {0x18, 16}, [SCPCR] = {0x30, 16}, [SCPDR] = {0x34, 16}

static const sci_reg_layout sci_layout = {{
    [SCSMR] = {0x00, 8}, [SCBRR] = {0x01, 8}, [SCSCR] = {0x02, 8}, [SCxSR] = {0x04, 8},
    [SCxTDR] = {0x03, 8}, [SCxRDR] = {0x05, 8},
}};
static const sci_reg_layout sh4_scif_layout = {{SH4_SCIF_REGS}};
static const sci_reg_layout scifa_layout = {{
    SCIFA_REGS, [SCFDR] = {0x1c, 16}, [SCxTDR] = {0x20, 8}, [SCxRDR] = {0x24, 8},
}};
// Has separate transmit and receive count registers and no SCFDR entry, so an access to SCFDR
// takes the warning path.
static const sci_reg_layout scifb_layout = {{
    SCIFA_REGS, [SCxTDR] = {0x40, 8}, [SCxRDR] = {0x60, 8}, [SCTFDR] = {0x38, 16},
    [SCRFDR] = {0x3c, 16},
}};
static const sci_reg_layout hscif_layout = {{
    SH4_SCIF_REGS, [HSSRR] = {0x40, 16}, [SCDL] = {0x30, 16}, [SCCKS] = {0x34, 16},
    [HSRTRGR] = {0x54, 16}, [HSTTRGR] = {0x58, 16},
}};
static const sci_reg_layout rz_scifa_layout = {{
    [SCSMR] = {0x00, 16}, [SCBRR] = {0x02, 8}, [SCSCR] = {0x04, 16}, [SCxSR] = {0x08, 16},
    [SCFCR] = {0x0c, 16}, [SCFDR] = {0x0e, 16}, [SCxTDR] = {0x06, 8}, [SCxRDR] = {0x0a, 8},
    [SCLSR] = {0x12, 16}, [SCSPTR] = {0x10, 16}, [SEMR] = {0x14, 8},
}};

// What the early console keeps of port 0; the driver's probe refuses to
// take over a port 0 at the same address while the early console uses it.
struct sci_early_state {
    const sci_reg_layout *layout;
    // Selects the status flag bits only; addresses and widths come from the layout.
    unsigned int type;
    unsigned int scscr; // control bits found at start-up, with RE and TE
    unsigned int hscif_tot; // receive time-out field of HSCIF control
    bool used_by_earlycon;
};
static sci_early_state sci_early;

static unsigned int sci_serial_in(uart_port *port, int reg)
{
    const sci_reg_desc *r = &sci_early.layout->regs[reg];
    // The shift spreads the registers out: with regshift 1, offset 0x03 lands at byte 0x06.
    void __iomem *addr = port->membase + (r->offset << port->regshift);
    if (r->size == 8)
        return readb(addr);
    if (r->size == 16)
        return readw(addr);
    // Entries missing from a layout are zero-filled, so their size is 0 and they end here, reading
    // as 0.
    WARN(1, "Invalid register access\n");
    return 0;
}

static void sci_serial_out(uart_port *port, int reg, int value)
{
    const sci_reg_desc *r = &sci_early.layout->regs[reg];
    void __iomem *addr = port->membase + (r->offset << port->regshift);
    if (r->size == 8)
        writeb((u8)value, addr);
    else if (r->size == 16)
        writew((u16)value, addr);
    else
        WARN(1, "Invalid register access\n");
}

static unsigned int sci_tdxe(void)
{
    // Every type other than PORT_SCI uses the FIFO flag.
    return sci_early.type == PORT_SCI ? SCI_TDRE : SCIF_TDFE;
}

static unsigned int sci_tend(void)
{
    return sci_early.type == PORT_SCI ? SCI_TEND : SCIF_TEND;
}

static void serial_console_putchar(uart_port *port, unsigned char c)
{
    while (!(port->serial_in(port, SCxSR) & sci_tdxe()))
        cpu_relax();
    port->serial_out(port, SCxTDR, c);
    // the flags clear by writing 0 to them; ones elsewhere change nothing
    unsigned int width_mask = sci_early.layout->regs[SCxSR].size == 8 ? 0xff : 0xffff;
    // Clears both flags after the character is stored, so the next wait needs a flag raised since
    // then. SCI writes 0x7b (all but 0x84), the 16-bit kinds 0xff9f (all but 0x60).
    port->serial_out(port, SCxSR, (int)(~(sci_tdxe() | sci_tend()) & width_mask));
}

static void serial_console_write(console *co, const char *s, unsigned int count)
{
    uart_port *port = &((earlycon_device *)co->data)->port;
    unsigned int ctrl = port->serial_in(port, SCSCR);
    // The clock-enable bits come from the register as it is now, the rest from start-up. With 0x32
    // stored and 0x01 current, 0x31 is written.
    unsigned int ctrl_temp = SCSCR_RE | SCSCR_TE |
                             (sci_early.scscr & ~(SCSCR_CKE1 | SCSCR_CKE0)) |
                             (ctrl & (SCSCR_CKE1 | SCSCR_CKE0)) | sci_early.hscif_tot;
    port->serial_out(port, SCSCR, (int)ctrl_temp);
    uart_console_write(port, s, count, serial_console_putchar);
    unsigned int done = sci_tdxe() | sci_tend();
    // Both flags must be up before the old control value returns, since it may have TE off and
    // would cut off characters still being sent. An empty string waits here too.
    while ((port->serial_in(port, SCxSR) & done) != done)
        cpu_relax();
    port->serial_out(port, SCSCR, (int)ctrl);
}

static int early_console_exit(console *co)
{
    sci_early.used_by_earlycon = false;
    return 0;
}

static int early_console_setup(earlycon_device *device, unsigned int type,
                               const sci_reg_layout *layout)
{
    // Checked first, so a port without a mapping leaves the shared state untouched.
    if (!device->port.membase)
        return -ENODEV;
    device->port.serial_in = sci_serial_in;
    device->port.serial_out = sci_serial_out;
    device->port.type = type;
    sci_early.type = type;
    sci_early.layout = layout;
    sci_early.hscif_tot = 0;
    sci_early.used_by_earlycon = true;
    // This read goes through sci_serial_in, so the layout must already be stored.
    sci_early.scscr = device->port.serial_in(&device->port, SCSCR) | SCSCR_RE | SCSCR_TE;
    device->con->write = serial_console_write;
    device->con->exit = early_console_exit;
    return 0;
}

int sci_early_console_setup(earlycon_device *device, const char *options)
{
    return early_console_setup(device, PORT_SCI, &sci_layout);
}

int scif_early_console_setup(earlycon_device *device, const char *options)
{
    return early_console_setup(device, PORT_SCIF, &sh4_scif_layout);
}

int rzscifa_early_console_setup(earlycon_device *device, const char *options)
{
    // Shares the SCIF type, and so its flag bits, but has its registers packed closer together.
    return early_console_setup(device, PORT_SCIF, &rz_scifa_layout);
}

int scifa_early_console_setup(earlycon_device *device, const char *options)
{
    return early_console_setup(device, PORT_SCIFA, &scifa_layout);
}

int scifb_early_console_setup(earlycon_device *device, const char *options)
{
    return early_console_setup(device, PORT_SCIFB, &scifb_layout);
}

int hscif_early_console_setup(earlycon_device *device, const char *options)
{
    return early_console_setup(device, PORT_HSCIF, &hscif_layout);
}
