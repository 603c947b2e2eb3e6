// CPU features in the running kernel: alternatives patched at boot for the
// model's capabilities, text patching, the kernel FP/SIMD bracket and the
// speculation state. Run on several QEMU CPU models by the boot scenarios.
#include <ovrel/ktest.h>
#include <ovrel/errno.h>
#include <ovrel/sched.h>
#include <ovrel/bitops.h>
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/fpsimd.h>
#include <asm/neon.h>
#include <asm/patching.h>
#include <asm/spectre.h>
#include <asm/insn.h>

// A site whose result says whether it was patched: LSE atomics are present
// on some models (max, cortex-a76) and absent on others (cortex-a57).
static noinline unsigned long lse_site(void)
{
    unsigned long r;
    __asm__ __volatile__(ALTERNATIVE("mov %x0, #0", "mov %x0, #1", ARM64_HAS_LSE_ATOMICS) : "=r"(r));
    return r;
}

KTEST(alternative_follows_capability)
{
    bool has = system_has_cap(ARM64_HAS_LSE_ATOMICS);

    KEXPECT(lse_site() == (has ? 1UL : 0UL));
    KEXPECT(alternative_is_applied(ARM64_HAS_LSE_ATOMICS) == has);
    // the system pass has run: capability 1 marks the capabilities final
    KEXPECT(alternative_is_applied(ARM64_ALWAYS_SYSTEM));
    KEXPECT(alternative_is_applied(ARM64_ALWAYS_BOOT));
    KEXPECT(system_capabilities_finalized());
    for (unsigned n = 0; n < ARM64_NCAPS; n++)
        KEXPECT(alternative_is_applied(n) == system_has_cap(n));
}

// A replacement branch that leaves the replacement is re-aimed from the
// site: it skips the following instruction only if fixed up correctly.
KTEST(alternative_branch_out_of_replacement)
{
    unsigned long r;

    __asm__ __volatile__("mov %x0, #0\n\t"
                         ALTERNATIVE("nop", "b 9f", ARM64_ALWAYS_SYSTEM)
                         "mov %x0, #1\n"
                         "9:\n" : "=r"(r));
    KEXPECT(r == 0);
}

KTEST(alternative_callback)
{
    unsigned long r;

    __asm__ __volatile__("mov %x0, #0\n\t"
                         ALTERNATIVE_CB("mov %x0, #1", ARM64_ALWAYS_SYSTEM, alt_cb_patch_nops)
                         : "=r"(r));
    KEXPECT(r == 0);
}

// A function of two instructions to patch at run time.
__asm__(".pushsection .text.ktest_patch_target, \"ax\"\n"
        ".globl ktest_patch_target\n"
        ".type ktest_patch_target, %function\n"
        ".balign 4\n"
        "ktest_patch_target:\n"
        "    mov w0, #1\n"
        "    ret\n"
        ".size ktest_patch_target, . - ktest_patch_target\n"
        ".popsection\n");
extern "C" int ktest_patch_target(void);

KTEST(text_patching)
{
    void *addr = (void *)ktest_patch_target;
    u32 orig, insn;
    u32 mov2 = aarch64_insn_gen_movewide(AARCH64_INSN_REG_0, 2, 0, AARCH64_INSN_VARIANT_32BIT,
                                         AARCH64_INSN_MOVEWIDE_ZERO);

    KASSERT(ktest_patch_target() == 1);
    KASSERT(aarch64_insn_read(addr, &orig) == 0);
    KEXPECT(aarch64_insn_patch_text_nosync((char *)addr + 2, mov2) == -EINVAL);
    KEXPECT(aarch64_insn_read(addr, &insn) == 0 && insn == orig);
    KEXPECT(aarch64_insn_patch_text(nullptr, nullptr, 0) == -EINVAL);

    KEXPECT(aarch64_insn_patch_text_nosync(addr, mov2) == 0);
    KEXPECT(ktest_patch_target() == 2);

    void *addrs[1] = {addr};
    u32 insns[1] = {orig};
    KEXPECT(aarch64_insn_patch_text(addrs, insns, 1) == 0);
    KEXPECT(ktest_patch_target() == 1);
}

// 1.5 + 2.25 in double precision, on the FP/SIMD registers.
static u64 fp_add(u64 a, u64 b)
{
    u64 r;
    __asm__ __volatile__(".arch_extension fp\n\t"
                         "fmov d0, %x1\n\t"
                         "fmov d1, %x2\n\t"
                         "fadd d0, d0, d1\n\t"
                         "fmov %x0, d0\n\t"
                         : "=r"(r) : "r"(a), "r"(b));
    return r;
}

KTEST(kernel_neon_bracket)
{
    KASSERT(may_use_simd());
    KEXPECT(!fpsimd_context_busy());

    kernel_neon_begin();
    // inside: the context is taken, and the bracket does not nest
    KEXPECT(fpsimd_context_busy());
    KEXPECT(!may_use_simd());
    // the task's registers are no longer live on this CPU
    KEXPECT(test_bit(TIF_FOREIGN_FPSTATE, &current->thread_info.flags));
    KEXPECT(fp_add(0x3ff8000000000000ULL, 0x4002000000000000ULL) == 0x400e000000000000ULL);
    kernel_neon_end();

    KEXPECT(!fpsimd_context_busy());
    KEXPECT(may_use_simd());
    // a second bracket after the first is fine
    kernel_neon_begin();
    KEXPECT(fp_add(0, 0x3ff0000000000000ULL) == 0x3ff0000000000000ULL);
    kernel_neon_end();
}

KTEST(fpsimd_exception_codes)
{
    static const struct {
        unsigned long esr;
        int code;
    } cases[] = {
        {(1UL << 23) | 0x3, 7}, // invalid operation wins over divide by zero
        {(1UL << 23) | 0x2, 3}, {(1UL << 23) | 0x4, 4}, {(1UL << 23) | 0x8, 5},
        {(1UL << 23) | 0x10, 6}, {(1UL << 23), 14}, {0x1, 14},
    };
    for (auto &c : cases)
        KEXPECT(fpsimd_exc_si_code(c.esr) == c.code);
}

// The system-wide mitigation states agree with the capabilities detected.
KTEST(spectre_states)
{
    if (!system_has_cap(ARM64_SPECTRE_V2))
        KEXPECT(arm64_get_spectre_v2_state() == SPECTRE_UNAFFECTED);
    if (!system_has_cap(ARM64_SPECTRE_V4))
        KEXPECT(arm64_get_spectre_v4_state() == SPECTRE_UNAFFECTED);
    else
        KEXPECT(arm64_get_spectre_v4_state() != SPECTRE_UNAFFECTED);
    if (!system_has_cap(ARM64_SPECTRE_BHB))
        KEXPECT(arm64_get_spectre_bhb_state() == SPECTRE_UNAFFECTED);
    // a CPU with SSBS mitigates store bypass itself
    if (system_has_cap(ARM64_SSBS) && system_has_cap(ARM64_SPECTRE_V4))
        KEXPECT(arm64_get_spectre_v4_state() == SPECTRE_MITIGATED);
}
