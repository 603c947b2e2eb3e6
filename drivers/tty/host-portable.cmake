# Portable files of the tty core (program host_drivers): speed codes,
# settings records and the job-control decisions.
set(PORTABLE tty_baudrate.cpp tty_termios.cpp tty_jobctrl_rules.cpp)
