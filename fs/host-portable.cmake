# File-system code that is also compiled for the host and unit-tested there.
list(APPEND PORTABLE fs_parser.cpp fs_context_log.cpp)
list(APPEND PORTABLE stat_layout.cpp)
list(APPEND PORTABLE fcntl_rules.cpp select_rules.cpp)
list(APPEND PORTABLE xattr_simple.cpp)
list(APPEND PORTABLE simple_buffer.cpp)
list(APPEND PORTABLE ioctl_rules.cpp)
list(APPEND PORTABLE stringhash.cpp)
list(APPEND PORTABLE filename.cpp)
