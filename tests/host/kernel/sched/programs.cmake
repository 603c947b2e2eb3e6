# The sleeping primitives and sleeping locks compiled into their own program
# over a fake scheduler in which host threads are the tasks (the shared host
# library has simpler stand-ins of the same names).
host_test_group(kernel_waits sync_build.cpp fake_sched.cpp test_wait.cpp test_swait.cpp
                test_completion.cpp test_wait_bit.cpp)
