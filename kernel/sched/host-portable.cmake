set(PORTABLE prio.cpp)
list(APPEND PORTABLE cpupri.cpp)
list(APPEND PORTABLE numa_levels.cpp)
