#pragma once
// The 64-bit signal frame's user records: the machine context with its chain
// of context records, and the user context a handler receives.
#include <ovrel/types.h>
#include <uapi/ovrel/signal.h>

// The register state of the interrupted code, then 4096 bytes holding a
// chain of context records (each 16-byte aligned, ended by a zero header).
struct sigcontext {
    u64 fault_address;
    u64 regs[31];
    u64 sp;
    u64 pc;
    u64 pstate;
    u64 __pad;
    u8 __reserved[4096] __attribute__((aligned(16)));
};
static_assert(sizeof(sigcontext) == 4384);
static_assert(__builtin_offsetof(sigcontext, regs) == 8);
static_assert(__builtin_offsetof(sigcontext, sp) == 256);
static_assert(__builtin_offsetof(sigcontext, pc) == 264);
static_assert(__builtin_offsetof(sigcontext, pstate) == 272);
static_assert(__builtin_offsetof(sigcontext, __reserved) == 288);

// The header every context record starts with; `size` counts the whole record.
struct _aarch64_ctx {
    u32 magic;
    u32 size;
};
static_assert(sizeof(_aarch64_ctx) == 8);

#define FPSIMD_MAGIC 0x46508001U
struct fpsimd_context {
    _aarch64_ctx head;
    u32 fpsr;
    u32 fpcr;
    u128 vregs[32];
};
static_assert(sizeof(fpsimd_context) == 528);
static_assert(__builtin_offsetof(fpsimd_context, vregs) == 16);

#define ESR_MAGIC 0x45535201U
struct esr_context {
    _aarch64_ctx head;
    u64 esr;
};
static_assert(sizeof(esr_context) == 16);

// Points at further records placed after the fixed frame when the chain does
// not fit in __reserved.
#define EXTRA_MAGIC 0x45585401U
struct extra_context {
    _aarch64_ctx head;
    u64 datap; // user address of the further records
    u32 size;  // their total length
    u32 __reserved[3];
};
static_assert(sizeof(extra_context) == 32);
static_assert(__builtin_offsetof(extra_context, size) == 16);

#define SVE_MAGIC 0x53564501U
struct sve_context {
    _aarch64_ctx head;
    u16 vl; // vector length in bytes
    u16 flags;
    u16 __reserved[2];
};
static_assert(sizeof(sve_context) == 16);
#define SVE_SIG_FLAG_SM 0x1 // streaming mode

// Register block of an SVE record, vq = vector length / 16: Z0-Z31 (vq*16
// bytes each), P0-P15 and FFR (vq*2 each), after the 16-byte header.
#define SVE_VQ_BYTES 16
#define SVE_SIG_ZREGS_SIZE(vq) (32U * (vq) * SVE_VQ_BYTES)
#define SVE_SIG_PREGS_SIZE(vq) (16U * (vq) * 2U)
#define SVE_SIG_FFR_SIZE(vq) ((vq) * 2U)
#define SVE_SIG_REGS_SIZE(vq) (SVE_SIG_ZREGS_SIZE(vq) + SVE_SIG_PREGS_SIZE(vq) + SVE_SIG_FFR_SIZE(vq))
#define SVE_SIG_REGS_OFFSET 16U
#define SVE_SIG_CONTEXT_SIZE(vq) (SVE_SIG_REGS_OFFSET + SVE_SIG_REGS_SIZE(vq))
static_assert(SVE_SIG_REGS_SIZE(1) == 546);

// What a handler's third argument points at.
struct ucontext {
    unsigned long uc_flags;
    ucontext *uc_link;
    stack_t uc_stack;
    sigset_t uc_sigmask;
    u8 __unused[1024 / 8 - sizeof(sigset_t)];
    sigcontext uc_mcontext;
};
static_assert(__builtin_offsetof(ucontext, uc_stack) == 16);
static_assert(__builtin_offsetof(ucontext, uc_sigmask) == 40);
static_assert(__builtin_offsetof(ucontext, uc_mcontext) == 176);
