# The serial core compiled in with a fake terminal core and a fake UART
# whose operations record what the core asks of them (the terminal core is
# not host code).
host_test_group(drivers_serial_core test_serial_core.cpp serial_core_fixture.cpp
                ../../../../../drivers/tty/serial/serial_core.cpp)
# The PL011's DMA paths over a fake DMA channel, a register file in memory
# and a fake terminal side.
host_test_group(drivers_pl011_dma test_amba-pl011_dma.cpp
                ../../../../../drivers/tty/serial/amba-pl011_dma.cpp)
