// The syndrome arithmetic of the fault path, kept free of hardware access so
// that it can be checked on its own.
#include <asm/esr.h>
#include <asm/fault.h>
#include <asm/pgtable.h>

unsigned long fault_sanitise_esr(unsigned long addr, unsigned long esr, unsigned long user_limit,
                                 bool *unexpected)
{
    *unexpected = false;
    if (addr < user_limit)
        return esr;

    // Nothing about the kernel's own page tables may leak through the
    // signal frame: the fault is reported as a plain translation fault.
    switch (ESR_ELx_EC(esr)) {
    case ESR_ELx_EC_IABT_LOW:
        esr &= ESR_ELx_EC_MASK | ESR_ELx_IL;
        return esr | ESR_ELx_FSC_FAULT;
    case ESR_ELx_EC_DABT_LOW:
        esr &= ESR_ELx_EC_MASK | ESR_ELx_IL | ESR_ELx_CM | ESR_ELx_WNR;
        return esr | ESR_ELx_FSC_FAULT;
    default:
        *unexpected = true;
        return 0;
    }
}

const char *kernel_fault_message(unsigned long addr, unsigned long esr)
{
    unsigned long ec = ESR_ELx_EC(esr);
    bool kernel_abort = ec == ESR_ELx_EC_DABT_CUR || ec == ESR_ELx_EC_IABT_CUR;
    if (kernel_abort && (esr & ESR_ELx_FSC_TYPE) == ESR_ELx_FSC_PERM) {
        if (esr & ESR_ELx_WNR)
            return "write to read-only memory";
        if (ec == ESR_ELx_EC_IABT_CUR)
            return "execute from non-executable memory";
        return "read from unreadable memory";
    }
    return addr < 4096 ? "NULL pointer dereference" : "paging request";
}

u64 pte_merge_access_flags(u64 old, u64 entry)
{
    // Inverting the read-only bit turns "read-only only if both are" into
    // a plain OR of permissions.
    const u64 kept = PTE_RDONLY | PTE_AF | PTE_WRITE | PTE_DIRTY;
    entry = (entry & kept) ^ PTE_RDONLY;
    return ((old ^ PTE_RDONLY) | entry) ^ PTE_RDONLY;
}
