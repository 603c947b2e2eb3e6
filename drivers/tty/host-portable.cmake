# Portable files of the tty core (program host_drivers): speed codes,
# settings records, the job-control decisions and the SysRq key rules.
set(PORTABLE tty_baudrate.cpp tty_termios.cpp tty_jobctrl_rules.cpp sysrq_keys.cpp)
