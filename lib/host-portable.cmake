# lib files that make sense only in the kernel (the C-named string routines are the host C library's there)
set(HOST_EXCLUDED string.cpp vsprintf-boot.cpp deps/shim.cpp)
