# Portable files of mm: boot memory and early remapping (program host_mm).
set(PORTABLE memblock.cpp early_ioremap.cpp)
