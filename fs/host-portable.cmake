# Portable files of the file layer (program host_fs).
set(PORTABLE fdtable_bits.cpp)
