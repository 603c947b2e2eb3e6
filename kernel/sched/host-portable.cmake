# The fair class's arithmetic and ordering, load tracking, load average, CPU
# time and balancing arithmetic, priorities, the CPU priority map and the NUMA
# distance levels are compiled for the host too.
set(PORTABLE fair.cpp)
list(APPEND PORTABLE pelt.cpp)
list(APPEND PORTABLE loadavg.cpp)
list(APPEND PORTABLE cputime.cpp)
list(APPEND PORTABLE fair_lb.cpp)
list(APPEND PORTABLE prio.cpp)
list(APPEND PORTABLE cpupri.cpp)
list(APPEND PORTABLE numa_levels.cpp)
