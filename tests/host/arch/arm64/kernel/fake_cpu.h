#pragma once
// Simulated CPUs for the CPU-feature tests: the kernel-only register layer
// and the services around it, answered from per-CPU register files (captured
// from QEMU's CPU models by tools/arm64-idregs).
#include <asm/cpufeature.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct fake_cpu {
    std::map<std::string, u64> regs; // by register name, as in the fixtures
    bool gic_sre = true;
};

struct fake_world {
    fake_cpu cpus[8];
    int current = 0;
    int nr_online = 1; // CPUs brought up (stop-machine runs on each)
    bool el2 = false, entered_el2 = false, aff0_nonzero = false, kdump = false;
    bool kaslr_moved = false, mitigations_off = false, alternatives_applied = false;
    int died = 0, parked = 0, tainted = 0, hyp_ok = 1;
    std::map<std::string, int> enabled; // enable callbacks run, by name
    // firmware: conduit (0 none), ARCH_FEATURES answers by workaround id,
    // and the other calls made
    int fw_conduit = 0;
    std::map<u32, long> fw_features;
    std::vector<std::pair<u32, unsigned long>> fw_calls;
    int pstate_ssbs = -1; // last PSTATE.SSBS written
    int ssbs_hooks = 0;   // registrations of the EL0 MSR SSBS emulation
    bool dssbs = false;
    unsigned long vbar = 0;
};
extern fake_world fake;

// A CPU's registers from tests/host/arch/arm64/kernel/fixtures/qemu-MODEL.txt.
fake_cpu fake_cpu_from_fixture(const std::string &model);
// Start from scratch: no registers built, no capabilities, default words.
void fake_reset();
// Boot the given CPU (as CPU 0) through cpuinfo_store_boot_cpu.
void fake_boot(const fake_cpu &cpu);
// Bring up CPU n with the given registers (cpuinfo_store_cpu and the checks).
void fake_secondary(int n, const fake_cpu &cpu);
