# Files of arch/arm64/lib that are portable: built for the kernel and, with the
# host service layer, for the host unit tests (programs host_arch, host_lib, ...).
set(PORTABLE insn.cpp csum.cpp)
