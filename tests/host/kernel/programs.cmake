# The workqueue engine and kernel-thread workers compiled into their own
# program over the fake scheduler of sched/ and fake kernel threads (the
# shared host library has a one-thread stand-in of the same names).
host_test_group(kernel_workqueue test_workqueue.cpp workqueue_build.cpp fake_kthread.cpp
                sched/fake_sched.cpp sched/sync_build.cpp)
