list(APPEND PORTABLE options.cpp)
