#pragma once
// ELF hardware capabilities: the AT_HWCAP/AT_HWCAP2 words of 64-bit programs,
// the 32-bit words of 32-bit programs, and their /proc/cpuinfo names.
#include <ovrel/types.h>

struct cpu_capability;

// hwcap_type of a capability entry
#define CAP_HWCAP 1        // native capability: hwcap is the bit number (0..127)
#define CAP_COMPAT_HWCAP 2 // 32-bit AT_HWCAP mask
#define CAP_COMPAT_HWCAP2 3 // 32-bit AT_HWCAP2 mask

// Native capability numbers: 0-63 are AT_HWCAP bits, 64-127 AT_HWCAP2 bit n-64.
#define KERNEL_HWCAP_FP 0
#define KERNEL_HWCAP_ASIMD 1
#define KERNEL_HWCAP_EVTSTRM 2
#define KERNEL_HWCAP_CPUID 11
#define KERNEL_HWCAP_NR 98

#define COMPAT_HWCAP_HALF 0x2
#define COMPAT_HWCAP_THUMB 0x4
#define COMPAT_HWCAP_FAST_MULT 0x10
#define COMPAT_HWCAP_VFP 0x40
#define COMPAT_HWCAP_EDSP 0x80
#define COMPAT_HWCAP_NEON 0x1000
#define COMPAT_HWCAP_VFPv3 0x2000
#define COMPAT_HWCAP_TLS 0x8000
#define COMPAT_HWCAP_VFPv4 0x10000
#define COMPAT_HWCAP_IDIVA 0x20000
#define COMPAT_HWCAP_IDIVT 0x40000
#define COMPAT_HWCAP_LPAE 0x100000
#define COMPAT_HWCAP_EVTSTRM 0x200000
#define COMPAT_HWCAP2_AES 0x1
#define COMPAT_HWCAP2_PMULL 0x2
#define COMPAT_HWCAP2_SHA1 0x4
#define COMPAT_HWCAP2_SHA2 0x8
#define COMPAT_HWCAP2_CRC32 0x10
// what every 32-bit program may assume of an Armv8 CPU
#define COMPAT_ELF_HWCAP_DEFAULT                                                              \
    (COMPAT_HWCAP_HALF | COMPAT_HWCAP_THUMB | COMPAT_HWCAP_FAST_MULT | COMPAT_HWCAP_EDSP |  \
     COMPAT_HWCAP_TLS | COMPAT_HWCAP_IDIVA | COMPAT_HWCAP_IDIVT | COMPAT_HWCAP_LPAE)

extern u64 elf_hwcap_words[2];
extern u32 compat_hwcap_word;
extern u32 compat_hwcap2_word;
extern const struct cpu_capability arm64_elf_hwcaps[];
extern const struct cpu_capability compat_elf_hwcaps[];
// /proc/cpuinfo names, indexed by native number; null where there is none
extern const char *const hwcap_str[KERNEL_HWCAP_NR];
extern const char *const compat_hwcap_str[22];
extern const char *const compat_hwcap2_str[5];

void cpu_set_feature(unsigned int num);
bool cpu_have_feature(unsigned int num);
u64 cpu_get_elf_hwcap(void);
u64 cpu_get_elf_hwcap2(void);
void setup_elf_hwcaps(const struct cpu_capability *hwcaps);
void elf_hwcap_fixup(void);
void __verify_local_elf_hwcaps(const struct cpu_capability *caps);
bool has_user_cpuid_feature(const struct cpu_capability *entry, int scope);
// Restores the words to their start values (host tests only).
void elf_hwcaps_reset_for_test(void);
