set(PORTABLE pelt.cpp)
