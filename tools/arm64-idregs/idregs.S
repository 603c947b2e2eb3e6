// Bare-metal AArch64 program that prints the identification registers of the
// CPU it runs on, one "NAME=0x%016x" line each, on the PL011 of QEMU's virt
// machine, then leaves QEMU through a semihosting exit call. capture.sh runs
// it on each CPU model and stores the output as host-test fixtures.
    .text
    .globl _start
_start:
    ldr     x20, =0x09000000        // PL011 data register

.macro dump name, reg
    mrs     x0, \reg
    adr     x1, 9f
    bl      print_reg
    b       8f
9:  .asciz  "\name"
    .balign 4
8:
.endm

// CCSIDR of the cache selected by CSSELR value \sel
.macro dump_ccsidr name, sel
    mov     x0, #\sel
    msr     S3_2_C0_C0_0, x0         // CSSELR_EL1
    isb
    dump    \name, S3_1_C0_C0_0      // CCSIDR_EL1
.endm

    dump    MIDR_EL1, S3_0_C0_C0_0
    dump    MPIDR_EL1, S3_0_C0_C0_5
    dump    REVIDR_EL1, S3_0_C0_C0_6
    dump    ID_PFR0_EL1, S3_0_C0_C1_0
    dump    ID_PFR1_EL1, S3_0_C0_C1_1
    dump    ID_DFR0_EL1, S3_0_C0_C1_2
    dump    ID_MMFR0_EL1, S3_0_C0_C1_4
    dump    ID_MMFR1_EL1, S3_0_C0_C1_5
    dump    ID_MMFR2_EL1, S3_0_C0_C1_6
    dump    ID_MMFR3_EL1, S3_0_C0_C1_7
    dump    ID_ISAR0_EL1, S3_0_C0_C2_0
    dump    ID_ISAR1_EL1, S3_0_C0_C2_1
    dump    ID_ISAR2_EL1, S3_0_C0_C2_2
    dump    ID_ISAR3_EL1, S3_0_C0_C2_3
    dump    ID_ISAR4_EL1, S3_0_C0_C2_4
    dump    ID_ISAR5_EL1, S3_0_C0_C2_5
    dump    ID_MMFR4_EL1, S3_0_C0_C2_6
    dump    ID_ISAR6_EL1, S3_0_C0_C2_7
    dump    MVFR0_EL1, S3_0_C0_C3_0
    dump    MVFR1_EL1, S3_0_C0_C3_1
    dump    MVFR2_EL1, S3_0_C0_C3_2
    dump    ID_PFR2_EL1, S3_0_C0_C3_4
    dump    ID_DFR1_EL1, S3_0_C0_C3_5
    dump    ID_MMFR5_EL1, S3_0_C0_C3_6
    dump    ID_AA64PFR0_EL1, S3_0_C0_C4_0
    dump    ID_AA64PFR1_EL1, S3_0_C0_C4_1
    dump    ID_AA64ZFR0_EL1, S3_0_C0_C4_4
    dump    ID_AA64SMFR0_EL1, S3_0_C0_C4_5
    dump    ID_AA64DFR0_EL1, S3_0_C0_C5_0
    dump    ID_AA64DFR1_EL1, S3_0_C0_C5_1
    dump    ID_AA64ISAR0_EL1, S3_0_C0_C6_0
    dump    ID_AA64ISAR1_EL1, S3_0_C0_C6_1
    dump    ID_AA64ISAR2_EL1, S3_0_C0_C6_2
    dump    ID_AA64MMFR0_EL1, S3_0_C0_C7_0
    dump    ID_AA64MMFR1_EL1, S3_0_C0_C7_1
    dump    ID_AA64MMFR2_EL1, S3_0_C0_C7_2
    dump    CTR_EL0, S3_3_C0_C0_1
    dump    DCZID_EL0, S3_3_C0_C0_7
    dump    CNTFRQ_EL0, S3_3_C14_C0_0
    dump    CLIDR_EL1, S3_1_C0_C0_1
    dump_ccsidr CCSIDR_L1D, 0
    dump_ccsidr CCSIDR_L1I, 1
    dump_ccsidr CCSIDR_L2, 2
    dump_ccsidr CCSIDR_L3, 4

    // semihosting SYS_EXIT with ADP_Stopped_ApplicationExit
    mov     x0, #0x18
    ldr     x1, =0x20026
    hlt     #0xf000
1:  wfi
    b       1b

// print the string at x1, '=', then x0 as "0x" and 16 hex digits, newline
print_reg:
    ldrb    w2, [x1], #1
    cbz     w2, 2f
    strb    w2, [x20]
    b       print_reg
2:  mov     w2, #'='
    strb    w2, [x20]
    mov     w2, #'0'
    strb    w2, [x20]
    mov     w2, #'x'
    strb    w2, [x20]
    mov     x3, #60
3:  lsr     x2, x0, x3
    and     x2, x2, #0xf
    cmp     x2, #10
    add     x4, x2, #'0'
    add     x5, x2, #('a' - 10)
    csel    x2, x4, x5, lo
    strb    w2, [x20]
    subs    x3, x3, #4
    b.ge    3b
    mov     w2, #'\n'
    strb    w2, [x20]
    ret
    .ltorg
