set(PORTABLE time.cpp
    time_user.cpp
    clocksource.cpp
    jiffies.cpp
    ntp.cpp
    timekeeping.cpp
    timekeeping_suspend.cpp
    timer.cpp
    hrtimer.cpp
    sched_clock.cpp
    posix-timers.cpp
    posix-cpu-timers_rules.cpp
    vsyscall.cpp
    namespace.cpp
    timecounter.cpp
    timer_list.cpp)
