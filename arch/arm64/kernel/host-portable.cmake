# Portable files of arch/arm64/kernel: the CPU-feature tables and their logic,
# which take register values as input. The register reads themselves are in
# cpufeature_regs.cpp (kernel only).
set(PORTABLE cpufeature.cpp cpucaps.cpp cpu_errata.cpp hwcap.cpp cpuinfo.cpp cacheinfo.cpp)
