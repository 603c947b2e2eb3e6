set(PORTABLE stringhash.cpp)
