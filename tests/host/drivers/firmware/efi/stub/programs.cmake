# The boot stub runs inside the firmware with its own library: it is built
# here against a fake firmware, apart from the kernel's host library.
host_test_group(efistub *.cpp)
