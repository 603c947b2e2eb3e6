# Portable files of the tty core (program host_drivers): speed codes.
set(PORTABLE tty_baudrate.cpp)
