# The registry compiled into its own program over the fake scheduler, whose
# sleeping locks and completions let several lookups wait on one
# placeholder (the shared host library has no reader-writer semaphore).
host_test_group(crypto_registry test_registry.cpp registry_build.cpp ../fs/seq_file_build.cpp
                ../kernel/sched/sync_build.cpp ../kernel/sched/fake_sched.cpp)
