# Files of arch/arm64/lib that are portable: built for the kernel and, with the
# host service layer, for the host unit tests (program host_arm64).
set(PORTABLE insn.cpp)
