set(PORTABLE prio.cpp)
