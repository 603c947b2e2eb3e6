// Offsets of records that assembly code uses, emitted as "->NAME value"
// markers and turned into asm/asm-offsets.h by the build.
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <ovrel/sched.h>
#include <asm/cpufeature.h>
#include <asm/sdei.h>
#include <asm/smp.h>

// Each DEFINE puts one marker line into the assembler text at compile time, and OFFSET feeds it
// the position of a struct member. The "i" operand demands a compile-time constant, and volatile
// keeps these statements, which have no outputs, from being dropped. A changed layout reaches the
// assembly code once the markers are generated again.
#define DEFINE(sym, val) __asm__ volatile("\n.ascii \"->" #sym " %0\"" ::"i"(val))
// The member may be nested or an array element, such as regs[2], as long as its offset is
// constant.
#define OFFSET(sym, str, mem) DEFINE(sym, __builtin_offsetof(str, mem))

// Compiled for its assembler text and not meant to be called: the body emits .ascii data, not
// instructions.
void asm_offsets(void)
{
    DEFINE(PT_REGS_SIZE, sizeof(pt_regs));
    // Up to x28 just the even registers get a name; the odd one is the next array element, so x3
    // lies one register above S_X2.
    OFFSET(S_X0, pt_regs, regs[0]);
    OFFSET(S_X2, pt_regs, regs[2]);
    OFFSET(S_X4, pt_regs, regs[4]);
    OFFSET(S_X6, pt_regs, regs[6]);
    OFFSET(S_X8, pt_regs, regs[8]);
    OFFSET(S_X10, pt_regs, regs[10]);
    OFFSET(S_X12, pt_regs, regs[12]);
    OFFSET(S_X14, pt_regs, regs[14]);
    OFFSET(S_X16, pt_regs, regs[16]);
    OFFSET(S_X18, pt_regs, regs[18]);
    OFFSET(S_X20, pt_regs, regs[20]);
    OFFSET(S_X22, pt_regs, regs[22]);
    OFFSET(S_X24, pt_regs, regs[24]);
    OFFSET(S_X26, pt_regs, regs[26]);
    OFFSET(S_X28, pt_regs, regs[28]);
    OFFSET(S_LR, pt_regs, regs[30]);
    OFFSET(S_SP, pt_regs, sp);
    OFFSET(S_PC, pt_regs, pc);
    OFFSET(S_PSTATE, pt_regs, pstate);
    OFFSET(S_ORIG_X0, pt_regs, orig_x0);
    OFFSET(S_SYSCALLNO, pt_regs, syscallno);
    OFFSET(S_STACKFRAME, pt_regs, stackframe);
    DEFINE(THREAD_SIZE_VAL, THREAD_SIZE);
    // The stringised name is taken before macro expansion and the value after it, so one word can
    // serve as both.
    DEFINE(THREAD_SHIFT, THREAD_SHIFT);
    DEFINE(IRQ_STACK_SIZE, IRQ_STACK_SIZE);
    DEFINE(OVERFLOW_STACK_SIZE, OVERFLOW_STACK_SIZE);
    OFFSET(TSK_STACK, task_struct, stack);
    OFFSET(TSK_TI_FLAGS, task_struct, thread_info.flags);
    OFFSET(TSK_TI_CPU, task_struct, thread_info.cpu);
    OFFSET(TSK_CPU_CONTEXT, task_struct, cpu_context);
    OFFSET(SECONDARY_DATA_TASK, secondary_handoff, task);
    OFFSET(THREAD_SCTLR_USER, task_struct, thread.sctlr_user);
    OFFSET(THREAD_KEYS_USER_APIA, task_struct, thread.keys_user.apia);
    OFFSET(THREAD_KEYS_KERNEL_APIA, task_struct, thread.keys_kernel.apia);
    OFFSET(S_SDEI_TTBR1, pt_regs, sdei_ttbr1);
    OFFSET(SDEI_EVENT_INTREGS, sdei_registered_event, interrupted_regs);
    OFFSET(SDEI_EVENT_PRIORITY, sdei_registered_event, priority);
    DEFINE(SDEI_STACK_SIZE, SDEI_STACK_SIZE);
    // capabilities that patch the entry code
    DEFINE(CAP_ALWAYS_SYSTEM, ARM64_ALWAYS_SYSTEM);
    DEFINE(CAP_HAS_ADDRESS_AUTH, ARM64_HAS_ADDRESS_AUTH);
    DEFINE(CAP_UNMAP_KERNEL_AT_EL0, ARM64_UNMAP_KERNEL_AT_EL0);
    DEFINE(CAP_WORKAROUND_845719, ARM64_WORKAROUND_845719);
}
