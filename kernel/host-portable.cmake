set(PORTABLE locking/qspinlock.cpp
    time/timeconv.cpp
    params.cpp
    notifier.cpp
    printk/printk_ringbuffer.cpp
    printk/printk.cpp
    printk/console.cpp
    printk/kmsg_dump.cpp
    printk/printk_user_fmt.cpp
    reboot.cpp
    exec_domain.cpp)
list(APPEND PORTABLE kallsyms.cpp)
list(APPEND PORTABLE resource.cpp)
list(APPEND PORTABLE crash_core.cpp)
list(APPEND PORTABLE cpuhp_table.cpp)
list(APPEND PORTABLE workqueue_util.cpp)
list(APPEND PORTABLE async.cpp)
list(APPEND PORTABLE rcu/sync.cpp)
list(APPEND PORTABLE rcu/tasks_util.cpp)
list(APPEND PORTABLE signal_layout.cpp)
list(APPEND PORTABLE fork_args.cpp wait_codes.cpp)
list(APPEND PORTABLE user_namespace_map.cpp groups.cpp sys_id_rules.cpp rlimit_check.cpp)
list(APPEND PORTABLE sysctl.cpp)
