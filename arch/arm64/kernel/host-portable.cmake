# Portable files of arch/arm64/kernel: the CPU-feature tables and their logic,
# which take register values as input, the alternatives table walk and the
# speculation-mitigation decisions. The register reads, cache maintenance and
# firmware calls themselves are in cpufeature_regs.cpp, patching.cpp and
# spectre_hw.cpp (kernel only).
set(PORTABLE cpufeature.cpp cpucaps.cpp fpsimd_vl.cpp cpu_errata.cpp hwcap.cpp cpuinfo.cpp cacheinfo.cpp
    alternative.cpp spectre.cpp cond_checks.cpp)
