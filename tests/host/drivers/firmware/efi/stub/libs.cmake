# the stub builds its device trees with libfdt, as in the image; static,
# since the stub's declarations (libfdt's among them) are hidden
set(HOST_TEST_LIBS /usr/lib/x86_64-linux-gnu/libfdt.a)
