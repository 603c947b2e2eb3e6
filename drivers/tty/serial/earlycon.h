#pragma once
// Early consoles: what the table, its matching and the UART families' polled
// back ends share. Not for use outside drivers/tty/serial.
#include <ovrel/serial_core.h>
#include <ovrel/io.h>
#include <ovrel/delay.h>

// The one early console device and its console record.
extern earlycon_device early_console_dev;

// Points the early-console fixed-map slot at the page of port->mapbase and
// sets port->membase to the register block within it.
void earlycon_map(earlycon_device *device);
// Names the console after the entry, runs its set-up, reports the port and
// registers the console; shared by the parameter and the device tree.
int earlycon_register(earlycon_device *device, const earlycon_id *match, const char *options);

// 8250 family.
int early_serial8250_setup(earlycon_device *device, const char *options);
int early_bcm2835aux_setup(earlycon_device *device, const char *options);
int early_omap8250_setup(earlycon_device *device, const char *options);
// PL011 and SBSA.
int pl011_early_console_setup(earlycon_device *device, const char *options);
int qdf2400_e44_early_console_setup(earlycon_device *device, const char *options);
// Renesas SCI, SCIF, SCIFA, SCIFB and HSCIF.
int sci_early_console_setup(earlycon_device *device, const char *options);
int scif_early_console_setup(earlycon_device *device, const char *options);
int rzscifa_early_console_setup(earlycon_device *device, const char *options);
int scifa_early_console_setup(earlycon_device *device, const char *options);
int scifb_early_console_setup(earlycon_device *device, const char *options);
int hscif_early_console_setup(earlycon_device *device, const char *options);
// NXP i.MX and LPUART.
int imx_console_early_setup(earlycon_device *device, const char *options);
int lpuart_early_console_setup(earlycon_device *device, const char *options);
int lpuart32_early_console_setup(earlycon_device *device, const char *options);
int lpuart32_imx_early_console_setup(earlycon_device *device, const char *options);
int ls1028a_early_console_setup(earlycon_device *device, const char *options);
// Amlogic, Qualcomm, Cadence, Marvell.
int meson_serial_early_console_setup(earlycon_device *device, const char *options);
int msm_serial_early_console_setup(earlycon_device *device, const char *options);
int msm_serial_early_console_setup_dm(earlycon_device *device, const char *options);
int qcom_geni_serial_earlycon_setup(earlycon_device *device, const char *options);
int cdns_early_console_setup(earlycon_device *device, const char *options);
int mvebu_uart_early_console_setup(earlycon_device *device, const char *options);

// Polls until cond() holds or about limit_us microseconds have passed;
// false on time-out. Early consoles cannot use timers or jiffies.
template <typename Cond> static inline bool earlycon_poll(Cond cond, unsigned long limit_us)
{
    for (unsigned long t = 0; t < limit_us; t++) {
        if (cond())
            return true;
        udelay(1);
    }
    return cond();
}
