# Portable files of the driver core (program host_drivers): managed resources,
# the device-number map, the rules of device links and the CPU capacity
# arithmetic.
set(PORTABLE devres.cpp map.cpp link_rules.cpp arch_topology_calc.cpp)
