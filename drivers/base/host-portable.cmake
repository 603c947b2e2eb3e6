# Portable files of the driver core (program host_drivers): managed resources
# and the device record's initialisation.
set(PORTABLE core.cpp devres.cpp)
