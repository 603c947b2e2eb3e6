list(APPEND PORTABLE stat_layout.cpp)
list(APPEND PORTABLE fcntl_rules.cpp select_rules.cpp)
