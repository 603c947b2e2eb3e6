# The N_TTY line discipline compiled in with a fake terminal core and a fake
# driver that records what reaches it (the terminal core is not host code).
host_test_group(drivers_n_tty test_n_tty.cpp test_n_tty_io.cpp n_tty_fixture.cpp
                ../../../../drivers/tty/n_tty.cpp ../../../../drivers/tty/n_tty_io.cpp
                ../../../../drivers/tty/tty_audit.cpp)
