set(HOST_TEST_LIBS crypto z)
