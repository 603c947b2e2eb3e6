# lib files that make sense only in the kernel (the C-named string routines are the host C library's there)
# kobjects need sysfs, which host programs lack: their tests build them in
# over a fake sysfs
set(HOST_EXCLUDED string.cpp vsprintf-boot.cpp deps/shim.cpp kobject.cpp kobject_uevent.cpp)
