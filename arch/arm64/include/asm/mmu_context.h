#pragma once
// Address-space identifiers (ASIDs): handed out from a bitmap, recycled in
// generations, kept for address spaces that run somewhere across a
// roll-over, and pinned for devices that share an address space.
#include <ovrel/types.h>
#include <ovrel/atomic.h>
#include <ovrel/refcount.h>

// The ASID state of one address space.
struct mm_context {
    atomic64_t id;     // generation | ASID; 0 = never allocated
    refcount_t pinned; // 0 = not pinned
    // ---- special user pages (vDSO) ----
    unsigned long vdso_base;    // user address of the vDSO code, 0 when none
    unsigned long sigpage_base; // 32-bit signal-return page, 0 when none
};

// Boot: the ASID width from ID_AA64MMFR0_EL1 (bits 4-7), the bitmaps.
void asids_setup(u64 mmfr0);
// Once the capabilities are final: halve the space when the kernel is
// unmapped at user level (even ASIDs for the kernel view, odd for the user
// view) and size the pinning limit.
void asids_set_limit(bool kernel_unmapped, unsigned int possible_cpus);
unsigned int asid_width(void);
// Switching to the address space on `cpu`: answers the context id to load.
u64 asid_switch_context(mm_context *ctx, unsigned int cpu);
// Pinning for devices: the ASID (user view), or 0.
unsigned long arm64_mm_context_get(mm_context *ctx);
void arm64_mm_context_put(mm_context *ctx);
// The TLB of the calling CPU, all entries.
void asid_flush_local_tlb(void);
// Loads TTBR0/TTBR1 for a table and context (kernel only).
void cpu_do_switch_mm(phys_addr_t pgd_phys, mm_context *ctx);

struct mm_struct;
// Called on every switch to a user address space: gives it a current ASID
// on this CPU and loads its table.
void check_and_switch_context(mm_struct *mm);
// Loads a user table (never the kernel's own) and the address space's ASID,
// passing through the reserved empty table so that no walk mixes them.
void cpu_switch_mm(u64 *pgd, mm_struct *mm);
// On each secondary CPU as it comes up: parks a CPU with fewer ASID bits
// than the boot CPU.
void verify_cpu_asid_bits(void);
