# Portable files of the driver core (program host_drivers): managed resources
# and the device-number map.
set(PORTABLE devres.cpp map.cpp)
