# The GIC drivers' shared register programming (program host_drivers), run
# on the host over a plain memory register file.
set(PORTABLE irq-gic-common.cpp)
