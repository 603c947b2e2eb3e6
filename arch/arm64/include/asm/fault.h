#pragma once
// Memory aborts and debug exceptions: the handler tables indexed by fault
// status code and by debug event, the page-fault entry, kernel-fault
// reports, and the pure syndrome decisions they rest on.
#include <ovrel/compiler.h>
#include <ovrel/types.h>
#include <asm/ptrace.h>

struct vm_area_struct;

// One row of a handler table: the handler answers 0 when it dealt with the
// exception; otherwise sig/code/name tell what the task gets.
struct fault_entry {
    int (*fn)(unsigned long far, unsigned long esr, pt_regs *regs);
    int sig;
    int code;
    const char *name;
};

// The memory-abort row of a syndrome (by its fault status code).
const fault_entry *esr_to_fault_info(unsigned long esr);
// The debug-exception row of a syndrome (by its event number).
const fault_entry *esr_to_debug_fault_info(unsigned long esr);

int do_translation_fault(unsigned long far, unsigned long esr, pt_regs *regs);
int do_page_fault(unsigned long far, unsigned long esr, pt_regs *regs);
void do_bad_area(unsigned long far, unsigned long esr, pt_regs *regs);
void __do_kernel_fault(unsigned long addr, unsigned long esr, pt_regs *regs);
__noreturn void die_kernel_fault(const char *msg, unsigned long addr, unsigned long esr,
                                 pt_regs *regs);
void set_thread_esr(unsigned long address, unsigned long esr);
bool ptep_set_access_flags(vm_area_struct *vma, unsigned long address, u64 *ptep, u64 entry,
                           int dirty);

// ---- pure decisions (also built for the host) ----------------------------------

// User addresses of the current task lie below this limit.
#define FAULT_USER_LIMIT_64 (1UL << 48)
#define FAULT_USER_LIMIT_32 0xfffff000UL

// An address with its top byte replaced by copies of bit 55.
static inline unsigned long fault_untag(unsigned long addr)
{
    return (unsigned long)((long)(addr << 8) >> 8);
}

// The syndrome a task may see for a fault at `addr`: at or above the user
// limit everything but the class (and, for data aborts, cache maintenance
// and write) is hidden and the status reads "translation fault". Classes
// other than user-level aborts answer 0 and set *unexpected.
unsigned long fault_sanitise_esr(unsigned long addr, unsigned long esr, unsigned long user_limit,
                                 bool *unexpected);

// What a kernel-mode fault did, for the report's first line.
const char *kernel_fault_message(unsigned long addr, unsigned long esr);

// The entry after merging the access, write and dirty permissions of
// `entry` into `old`: read-only only when both are.
u64 pte_merge_access_flags(u64 old, u64 entry);

// The address of a tag check fault: bits 60-63 are unknown, so the untagged
// address keeps only bits 56-59 of what was reported.
static inline unsigned long fault_tag_check_addr(unsigned long far)
{
    return (fault_untag(far) & ~(0xfUL << 56)) | (far & (0xfUL << 56));
}
