set(HOST_TEST_LIBS bz2 lzma)
