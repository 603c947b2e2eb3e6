list(APPEND PORTABLE sysfs_rules.cpp)
