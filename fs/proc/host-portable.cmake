# Proc code that is also compiled for the host and unit-tested there.
list(APPEND PORTABLE task_mmu_format.cpp)
