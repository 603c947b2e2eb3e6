list(APPEND PORTABLE kernfs_rules.cpp)
