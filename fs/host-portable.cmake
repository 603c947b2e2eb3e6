list(APPEND PORTABLE stat_layout.cpp)
