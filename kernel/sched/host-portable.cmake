set(PORTABLE prio.cpp)
list(APPEND PORTABLE cpupri.cpp)
