# The real libraries behind the gzip, xz, zstd and lz4 front ends, and the
# oracles the tests compare the system's own decoders with.
set(HOST_TEST_LIBS z lzma zstd lz4 lzo2 bz2)
