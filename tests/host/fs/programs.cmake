# The sequential-file code compiled into its own program with its own path
# renderers (the shared host library has stand-ins of the same names).
host_test_group(fs_seq_file test_seq_file.cpp seq_file_build.cpp)
