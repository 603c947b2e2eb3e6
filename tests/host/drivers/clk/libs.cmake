# the tree core reads blobs through libfdt, as in the image
set(HOST_TEST_LIBS /usr/lib/x86_64-linux-gnu/libfdt.a)
