// Saving and loading the FP/SIMD register file (struct fp_regs: V0-V31,
// then FPSR at 512 and FPCR at 516).
#include <asm/assembler.h>

    .arch armv8-a+fp+simd
    .text

// fpsimd_save_state(struct fp_regs *st)
SYM_FUNC_START(fpsimd_save_state)
    stp q0, q1, [x0, #16 * 0]
    stp q2, q3, [x0, #16 * 2]
    stp q4, q5, [x0, #16 * 4]
    stp q6, q7, [x0, #16 * 6]
    stp q8, q9, [x0, #16 * 8]
    stp q10, q11, [x0, #16 * 10]
    stp q12, q13, [x0, #16 * 12]
    stp q14, q15, [x0, #16 * 14]
    stp q16, q17, [x0, #16 * 16]
    stp q18, q19, [x0, #16 * 18]
    stp q20, q21, [x0, #16 * 20]
    stp q22, q23, [x0, #16 * 22]
    stp q24, q25, [x0, #16 * 24]
    stp q26, q27, [x0, #16 * 26]
    stp q28, q29, [x0, #16 * 28]
    stp q30, q31, [x0, #16 * 30]
    mrs x8, fpsr
    str w8, [x0, #512]
    mrs x8, fpcr
    str w8, [x0, #516]
    ret
SYM_FUNC_END(fpsimd_save_state)

// fpsimd_load_state(struct fp_regs *st): FPCR is written only when it
// changes (writing it may be slow).
SYM_FUNC_START(fpsimd_load_state)
    ldp q0, q1, [x0, #16 * 0]
    ldp q2, q3, [x0, #16 * 2]
    ldp q4, q5, [x0, #16 * 4]
    ldp q6, q7, [x0, #16 * 6]
    ldp q8, q9, [x0, #16 * 8]
    ldp q10, q11, [x0, #16 * 10]
    ldp q12, q13, [x0, #16 * 12]
    ldp q14, q15, [x0, #16 * 14]
    ldp q16, q17, [x0, #16 * 16]
    ldp q18, q19, [x0, #16 * 18]
    ldp q20, q21, [x0, #16 * 20]
    ldp q22, q23, [x0, #16 * 22]
    ldp q24, q25, [x0, #16 * 24]
    ldp q26, q27, [x0, #16 * 26]
    ldp q28, q29, [x0, #16 * 28]
    ldp q30, q31, [x0, #16 * 30]
    ldr w8, [x0, #512]
    msr fpsr, x8
    ldr w8, [x0, #516]
    mrs x9, fpcr
    cmp x8, x9
    b.eq 1f
    msr fpcr, x8
1:  ret
SYM_FUNC_END(fpsimd_load_state)

// ---- SVE ---------------------------------------------------------------------
// A task's SVE buffer holds Z0-Z31 (VL bytes each), then P0-P15 (VL/8 bytes
// each), then FFR (VL/8 bytes). The routines take the address of the FFR
// slot and reach the other registers at negative multiples of VL from it:
// Zn at (n - 34) * VL, Pn at (n - 16) * VL/8.

    .arch armv8-a+sve

// sve_save_state(void *ffr, u32 *fpsr, int save_ffr)
SYM_FUNC_START(sve_save_state)
    .irp n,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    str z\n, [x0, #(\n - 34), MUL VL]
    .endr
    .irp n,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
    str p\n, [x0, #(\n - 16), MUL VL]
    .endr
    cbz w2, 1f
    rdffr p0.b
    str p0, [x0]
    ldr p0, [x0, #-16, MUL VL]    // P0 again
    b 2f
1:  pfalse p0.b                   // no FFR to keep: the slot reads as zeros
    str p0, [x0]
    ldr p0, [x0, #-16, MUL VL]
2:  mrs x8, fpsr
    str w8, [x1]
    mrs x8, fpcr
    str w8, [x1, #4]
    ret
SYM_FUNC_END(sve_save_state)

// sve_load_state(void *ffr, u32 *fpsr, int restore_ffr)
SYM_FUNC_START(sve_load_state)
    cbz w2, 1f
    ldr p0, [x0]
    wrffr p0.b
1:  .irp n,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
    ldr p\n, [x0, #(\n - 16), MUL VL]
    .endr
    .irp n,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    ldr z\n, [x0, #(\n - 34), MUL VL]
    .endr
    ldr w8, [x1]
    msr fpsr, x8
    ldr w8, [x1, #4]
    mrs x9, fpcr
    cmp x8, x9
    b.eq 2f
    msr fpcr, x8
2:  ret
SYM_FUNC_END(sve_load_state)

// unsigned int sve_get_vl(void): the current vector length in bytes
SYM_FUNC_START(sve_get_vl)
    rdvl x0, #1
    ret
SYM_FUNC_END(sve_get_vl)

// sve_set_vq(unsigned long vq_minus_1): ZCR_EL1.LEN, written only when it
// changes (the write is self-synchronising only after an ISB)
SYM_FUNC_START(sve_set_vq)
    mrs x9, S3_0_C1_C2_0          // ZCR_EL1
    bic x10, x9, #0xf
    orr x10, x10, x0
    cmp x9, x10
    b.eq 1f
    msr S3_0_C1_C2_0, x10
    isb
1:  ret
SYM_FUNC_END(sve_set_vq)

// sve_flush_live(bool flush_ffr, unsigned long vq_minus_1): zero the Z
// bits above 127 (a write to a V register clears them), P0-P15 and, when
// asked, FFR
SYM_FUNC_START(sve_flush_live)
    cbz x1, 1f                    // VL 16: the Z registers are the V registers
    .irp n,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    mov v\n\().16b, v\n\().16b
    .endr
1:  .irp n,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
    pfalse p\n\().b
    .endr
    cbz w0, 2f
    wrffr p0.b
2:  ret
SYM_FUNC_END(sve_flush_live)
