set(PORTABLE time.cpp
    clocksource.cpp
    jiffies.cpp
    ntp.cpp
    timekeeping.cpp
    timer.cpp
    hrtimer.cpp
    sched_clock.cpp)
