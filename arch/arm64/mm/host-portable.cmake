# Portable files of arch/arm64/mm: the builder of kernel mappings, the
# page-table dump and the zone limits, tested on the host over a simulated
# physical arena (program host_mm).
set(PORTABLE pgtable_build.cpp ptdump.cpp zone_limits.cpp)
