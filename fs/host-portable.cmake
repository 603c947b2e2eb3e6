# File-system code that is also compiled for the host and unit-tested there.
list(APPEND PORTABLE fs_parser.cpp fs_context_log.cpp)
list(APPEND PORTABLE mount_opts.cpp pnode.cpp)
