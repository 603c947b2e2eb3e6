# The stub's logic, also built for the host against a fake firmware (program
# host_efistub). Not here: the PE entry and the jump to the kernel (assembly)
# and the image's own extent, which come from the link (stub_image.cpp).
set(PORTABLE stub_main.cpp stub_mem.cpp stub_print.cpp stub_files.cpp stub_gop.cpp stub_fdt.cpp)
