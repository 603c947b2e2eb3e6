set(PORTABLE pelt.cpp)
list(APPEND PORTABLE loadavg.cpp)
list(APPEND PORTABLE cputime.cpp)
list(APPEND PORTABLE fair_lb.cpp)
