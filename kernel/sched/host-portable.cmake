set(PORTABLE pelt.cpp)
list(APPEND PORTABLE loadavg.cpp)
