# Portable files of the serial consoles (program host_drivers): the option
# grammar, the early-console table and matching, and the UART families'
# polled early back ends, and the 8250 console; tested against fake register
# files. Also the serial core's rate helpers and the PL011's settings
# decisions.
set(PORTABLE earlycon.cpp earlycon_table.cpp serial_console.cpp amba-pl011_early.cpp
    sh-sci_early.cpp imx_early.cpp fsl_lpuart_early.cpp meson_uart_early.cpp
    msm_serial_early.cpp qcom_geni_serial_early.cpp xilinx_uartps_early.cpp
    mvebu-uart_early.cpp 8250/8250_early.cpp 8250/8250_core.cpp 8250/8250_port.cpp
    8250/8250_omap.cpp amba-pl011_termios.cpp serial_core_baud.cpp)
