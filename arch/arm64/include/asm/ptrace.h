#pragma once
// The saved-register record of one exception, on the kernel stack. The first
// 34 words are the register set user space sees (ptrace, signal frames).
#include <ovrel/types.h>

#define NO_SYSCALL (-1)

struct user_pt_regs {
    u64 regs[31];
    u64 sp;
    u64 pc;
    u64 pstate;
};

struct pt_regs {
    union {
        user_pt_regs user_regs;
        struct {
            u64 regs[31];
            u64 sp;
            u64 pc;
            u64 pstate;
        };
    };
    u64 orig_x0;
    s32 syscallno;
    u32 unused2;
    u64 sdei_ttbr1;
    u64 pmr_save;
    u64 stackframe[2];
    u64 hardirq_state;
    u64 exit_rcu_needed;
};
static_assert(sizeof(user_pt_regs) == 34 * 8);
static_assert(__builtin_offsetof(pt_regs, sp) == 248);
static_assert(__builtin_offsetof(pt_regs, pc) == 256);
static_assert(__builtin_offsetof(pt_regs, pstate) == 264);
static_assert(__builtin_offsetof(pt_regs, orig_x0) == 272);
static_assert(__builtin_offsetof(pt_regs, syscallno) == 280);
static_assert(__builtin_offsetof(pt_regs, sdei_ttbr1) == 288);
static_assert(__builtin_offsetof(pt_regs, stackframe) == 304);
static_assert(sizeof(pt_regs) == 336 && sizeof(pt_regs) % 16 == 0);

#define PSR_MODE_EL0t 0x0
#define PSR_MODE_EL1h 0x5
#define PSR_MODE_MASK 0xf
static inline bool user_mode(const pt_regs *regs) { return (regs->pstate & PSR_MODE_MASK) == PSR_MODE_EL0t; }
static inline unsigned long instruction_pointer(const pt_regs *regs) { return regs->pc; }

// The record of a task's user entry, at the very top of its kernel stack.
#define task_pt_regs(p) ((pt_regs *)((unsigned long)(p)->stack + THREAD_SIZE) - 1)
#define PSR_MODE32_BIT 0x10
// Speculative store bypass allowed (PSTATE.SSBS) in an AArch64 and an AArch32 frame.
#define PSR_SSBS_BIT (1UL << 12)
#define PSR_AA32_SSBS_BIT (1UL << 23)
#define compat_user_mode(regs) (((regs)->pstate & (PSR_MODE32_BIT | PSR_MODE_MASK)) == PSR_MODE32_BIT)
