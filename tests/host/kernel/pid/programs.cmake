# The pid allocator compiled in with a fixture of the few task services it
# calls (the shared host library has a stand-in of its thread-id answer).
host_test_group(kernel_pid test_pid.cpp pid_fixture.cpp ../../../../kernel/pid.cpp)
