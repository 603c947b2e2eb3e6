# File-system code that is also compiled for the host and unit-tested there.
list(APPEND PORTABLE fs_parser.cpp fs_context_log.cpp)
list(APPEND PORTABLE stringhash.cpp)
list(APPEND PORTABLE filename.cpp)
list(APPEND PORTABLE inode_rules.cpp acl_xattr.cpp)
list(APPEND PORTABLE fdtable_bits.cpp open_flags.cpp)
