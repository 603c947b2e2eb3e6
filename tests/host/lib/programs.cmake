# The decoders and the initramfs unpacker against the real compressors and
# cpio, with a host file system for what the unpacker makes.
host_test_group(decompress decompress_fixture.cpp decompress_oracle_lzo.cpp test_decompress.cpp
                test_buildid.cpp lzo/test_lzo1x_compress.cpp ../init/test_initramfs.cpp
                ../init/initramfs_vfs.cpp)
