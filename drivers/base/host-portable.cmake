# Portable files of the driver core (program host_drivers): managed resources,
# the device-number map and the rules of device links.
set(PORTABLE devres.cpp map.cpp link_rules.cpp)
