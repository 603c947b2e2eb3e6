# Portable files of the driver core (program host_drivers): managed resources,
# the device-number map and the CPU capacity arithmetic.
set(PORTABLE devres.cpp map.cpp arch_topology_calc.cpp)
