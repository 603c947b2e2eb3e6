set(PORTABLE initramfs.cpp do_mounts.cpp)
