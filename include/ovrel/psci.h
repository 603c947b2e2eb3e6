/*
 * Gives C++ callers one set of firmware call numbers and one table of function pointers for
 * powering processors up, down and into suspend. The numbers select a firmware service, and
 * psci_ops carries the calls as typed functions. The two init functions cover the two ways a
 * machine is described, device tree and ACPI.
 */
#pragma once
// The firmware's power-state coordination interface.
#include <ovrel/types.h>

#define PSCI_0_2_FN_PSCI_VERSION 0x84000000
// Bit 30 selects the 64-bit calling convention, for calls that pass addresses or processor ids:
// 0xC4000001 is 0x84000001 | 0x40000000.
#define PSCI_0_2_FN64_CPU_SUSPEND 0xC4000001
#define PSCI_0_2_FN_CPU_OFF 0x84000002
#define PSCI_0_2_FN64_CPU_ON 0xC4000003
#define PSCI_0_2_FN64_AFFINITY_INFO 0xC4000004
#define PSCI_0_2_FN64_MIGRATE 0xC4000005
#define PSCI_0_2_FN_MIGRATE_INFO_TYPE 0x84000006
#define PSCI_0_2_FN64_MIGRATE_INFO_UP_CPU 0xC4000007
#define PSCI_0_2_FN_SYSTEM_OFF 0x84000008
#define PSCI_0_2_FN_SYSTEM_RESET 0x84000009
#define PSCI_1_0_FN_PSCI_FEATURES 0x8400000A
#define PSCI_1_0_FN_CPU_FREEZE 0x8400000B
#define PSCI_1_0_FN64_CPU_DEFAULT_SUSPEND 0xC400000C
#define PSCI_1_0_FN64_NODE_HW_STATE 0xC400000D
#define PSCI_1_0_FN64_SYSTEM_SUSPEND 0xC400000E
#define PSCI_1_0_FN_SET_SUSPEND_MODE 0x8400000F
#define PSCI_1_0_FN64_STAT_RESIDENCY 0xC4000010
#define PSCI_1_0_FN64_STAT_COUNT 0xC4000011
#define PSCI_1_1_FN64_SYSTEM_RESET2 0xC4000012
#define PSCI_1_1_FN_MEM_PROTECT 0x84000013
#define PSCI_1_1_FN64_MEM_PROTECT_CHECK_RANGE 0xC4000014
#define ARM_SMCCC_VERSION_FUNC_ID 0x80000000

#define PSCI_RET_SUCCESS 0
// Numerically equal to -EPERM, so a raw firmware code must pass through psci_to_errno before it is
// used as an error number.
#define PSCI_RET_NOT_SUPPORTED (-1)

struct psci_operations {
    u32 (*get_version)(void);
    int (*cpu_suspend)(u32 state, unsigned long entry_point);
    int (*cpu_off)(u32 state);
    int (*cpu_on)(unsigned long cpuid, unsigned long entry_point);
    int (*migrate)(unsigned long cpuid);
    int (*affinity_info)(unsigned long target_affinity, unsigned long lowest_affinity_level);
    int (*migrate_info_type)(void);
};
extern struct psci_operations psci_ops;

struct psci_0_1_function_ids {
    // Here cpu_on precedes cpu_off, the reverse of psci_operations; all four are u32, so a swapped
    // positional initialiser would still compile.
    u32 cpu_suspend, cpu_on, cpu_off, migrate;
};
struct psci_0_1_function_ids get_psci_0_1_function_ids(void);

int psci_dt_init(void);
int psci_acpi_init(void);
bool psci_tos_resident_on(int cpu);
bool psci_power_state_is_valid(u32 state);
bool psci_has_osi_support(void);
int psci_set_osi_mode(bool enable);
// Translates a PSCI return code into a kernel error number.
int psci_to_errno(int psci_code);
