#pragma once
// Emission of exception-table entries: "if this instruction faults, continue
// at the fix-up". Each entry is 12 bytes in section "__ex_table": the faulting
// instruction and the fix-up, both relative to their own field (s32), the
// entry type (s16) and two 5-bit register numbers (u16: bits 4:0 and 9:5;
// 31 = none). The fault handler searches the sorted table by instruction.

#define EX_TYPE_NONE 0
#define EX_TYPE_BPF 1
#define EX_TYPE_UACCESS_ERR_ZERO 2
#define EX_TYPE_KACCESS_ERR_ZERO 3
#define EX_TYPE_LOAD_UNALIGNED_ZEROPAD 4

#define EX_DATA_REG_NONE 31
#define EX_DATA_REG_ERR_SHIFT 0
#define EX_DATA_REG_ZERO_SHIFT 5

#ifdef __ASSEMBLY__

// One entry for the instruction at `insn`; on a fault, -14 goes into `err`
// and 0 into `zero` (register numbers, 31 for none) before `fixup` runs.
    .macro __asm_extable insn, fixup, type, data
    .pushsection "__ex_table", "a"
    .balign 4
    .long (\insn - .)
    .long (\fixup - .)
    .short (\type)
    .short (\data)
    .popsection
    .endm

// The user-copy routines need no register adjusted: only the fix-up runs.
    .macro _asm_extable_uaccess insn, fixup
    __asm_extable \insn, \fixup, EX_TYPE_UACCESS_ERR_ZERO, (EX_DATA_REG_NONE | (EX_DATA_REG_NONE << EX_DATA_REG_ZERO_SHIFT))
    .endm

// Runs `insn` (a user access) with an entry that continues at `fixup`.
    .macro USER_ACCESS fixup, insn:vararg
9999:   \insn
    _asm_extable_uaccess 9999b, \fixup
    .endm

#else

// Register names to numbers for the entry's data field, so inline assembly
// can name the registers the compiler chose.
#define __DEFINE_ASM_GPR_NUMS                                               \
    "   .irp num,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30\n" \
    "   .equ    .L__gpr_num_x\\num, \\num\n"                                \
    "   .equ    .L__gpr_num_w\\num, \\num\n"                                \
    "   .endr\n"                                                            \
    "   .equ    .L__gpr_num_xzr, 31\n"                                      \
    "   .equ    .L__gpr_num_wzr, 31\n"

#define __ASM_EXTABLE_RAW(insn, fixup, type, data) \
    "   .pushsection \"__ex_table\", \"a\"\n"      \
    "   .balign 4\n"                               \
    "   .long ((" insn ") - .)\n"                  \
    "   .long ((" fixup ") - .)\n"                 \
    "   .short (" type ")\n"                       \
    "   .short (" data ")\n"                       \
    "   .popsection\n"

// Entry for a user access in inline assembly: on a fault, `err` gets -14,
// `zero` gets 0 and execution continues at `fixup`.
#define _ASM_EXTABLE_UACCESS_ERR_ZERO(insn, fixup, err, zero)              \
    __DEFINE_ASM_GPR_NUMS                                                   \
    __ASM_EXTABLE_RAW(#insn, #fixup, __stringify(EX_TYPE_UACCESS_ERR_ZERO), \
                      "(.L__gpr_num_" #err ") | (.L__gpr_num_" #zero " << 5)")
#define _ASM_EXTABLE_KACCESS_ERR_ZERO(insn, fixup, err, zero)              \
    __DEFINE_ASM_GPR_NUMS                                                   \
    __ASM_EXTABLE_RAW(#insn, #fixup, __stringify(EX_TYPE_KACCESS_ERR_ZERO), \
                      "(.L__gpr_num_" #err ") | (.L__gpr_num_" #zero " << 5)")

#endif
