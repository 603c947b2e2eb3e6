# Portable files of mm: boot memory (program host_mm).
set(PORTABLE memblock.cpp)
