# The fair class's arithmetic and ordering are compiled for the host too.
set(PORTABLE fair.cpp)
set(PORTABLE pelt.cpp)
list(APPEND PORTABLE loadavg.cpp)
list(APPEND PORTABLE cputime.cpp)
list(APPEND PORTABLE fair_lb.cpp)
