// The early-console table, searched in this order: by name for the
// "earlycon" parameter (entries without a compatible first), by compatible
// for the device tree's stdout path.
#include "earlycon.h"
#include <ovrel/kernel.h>

// Each entry ties a name and a device tree compatible to the set-up routine that installs the
// console's write method. For the parameter, setup_earlycon takes the first entry whose whole name
// is followed by a comma or the end, so "uart8250" never stops at "uart". Its first pass sees only
// entries with an empty compatible, which sends "lpuart32" to lpuart32_early_console_setup and not
// to the i.MX variant. Names found only with a compatible fall to the second pass, where order
// decides: "scif" gets the first of its three entries. The name also becomes the console's name,
// "pl011" giving "pl" with index 11.
const earlycon_id __earlycon_table[] = {
    {"xenboot", "", xenboot_console_setup},
    {"bcm2835aux", "brcm,bcm2835-aux-uart", early_bcm2835aux_setup},
    {"omap8250", "ti,am654-uart", early_omap8250_setup},
    {"omap8250", "ti,omap4-uart", early_omap8250_setup},
    {"omap8250", "ti,omap3-uart", early_omap8250_setup},
    {"omap8250", "ti,omap2-uart", early_omap8250_setup},
    {"uart", "snps,dw-apb-uart", early_serial8250_setup},
    {"uart", "nvidia,tegra20-uart", early_serial8250_setup},
    {"ns16550a", "ns16550a", early_serial8250_setup},
    {"ns16550", "ns16550", early_serial8250_setup},
    {"uart", "", early_serial8250_setup},
    {"uart8250", "", early_serial8250_setup},
    {"qdf2400_e44", "", qdf2400_e44_early_console_setup},
    {"pl011", "arm,sbsa-uart", pl011_early_console_setup},
    {"pl011", "arm,pl011", pl011_early_console_setup},
    {"hscif", "renesas,hscif", hscif_early_console_setup},
    {"scifb", "renesas,scifb", scifb_early_console_setup},
    {"scifa", "renesas,scifa", scifa_early_console_setup},
    {"scif", "renesas,scif-r9a07g044", rzscifa_early_console_setup},
    {"scif", "renesas,scif-r7s9210", rzscifa_early_console_setup},
    {"scif", "renesas,scif", scif_early_console_setup},
    {"sci", "renesas,sci", sci_early_console_setup},
    {"ec_imx21", "fsl,imx21-uart", imx_console_early_setup},
    {"ec_imx6q", "fsl,imx6q-uart", imx_console_early_setup},
    {"meson", "amlogic,meson-ao-uart", meson_serial_early_console_setup},
    {"msm_serial_dm", "qcom,msm-uartdm", msm_serial_early_console_setup_dm},
    {"msm_serial", "qcom,msm-uart", msm_serial_early_console_setup},
    {"qcom_geni", "qcom,geni-debug-uart", qcom_geni_serial_earlycon_setup},
    {"cdns", "xlnx,zynqmp-uart", cdns_early_console_setup},
    {"cdns", "cdns,uart-r1p12", cdns_early_console_setup},
    {"cdns", "cdns,uart-r1p8", cdns_early_console_setup},
    {"cdns", "xlnx,xuartps", cdns_early_console_setup},
    {"lpuart32", "", lpuart32_early_console_setup},
    {"lpuart", "", lpuart_early_console_setup},
    {"lpuart32", "fsl,imxrt1050-lpuart", lpuart32_imx_early_console_setup},
    {"lpuart32", "fsl,imx8qxp-lpuart", lpuart32_imx_early_console_setup},
    {"lpuart32", "fsl,imx8ulp-lpuart", lpuart32_imx_early_console_setup},
    {"lpuart32", "fsl,imx7ulp-lpuart", lpuart32_imx_early_console_setup},
    {"lpuart32", "fsl,ls1028a-lpuart", ls1028a_early_console_setup},
    {"lpuart32", "fsl,ls1021a-lpuart", lpuart32_early_console_setup},
    {"lpuart", "fsl,vf610-lpuart", lpuart_early_console_setup},
    {"ar3700_uart", "marvell,armada-3700-uart", mvebu_uart_early_console_setup},
    {"ar3700_uart", "", mvebu_uart_early_console_setup},
    {"efifb", "", efi_earlycon_setup},
};
// The table has no end marker, so setup_earlycon's loop relies on this count. A namespace-scope
// const is internal to its file in C++ unless declared extern earlier, so both symbols need such a
// declaration to link.
const unsigned int __earlycon_table_count = ARRAY_SIZE(__earlycon_table);
// Adding or removing an entry stops the build until this number is changed too.
static_assert(ARRAY_SIZE(__earlycon_table) == 44);
