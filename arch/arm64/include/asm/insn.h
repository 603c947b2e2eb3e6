/*
 * Builds and takes apart A64 instruction words by arithmetic alone, without touching memory or
 * keeping state. A word is built by starting from the fixed opcode bits of one instruction and
 * passing it through steps that each fill one register or immediate field. Code that patches or
 * relocates goes the other way: a mask test tells which instruction it has, the decoders read its
 * fields, and the setters write a new offset into the same word. The enums name the operands; some
 * hold the architecture's own field values, others are plain selectors that must be mapped to
 * bits.
 */
#pragma once
// A64 instruction encoder and decoder: pure functions that build 32-bit
// instruction words from operands, take fields out of existing instructions
// and classify them. Code patching, alternatives, probes, the function tracer,
// module relocation and the BPF compiler build on it.
//
// Every generator returns AARCH64_BREAK_FAULT for invalid input, and every
// encoding step hands an input equal to AARCH64_BREAK_FAULT back unchanged, so
// a chain of steps keeps the fault.
#include <ovrel/types.h>
#include <ovrel/compiler.h>

// BRK #0x100: the instruction that stands for "the encoder refused".
#define AARCH64_BREAK_KGDB_DYN_DBG 0x100
// This is BRK's base 0xD4200000 with the immediate 0x100 in bits 20:5, since 0x100 << 5 is 0x2000.
// It is a real instruction that traps when run, and aarch64_insn_is_brk() is true for it, so
// compare the whole word to detect a refused encoding.
#define AARCH64_BREAK_FAULT 0xd4202000U

// Every A64 instruction has this size and alignment, which is why branch fields count instructions
// and drop the two low address bits.
#define AARCH64_INSN_SIZE 4

// Top-level classes by bits 28:25.
enum aarch64_insn_encoding_class : int {
    // The values are labels, not the raw bits, because several bit patterns share one class: 100x
    // is immediate data processing and x1x0 is loads and stores.
    AARCH64_INSN_CLS_UNKNOWN = 0,
    AARCH64_INSN_CLS_SVE = 1,
    AARCH64_INSN_CLS_DP_IMM = 2,
    AARCH64_INSN_CLS_DP_REG = 3,
    AARCH64_INSN_CLS_DP_FPSIMD = 4,
    AARCH64_INSN_CLS_LDST = 5,
    AARCH64_INSN_CLS_BR_SYS = 6,
};

// Hint operands, already shifted into CRm:op2 (bits 11:5).
enum aarch64_insn_hint_cr_op : int {
    // Because the values are already shifted, they can be ORed straight into the hint base
    // 0xD503201F. PACIASP is 0x19 << 5 = 0x320, which gives 0xD503233F; NOP adds nothing and is
    // the base itself.
    AARCH64_INSN_HINT_NOP = 0x0 << 5,
    AARCH64_INSN_HINT_YIELD = 0x1 << 5,
    AARCH64_INSN_HINT_WFE = 0x2 << 5,
    AARCH64_INSN_HINT_WFI = 0x3 << 5,
    AARCH64_INSN_HINT_SEV = 0x4 << 5,
    AARCH64_INSN_HINT_SEVL = 0x5 << 5,
    AARCH64_INSN_HINT_XPACLRI = 0x07 << 5,
    AARCH64_INSN_HINT_PACIA_1716 = 0x08 << 5,
    AARCH64_INSN_HINT_PACIB_1716 = 0x0A << 5,
    AARCH64_INSN_HINT_AUTIA_1716 = 0x0C << 5,
    AARCH64_INSN_HINT_AUTIB_1716 = 0x0E << 5,
    AARCH64_INSN_HINT_PACIAZ = 0x18 << 5,
    AARCH64_INSN_HINT_PACIASP = 0x19 << 5,
    AARCH64_INSN_HINT_PACIBZ = 0x1A << 5,
    AARCH64_INSN_HINT_PACIBSP = 0x1B << 5,
    AARCH64_INSN_HINT_AUTIAZ = 0x1C << 5,
    AARCH64_INSN_HINT_AUTIASP = 0x1D << 5,
    AARCH64_INSN_HINT_AUTIBZ = 0x1E << 5,
    AARCH64_INSN_HINT_AUTIBSP = 0x1F << 5,
    AARCH64_INSN_HINT_ESB = 0x10 << 5,
    AARCH64_INSN_HINT_PSB = 0x11 << 5,
    AARCH64_INSN_HINT_TSB = 0x12 << 5,
    AARCH64_INSN_HINT_CSDB = 0x14 << 5,
    AARCH64_INSN_HINT_CLEARBHB = 0x16 << 5,
    // Bits 7:6 say which indirect branches may land here: 0x22 adds calls, 0x24 adds jumps, and
    // 0x26 is the two combined.
    AARCH64_INSN_HINT_BTI = 0x20 << 5,
    AARCH64_INSN_HINT_BTIC = 0x22 << 5,
    AARCH64_INSN_HINT_BTIJ = 0x24 << 5,
    AARCH64_INSN_HINT_BTIJC = 0x26 << 5,
};

// Selects a field by position as well as width, so two types of equal width are not
// interchangeable. The number is the field width in bits; S, R and N are the parts of bitfield and
// logical immediates. ADR is the odd one, split between bits 30:29 (low two bits) and 23:5 (the
// rest): 0x12345 becomes 1 and 0x48D1. IMM_MAX only bounds the list.
enum aarch64_insn_imm_type : int {
    AARCH64_INSN_IMM_ADR,
    AARCH64_INSN_IMM_26,
    AARCH64_INSN_IMM_19,
    AARCH64_INSN_IMM_16,
    AARCH64_INSN_IMM_14,
    AARCH64_INSN_IMM_12,
    AARCH64_INSN_IMM_9,
    AARCH64_INSN_IMM_7,
    AARCH64_INSN_IMM_6,
    AARCH64_INSN_IMM_S,
    AARCH64_INSN_IMM_R,
    AARCH64_INSN_IMM_N,
    AARCH64_INSN_IMM_MAX
};

// Several names share a position in the instruction: Rt and Rd are bits 4:0, Rt2 and Ra bits
// 14:10, Rm and Rs bits 20:16, and Rn stands alone at bits 9:5. Setting both names of one position
// in the same word would make the second overwrite or mix with the first.
enum aarch64_insn_register_type : int {
    AARCH64_INSN_REGTYPE_RT,
    AARCH64_INSN_REGTYPE_RN,
    AARCH64_INSN_REGTYPE_RT2,
    AARCH64_INSN_REGTYPE_RM,
    AARCH64_INSN_REGTYPE_RD,
    AARCH64_INSN_REGTYPE_RA,
    AARCH64_INSN_REGTYPE_RS,
};

// The values are the 5-bit field contents. FP, LR and SP repeat numbers already in the list, so a
// switch cannot have a case for both names of a pair.
enum aarch64_insn_register : int {
    AARCH64_INSN_REG_0 = 0,
    AARCH64_INSN_REG_1 = 1,
    AARCH64_INSN_REG_2 = 2,
    AARCH64_INSN_REG_3 = 3,
    AARCH64_INSN_REG_4 = 4,
    AARCH64_INSN_REG_5 = 5,
    AARCH64_INSN_REG_6 = 6,
    AARCH64_INSN_REG_7 = 7,
    AARCH64_INSN_REG_8 = 8,
    AARCH64_INSN_REG_9 = 9,
    AARCH64_INSN_REG_10 = 10,
    AARCH64_INSN_REG_11 = 11,
    AARCH64_INSN_REG_12 = 12,
    AARCH64_INSN_REG_13 = 13,
    AARCH64_INSN_REG_14 = 14,
    AARCH64_INSN_REG_15 = 15,
    AARCH64_INSN_REG_16 = 16,
    AARCH64_INSN_REG_17 = 17,
    AARCH64_INSN_REG_18 = 18,
    AARCH64_INSN_REG_19 = 19,
    AARCH64_INSN_REG_20 = 20,
    AARCH64_INSN_REG_21 = 21,
    AARCH64_INSN_REG_22 = 22,
    AARCH64_INSN_REG_23 = 23,
    AARCH64_INSN_REG_24 = 24,
    AARCH64_INSN_REG_25 = 25,
    AARCH64_INSN_REG_26 = 26,
    AARCH64_INSN_REG_27 = 27,
    AARCH64_INSN_REG_28 = 28,
    AARCH64_INSN_REG_29 = 29,
    AARCH64_INSN_REG_FP = 29, // frame pointer
    AARCH64_INSN_REG_30 = 30,
    AARCH64_INSN_REG_LR = 30, // link register
    // Number 31 has no fixed meaning; the instruction decides. The shifted-register forms of add
    // and subtract read it as zero, while the immediate forms of ADD and SUB take it as the stack
    // pointer.
    AARCH64_INSN_REG_ZR = 31, // zero register: in most instructions
    AARCH64_INSN_REG_SP = 31, // stack pointer: as a load/store base
};

// Each value is op0:op1:CRn:CRm:op2 packed into 16 bits, the layout of bits 20:5 in MRS and MSR.
// DAIF is 3, 3, 4, 2, 1, which packs to 0xDA11.
enum aarch64_insn_special_register : int {
    AARCH64_INSN_SPCLREG_SPSR_EL1 = 0xC200,
    AARCH64_INSN_SPCLREG_ELR_EL1 = 0xC201,
    AARCH64_INSN_SPCLREG_SP_EL0 = 0xC208,
    AARCH64_INSN_SPCLREG_SPSEL = 0xC210,
    AARCH64_INSN_SPCLREG_CURRENTEL = 0xC212,
    AARCH64_INSN_SPCLREG_DAIF = 0xDA11,
    AARCH64_INSN_SPCLREG_NZCV = 0xDA10,
    AARCH64_INSN_SPCLREG_FPCR = 0xDA20,
    AARCH64_INSN_SPCLREG_DSPSR_EL0 = 0xDA28,
    AARCH64_INSN_SPCLREG_DLR_EL0 = 0xDA29,
    AARCH64_INSN_SPCLREG_SPSR_EL2 = 0xE200,
    AARCH64_INSN_SPCLREG_ELR_EL2 = 0xE201,
    AARCH64_INSN_SPCLREG_SP_EL1 = 0xE208,
    AARCH64_INSN_SPCLREG_SPSR_INQ = 0xE218,
    AARCH64_INSN_SPCLREG_SPSR_ABT = 0xE219,
    AARCH64_INSN_SPCLREG_SPSR_UND = 0xE21A,
    AARCH64_INSN_SPCLREG_SPSR_FIQ = 0xE21B,
    AARCH64_INSN_SPCLREG_SPSR_EL3 = 0xF200,
    AARCH64_INSN_SPCLREG_ELR_EL3 = 0xF201,
    AARCH64_INSN_SPCLREG_SP_EL2 = 0xF210,
};

// Most data-processing instructions carry this choice in bit 31. The base values of such
// instructions have that bit clear, so they are the 32-bit form: ADD immediate is 0x11000000, and
// 0x91000000 for 64 bits.
enum aarch64_insn_variant : int {
    AARCH64_INSN_VARIANT_32BIT,
    AARCH64_INSN_VARIANT_64BIT,
};

// The values are the architecture's condition codes. Up to LE they come in opposite pairs that
// differ in bit 0, so flipping that bit inverts a test: EQ 0 becomes NE 1, GE 0xa becomes LT 0xb.
// AL must not be inverted this way.
enum aarch64_insn_condition : int {
    AARCH64_INSN_COND_EQ = 0x0, // ==
    AARCH64_INSN_COND_NE = 0x1, // !=
    AARCH64_INSN_COND_CS = 0x2, // unsigned >=
    AARCH64_INSN_COND_CC = 0x3, // unsigned <
    AARCH64_INSN_COND_MI = 0x4, // < 0
    AARCH64_INSN_COND_PL = 0x5, // >= 0
    AARCH64_INSN_COND_VS = 0x6, // overflow
    AARCH64_INSN_COND_VC = 0x7, // no overflow
    AARCH64_INSN_COND_HI = 0x8, // unsigned >
    AARCH64_INSN_COND_LS = 0x9, // unsigned <=
    AARCH64_INSN_COND_GE = 0xa, // signed >=
    AARCH64_INSN_COND_LT = 0xb, // signed <
    AARCH64_INSN_COND_GT = 0xc, // signed >
    AARCH64_INSN_COND_LE = 0xd, // signed <=
    AARCH64_INSN_COND_AL = 0xe, // always
};

// One enum serves the immediate, compare and register branch generators, and not every value has
// an instruction in each: a return exists only in register form, and the two compare-with-zero
// branches only with an immediate target.
enum aarch64_insn_branch_type : int {
    AARCH64_INSN_BRANCH_NOLINK,
    AARCH64_INSN_BRANCH_LINK,
    AARCH64_INSN_BRANCH_RETURN,
    AARCH64_INSN_BRANCH_COMP_ZERO,
    AARCH64_INSN_BRANCH_COMP_NONZERO,
};

// The value is the base-2 logarithm of the access size in bytes, so 1 << value gives 1, 2, 4 or 8.
// It equals the size field in bits 31:30 of single-register loads and stores.
enum aarch64_insn_size_type : int {
    AARCH64_INSN_SIZE_8,
    AARCH64_INSN_SIZE_16,
    AARCH64_INSN_SIZE_32,
    AARCH64_INSN_SIZE_64,
};

// Shared by the register-offset, immediate, pair and exclusive generators, each of which has
// instructions for only some of the values. Both pair forms write the new address back to the base
// register: pre-index adds the offset before the access, post-index after it.
enum aarch64_insn_ldst_type : int {
    AARCH64_INSN_LDST_LOAD_REG_OFFSET,
    AARCH64_INSN_LDST_STORE_REG_OFFSET,
    AARCH64_INSN_LDST_LOAD_IMM_OFFSET,
    AARCH64_INSN_LDST_STORE_IMM_OFFSET,
    AARCH64_INSN_LDST_LOAD_PAIR_PRE_INDEX,
    AARCH64_INSN_LDST_STORE_PAIR_PRE_INDEX,
    AARCH64_INSN_LDST_LOAD_PAIR_POST_INDEX,
    AARCH64_INSN_LDST_STORE_PAIR_POST_INDEX,
    AARCH64_INSN_LDST_LOAD_EX,
    AARCH64_INSN_LDST_LOAD_ACQ_EX,
    AARCH64_INSN_LDST_STORE_EX,
    AARCH64_INSN_LDST_STORE_REL_EX,
};

// Only the SETFLAGS forms change the condition flags, so a conditional branch that follows needs
// one of them; with register 31 as destination they are CMN and CMP.
enum aarch64_insn_adsb_type : int {
    AARCH64_INSN_ADSB_ADD,
    AARCH64_INSN_ADSB_SUB,
    AARCH64_INSN_ADSB_ADD_SETFLAGS,
    AARCH64_INSN_ADSB_SUB_SETFLAGS,
};

// ZERO clears the other bits of the register, KEEP leaves them, and INVERSE writes the complement.
// A constant is therefore built with ZERO first and KEEP after: 0x12345678 is MOVZ 0x5678, then
// MOVK 0x1234 shifted by 16. INVERSE with 0 gives all ones in one instruction.
enum aarch64_insn_movewide_type : int {
    AARCH64_INSN_MOVEWIDE_ZERO,
    AARCH64_INSN_MOVEWIDE_KEEP,
    AARCH64_INSN_MOVEWIDE_INVERSE,
};

// MOVE keeps the destination bits outside the field, so the old destination is an input; the
// unsigned form clears them and the signed form fills those above the field with its sign.
enum aarch64_insn_bitfield_type : int {
    AARCH64_INSN_BITFIELD_MOVE,
    AARCH64_INSN_BITFIELD_MOVE_UNSIGNED,
    AARCH64_INSN_BITFIELD_MOVE_SIGNED,
};

// The number is the size of the unit whose bytes are reversed, not the register width. A 64-bit
// unit exists only in the 64-bit variant.
enum aarch64_insn_data1_type : int {
    AARCH64_INSN_DATA1_REVERSE_16,
    AARCH64_INSN_DATA1_REVERSE_32,
    AARCH64_INSN_DATA1_REVERSE_64,
};

// Division by zero yields 0 and does not trap, so code that needs an error must test the divisor
// first. The shifts use the amount modulo the register width: 65 shifts a 64-bit register by 1.
enum aarch64_insn_data2_type : int {
    AARCH64_INSN_DATA2_UDIV,
    AARCH64_INSN_DATA2_SDIV,
    AARCH64_INSN_DATA2_LSLV,
    AARCH64_INSN_DATA2_LSRV,
    AARCH64_INSN_DATA2_ASRV,
    AARCH64_INSN_DATA2_RORV,
};

// The product is added to or subtracted from a third register; register 31 there reads as zero,
// which makes a plain multiply or a negated one.
enum aarch64_insn_data3_type : int {
    AARCH64_INSN_DATA3_MADD,
    AARCH64_INSN_DATA3_MSUB,
};

// Every second value inverts the second operand, which is bit 21 in the encodings: AND is
// 0x0A000000 and BIC 0x0A200000.
enum aarch64_insn_logic_type : int {
    AARCH64_INSN_LOGIC_AND,
    AARCH64_INSN_LOGIC_BIC,
    AARCH64_INSN_LOGIC_ORR,
    AARCH64_INSN_LOGIC_ORN,
    AARCH64_INSN_LOGIC_EOR,
    AARCH64_INSN_LOGIC_EON,
    AARCH64_INSN_LOGIC_AND_SETFLAGS,
    AARCH64_INSN_LOGIC_BIC_SETFLAGS,
};

// Type, target and policy pack into the 5-bit prefetch operand as type << 3 | target << 1 |
// policy, and these enum values match those fields. A store prefetch into L1 with the streaming
// policy is 2 << 3 | 0 | 1 = 17.
enum aarch64_insn_prfm_type : int {
    AARCH64_INSN_PRFM_TYPE_PLD,
    AARCH64_INSN_PRFM_TYPE_PLI,
    AARCH64_INSN_PRFM_TYPE_PST,
};

enum aarch64_insn_prfm_target : int {
    AARCH64_INSN_PRFM_TARGET_L1,
    AARCH64_INSN_PRFM_TARGET_L2,
    AARCH64_INSN_PRFM_TARGET_L3,
};

enum aarch64_insn_prfm_policy : int {
    AARCH64_INSN_PRFM_POLICY_KEEP,
    AARCH64_INSN_PRFM_POLICY_STRM,
};

// ADR reaches about 1 MB either way to the byte; ADRP reaches about 4 GB but yields only the 4 KB
// page of the target.
enum aarch64_insn_adr_type : int {
    AARCH64_INSN_ADR_TYPE_ADRP,
    AARCH64_INSN_ADR_TYPE_ADR,
};

// CLR clears the bits that are set in its operand, so an atomic AND has to pass the inverted mask:
// to keep only 0xF0, pass ~0xF0.
enum aarch64_insn_mem_atomic_op : int {
    AARCH64_INSN_MEM_ATOMIC_ADD,
    AARCH64_INSN_MEM_ATOMIC_CLR,
    AARCH64_INSN_MEM_ATOMIC_EOR,
    AARCH64_INSN_MEM_ATOMIC_SET,
    AARCH64_INSN_MEM_ATOMIC_SWP,
};

enum aarch64_insn_mem_order_type : int {
    AARCH64_INSN_MEM_ORDER_NONE,
    AARCH64_INSN_MEM_ORDER_ACQ,
    AARCH64_INSN_MEM_ORDER_REL,
    AARCH64_INSN_MEM_ORDER_ACQREL,
};

// These are plain indexes, not the barrier's CRm field, and need a mapping: ISH is 3 here but 0xB
// in the instruction, and SY is 0 here but 0xF there.
enum aarch64_insn_mb_type : int {
    AARCH64_INSN_MB_SY,
    AARCH64_INSN_MB_ST,
    AARCH64_INSN_MB_LD,
    AARCH64_INSN_MB_ISH,
    AARCH64_INSN_MB_ISHST,
    AARCH64_INSN_MB_ISHLD,
    AARCH64_INSN_MB_NSH,
    AARCH64_INSN_MB_NSHST,
    AARCH64_INSN_MB_NSHLD,
};

// aarch64_insn_is_NAME(insn): (insn & mask) == value; aarch64_insn_get_NAME_value():
// the opcode base that the generators start from.
#define __AARCH64_INSN_FUNCS(abbr, mask, val)                                       \
    static __always_inline bool aarch64_insn_is_##abbr(u32 code)                   \
    {                                                                               \
        return (code & (mask)) == (val);                                            \
    }                                                                               \
    static __always_inline u32 aarch64_insn_get_##abbr##_value(void) { return (val); }

// A mask leaves out the bits that vary, such as registers, immediates, access size or bit 31, so
// one test takes many forms: RET 0xD65F03C0 & 0xFFFFFC1F is 0xD65F0000. The tests are not
// exclusive. Every mov_reg is also an orr, exception covers svc, hvc, smc and brk, and load_imm
// and ldr_imm are the same test, so a chain of checks must ask for the narrower one first. Base
// values have zero in the left-out bits, which a generator has to fill.
__AARCH64_INSN_FUNCS(adr, 0x9F000000, 0x10000000)
__AARCH64_INSN_FUNCS(adrp, 0x9F000000, 0x90000000)
__AARCH64_INSN_FUNCS(prfm, 0x3FC00000, 0x39800000)
__AARCH64_INSN_FUNCS(prfm_lit, 0xFF000000, 0xD8000000)
__AARCH64_INSN_FUNCS(store_imm, 0x3FC00000, 0x39000000)
__AARCH64_INSN_FUNCS(load_imm, 0x3FC00000, 0x39400000)
__AARCH64_INSN_FUNCS(signed_load_imm, 0X3FC00000, 0x39800000)
__AARCH64_INSN_FUNCS(store_pre, 0x3FE00C00, 0x38000C00)
__AARCH64_INSN_FUNCS(load_pre, 0x3FE00C00, 0x38400C00)
__AARCH64_INSN_FUNCS(store_post, 0x3FE00C00, 0x38000400)
__AARCH64_INSN_FUNCS(load_post, 0x3FE00C00, 0x38400400)
__AARCH64_INSN_FUNCS(str_reg, 0x3FE0EC00, 0x38206800)
__AARCH64_INSN_FUNCS(ldadd, 0x3F20FC00, 0x38200000)
__AARCH64_INSN_FUNCS(ldclr, 0x3F20FC00, 0x38201000)
__AARCH64_INSN_FUNCS(ldeor, 0x3F20FC00, 0x38202000)
__AARCH64_INSN_FUNCS(ldset, 0x3F20FC00, 0x38203000)
__AARCH64_INSN_FUNCS(swp, 0x3F20FC00, 0x38208000)
__AARCH64_INSN_FUNCS(cas, 0x3FA07C00, 0x08A07C00)
__AARCH64_INSN_FUNCS(ldr_reg, 0x3FE0EC00, 0x38606800)
__AARCH64_INSN_FUNCS(signed_ldr_reg, 0X3FE0FC00, 0x38A0E800)
__AARCH64_INSN_FUNCS(ldr_imm, 0x3FC00000, 0x39400000)
__AARCH64_INSN_FUNCS(ldr_lit, 0xBF000000, 0x18000000)
__AARCH64_INSN_FUNCS(ldrsw_lit, 0xFF000000, 0x98000000)
__AARCH64_INSN_FUNCS(exclusive, 0x3F800000, 0x08000000)
__AARCH64_INSN_FUNCS(load_ex, 0x3F400000, 0x08400000)
__AARCH64_INSN_FUNCS(store_ex, 0x3F400000, 0x08000000)
__AARCH64_INSN_FUNCS(stp, 0x7FC00000, 0x29000000)
__AARCH64_INSN_FUNCS(ldp, 0x7FC00000, 0x29400000)
__AARCH64_INSN_FUNCS(stp_post, 0x7FC00000, 0x28800000)
__AARCH64_INSN_FUNCS(ldp_post, 0x7FC00000, 0x28C00000)
__AARCH64_INSN_FUNCS(stp_pre, 0x7FC00000, 0x29800000)
__AARCH64_INSN_FUNCS(ldp_pre, 0x7FC00000, 0x29C00000)
__AARCH64_INSN_FUNCS(add_imm, 0x7F000000, 0x11000000)
__AARCH64_INSN_FUNCS(adds_imm, 0x7F000000, 0x31000000)
__AARCH64_INSN_FUNCS(sub_imm, 0x7F000000, 0x51000000)
__AARCH64_INSN_FUNCS(subs_imm, 0x7F000000, 0x71000000)
__AARCH64_INSN_FUNCS(movn, 0x7F800000, 0x12800000)
__AARCH64_INSN_FUNCS(sbfm, 0x7F800000, 0x13000000)
__AARCH64_INSN_FUNCS(bfm, 0x7F800000, 0x33000000)
__AARCH64_INSN_FUNCS(movz, 0x7F800000, 0x52800000)
__AARCH64_INSN_FUNCS(ubfm, 0x7F800000, 0x53000000)
__AARCH64_INSN_FUNCS(movk, 0x7F800000, 0x72800000)
__AARCH64_INSN_FUNCS(add, 0x7F200000, 0x0B000000)
__AARCH64_INSN_FUNCS(adds, 0x7F200000, 0x2B000000)
__AARCH64_INSN_FUNCS(sub, 0x7F200000, 0x4B000000)
__AARCH64_INSN_FUNCS(subs, 0x7F200000, 0x6B000000)
__AARCH64_INSN_FUNCS(madd, 0x7FE08000, 0x1B000000)
__AARCH64_INSN_FUNCS(msub, 0x7FE08000, 0x1B008000)
__AARCH64_INSN_FUNCS(udiv, 0x7FE0FC00, 0x1AC00800)
__AARCH64_INSN_FUNCS(sdiv, 0x7FE0FC00, 0x1AC00C00)
__AARCH64_INSN_FUNCS(lslv, 0x7FE0FC00, 0x1AC02000)
__AARCH64_INSN_FUNCS(lsrv, 0x7FE0FC00, 0x1AC02400)
__AARCH64_INSN_FUNCS(asrv, 0x7FE0FC00, 0x1AC02800)
__AARCH64_INSN_FUNCS(rorv, 0x7FE0FC00, 0x1AC02C00)
__AARCH64_INSN_FUNCS(rev16, 0x7FFFFC00, 0x5AC00400)
__AARCH64_INSN_FUNCS(rev32, 0x7FFFFC00, 0x5AC00800)
__AARCH64_INSN_FUNCS(rev64, 0x7FFFFC00, 0x5AC00C00)
__AARCH64_INSN_FUNCS(and, 0x7F200000, 0x0A000000)
__AARCH64_INSN_FUNCS(bic, 0x7F200000, 0x0A200000)
__AARCH64_INSN_FUNCS(orr, 0x7F200000, 0x2A000000)
__AARCH64_INSN_FUNCS(mov_reg, 0x7FE0FFE0, 0x2A0003E0)
__AARCH64_INSN_FUNCS(orn, 0x7F200000, 0x2A200000)
__AARCH64_INSN_FUNCS(eor, 0x7F200000, 0x4A000000)
__AARCH64_INSN_FUNCS(eon, 0x7F200000, 0x4A200000)
__AARCH64_INSN_FUNCS(ands, 0x7F200000, 0x6A000000)
__AARCH64_INSN_FUNCS(bics, 0x7F200000, 0x6A200000)
__AARCH64_INSN_FUNCS(and_imm, 0x7F800000, 0x12000000)
__AARCH64_INSN_FUNCS(orr_imm, 0x7F800000, 0x32000000)
__AARCH64_INSN_FUNCS(eor_imm, 0x7F800000, 0x52000000)
__AARCH64_INSN_FUNCS(ands_imm, 0x7F800000, 0x72000000)
__AARCH64_INSN_FUNCS(extr, 0x7FA00000, 0x13800000)
__AARCH64_INSN_FUNCS(b, 0xFC000000, 0x14000000)
__AARCH64_INSN_FUNCS(bl, 0xFC000000, 0x94000000)
__AARCH64_INSN_FUNCS(cbz, 0x7F000000, 0x34000000)
__AARCH64_INSN_FUNCS(cbnz, 0x7F000000, 0x35000000)
__AARCH64_INSN_FUNCS(tbz, 0x7F000000, 0x36000000)
__AARCH64_INSN_FUNCS(tbnz, 0x7F000000, 0x37000000)
__AARCH64_INSN_FUNCS(bcond, 0xFF000010, 0x54000000)
__AARCH64_INSN_FUNCS(svc, 0xFFE0001F, 0xD4000001)
__AARCH64_INSN_FUNCS(hvc, 0xFFE0001F, 0xD4000002)
__AARCH64_INSN_FUNCS(smc, 0xFFE0001F, 0xD4000003)
__AARCH64_INSN_FUNCS(brk, 0xFFE0001F, 0xD4200000)
__AARCH64_INSN_FUNCS(exception, 0xFF000000, 0xD4000000)
__AARCH64_INSN_FUNCS(hint, 0xFFFFF01F, 0xD503201F)
__AARCH64_INSN_FUNCS(br, 0xFFFFFC1F, 0xD61F0000)
__AARCH64_INSN_FUNCS(br_auth, 0xFFFFF800, 0xD71F0800)
__AARCH64_INSN_FUNCS(br_authz, 0xFFFFF81F, 0xD61F081F)
__AARCH64_INSN_FUNCS(blr, 0xFFFFFC1F, 0xD63F0000)
__AARCH64_INSN_FUNCS(blr_auth, 0xFFFFF800, 0xD73F0800)
__AARCH64_INSN_FUNCS(blr_authz, 0xFFFFF81F, 0xD63F081F)
__AARCH64_INSN_FUNCS(ret, 0xFFFFFC1F, 0xD65F0000)
__AARCH64_INSN_FUNCS(ret_auth, 0xFFFFFBFF, 0xD65F0BFF)
__AARCH64_INSN_FUNCS(eret, 0xFFFFFFFF, 0xD69F03E0)
__AARCH64_INSN_FUNCS(eret_auth, 0xFFFFFBFF, 0xD69F0BFF)
__AARCH64_INSN_FUNCS(mrs, 0xFFF00000, 0xD5300000)
__AARCH64_INSN_FUNCS(msr_imm, 0xFFF8F01F, 0xD500401F)
__AARCH64_INSN_FUNCS(msr_reg, 0xFFF00000, 0xD5100000)
__AARCH64_INSN_FUNCS(dmb, 0xFFFFF0FF, 0xD50330BF)
__AARCH64_INSN_FUNCS(dsb_base, 0xFFFFF0FF, 0xD503309F)
__AARCH64_INSN_FUNCS(isb, 0xFFFFF0FF, 0xD50330DF)
__AARCH64_INSN_FUNCS(sb, 0xFFFFFFFF, 0xD50330FF)
__AARCH64_INSN_FUNCS(clrex, 0xFFFFF0FF, 0xD503305F)
__AARCH64_INSN_FUNCS(ssbb, 0xFFFFFFFF, 0xD503309F)
__AARCH64_INSN_FUNCS(pssbb, 0xFFFFFFFF, 0xD503349F)

#undef __AARCH64_INSN_FUNCS

static inline bool aarch64_insn_is_nop(u32 insn) { return insn == 0xd503201fU; }

// Field helpers.
enum aarch64_insn_encoding_class aarch64_get_insn_class(u32 insn);
u64 aarch64_insn_decode_immediate(enum aarch64_insn_imm_type type, u32 insn);
// Takes the word built so far and returns it with one field set, so calls can be chained, for
// instance one for R and one for S of a bitfield move.
u32 aarch64_insn_encode_immediate(enum aarch64_insn_imm_type type, u32 insn, u64 imm);
u32 aarch64_insn_decode_register(enum aarch64_insn_register_type type, u32 insn);
u32 aarch64_insn_encode_register(enum aarch64_insn_register_type type, u32 insn,
                                 enum aarch64_insn_register reg);
// The field width sets the reach: 26 bits for B and BL give 128 MB either way, 19 bits for B.cond,
// CBZ and CBNZ 1 MB, and 14 bits for TBZ and TBNZ 32 KB. The fields count instructions, so BL
// 0x94000002 goes 8 bytes ahead.
s32 aarch64_get_branch_offset(u32 insn);
// Needed when a branch is moved, since its offset is relative to its own address. A branch at
// 0x1000 to 0x1100 has offset 0x100; moved to 0x2000 it needs -0xF00. A short-range branch may not
// reach its target from the new place.
u32 aarch64_set_branch_offset(u32 insn, s32 offset);
// The result is 64-bit because a signed 21-bit count of 4 KB pages spans 33 bits, too many for an
// s32.
s64 aarch64_insn_adrp_get_offset(u32 insn);
// The offset is between pages, not from the instruction itself, so work it out from the addresses
// with their low 12 bits cleared; ADRP has no room for those bits.
u32 aarch64_insn_adrp_set_offset(u32 insn, s64 offset);
// Bits 20:5 name the register in MRS and MSR, the layout of aarch64_insn_special_register:
// 0xD53B4220, which reads DAIF, holds 0xDA11 there.
u32 aarch64_insn_extract_system_reg(u32 insn);

// Classifiers.
bool aarch64_insn_is_steppable_hint(u32 insn);
// The distinction matters when an instruction is copied: an immediate branch goes relative to its
// own address and needs a new offset, while a register branch goes to the same target from
// anywhere.
bool aarch64_insn_is_branch_imm(u32 insn);
bool aarch64_insn_is_branch(u32 insn);
// An instruction that forms a data address from its own pc refers to something else once it is
// copied to another address, so it cannot simply be run from a copy.
bool aarch64_insn_uses_literal(u32 insn);

// The mask 0xb00 skips bit 10, the only CRm bit in which SSBB and PSSBB differ, so one test
// rejects both: 0xD503349F & 0xb00 is 0, while DSB ISH 0xD5033B9F leaves 0xb00.
static inline bool aarch64_insn_is_dsb(u32 insn)
{
    // DSB with CRm 0 and 4 (SSBB, PSSBB) are other instructions.
    return aarch64_insn_is_dsb_base(insn) && (insn & 0xb00) != 0;
}

// Generators.
u32 aarch64_insn_gen_branch_imm(unsigned long pc, unsigned long addr,
                                enum aarch64_insn_branch_type type);
u32 aarch64_insn_gen_comp_branch_imm(unsigned long pc, unsigned long addr,
                                     enum aarch64_insn_register reg,
                                     enum aarch64_insn_variant variant,
                                     enum aarch64_insn_branch_type type);
u32 aarch64_insn_gen_cond_branch_imm(unsigned long pc, unsigned long addr,
                                     enum aarch64_insn_condition cond);
u32 aarch64_insn_gen_hint(enum aarch64_insn_hint_cr_op op);
u32 aarch64_insn_gen_nop(void);
u32 aarch64_insn_gen_branch_reg(enum aarch64_insn_register reg,
                                enum aarch64_insn_branch_type type);
// The base values of the register-offset forms have bit 12 clear, which means the offset register
// counts bytes and is not scaled by the access size. The matching tests ignore that bit and accept
// both.
u32 aarch64_insn_gen_load_store_reg(enum aarch64_insn_register reg,
                                    enum aarch64_insn_register base,
                                    enum aarch64_insn_register offset,
                                    enum aarch64_insn_size_type size,
                                    enum aarch64_insn_ldst_type type);
// The 12-bit field is unsigned and counts units of the access size, so a 64-bit access reaches
// byte offsets 0 to 32760 in steps of 8; negative or unaligned offsets have no encoding in this
// form.
u32 aarch64_insn_gen_load_store_imm(enum aarch64_insn_register reg,
                                    enum aarch64_insn_register base, unsigned int imm,
                                    enum aarch64_insn_size_type size,
                                    enum aarch64_insn_ldst_type type);
// The literal must be 4-byte aligned and within 1 MB of pc. The 64-bit form is bit 30, which the
// ldr_lit test leaves out.
u32 aarch64_insn_gen_load_literal(unsigned long pc, unsigned long addr,
                                  enum aarch64_insn_register reg, bool is64bit);
// The offset field is 7 bits, signed and scaled by the register size: multiples of 8 from -512 to
// 504 for 64-bit registers, multiples of 4 from -256 to 252 for 32-bit ones. Pushing a pair with
// -16 stores -2.
u32 aarch64_insn_gen_load_store_pair(enum aarch64_insn_register reg1,
                                     enum aarch64_insn_register reg2,
                                     enum aarch64_insn_register base, int offset,
                                     enum aarch64_insn_variant variant,
                                     enum aarch64_insn_ldst_type type);
// A store-exclusive writes 0 to the state register on success and 1 on failure, so that register
// must differ from the data and base registers. Loads have no status to report.
u32 aarch64_insn_gen_load_store_ex(enum aarch64_insn_register reg,
                                   enum aarch64_insn_register base,
                                   enum aarch64_insn_register state,
                                   enum aarch64_insn_size_type size,
                                   enum aarch64_insn_ldst_type type);
u32 aarch64_insn_gen_atomic_ld_op(enum aarch64_insn_register result,
                                  enum aarch64_insn_register address,
                                  enum aarch64_insn_register value,
                                  enum aarch64_insn_size_type size,
                                  enum aarch64_insn_mem_atomic_op op,
                                  enum aarch64_insn_mem_order_type order);
// CAS uses one register both for the expected value and for the old memory value it returns, so
// the expected value is overwritten; keep a copy if success is to be checked.
u32 aarch64_insn_gen_cas(enum aarch64_insn_register result,
                         enum aarch64_insn_register address,
                         enum aarch64_insn_register value, enum aarch64_insn_size_type size,
                         enum aarch64_insn_mem_order_type order);
u32 aarch64_insn_gen_prefetch(enum aarch64_insn_register base,
                              enum aarch64_insn_prfm_type type,
                              enum aarch64_insn_prfm_target target,
                              enum aarch64_insn_prfm_policy policy);
// The immediate is 12 unsigned bits, optionally shifted left by 12: 0xFFF and 0xFFF000 fit, 0x1001
// needs two instructions. A negative amount is expressed by choosing the opposite operation.
u32 aarch64_insn_gen_add_sub_imm(enum aarch64_insn_register dst,
                                 enum aarch64_insn_register src, int imm,
                                 enum aarch64_insn_variant variant,
                                 enum aarch64_insn_adsb_type type);
// For ADRP only the page distance counts: from pc 0x1FFC to 0x2010 it is one page, although the
// addresses are 20 bytes apart. The low 12 bits, 0x010, must come from a following add or load
// offset.
u32 aarch64_insn_gen_adr(unsigned long pc, unsigned long addr, enum aarch64_insn_register reg,
                         enum aarch64_insn_adr_type type);
// Constant shifts are special cases of these: a 64-bit left shift by n is the unsigned move with
// immr = (64 - n) % 64 and imms = 63 - n, so 56 and 55 for n = 8.
u32 aarch64_insn_gen_bitfield(enum aarch64_insn_register dst, enum aarch64_insn_register src,
                              int immr, int imms, enum aarch64_insn_variant variant,
                              enum aarch64_insn_bitfield_type type);
// The immediate is 16 bits wide and the shift a multiple of 16, up to 48 for 64-bit registers and
// 16 for 32-bit ones.
u32 aarch64_insn_gen_movewide(enum aarch64_insn_register dst, int imm, int shift,
                              enum aarch64_insn_variant variant,
                              enum aarch64_insn_movewide_type type);
u32 aarch64_insn_gen_add_sub_shifted_reg(enum aarch64_insn_register dst,
                                         enum aarch64_insn_register src,
                                         enum aarch64_insn_register reg, int shift,
                                         enum aarch64_insn_variant variant,
                                         enum aarch64_insn_adsb_type type);
u32 aarch64_insn_gen_data1(enum aarch64_insn_register dst, enum aarch64_insn_register src,
                           enum aarch64_insn_variant variant,
                           enum aarch64_insn_data1_type type);
u32 aarch64_insn_gen_data2(enum aarch64_insn_register dst, enum aarch64_insn_register src,
                           enum aarch64_insn_register reg, enum aarch64_insn_variant variant,
                           enum aarch64_insn_data2_type type);
u32 aarch64_insn_gen_data3(enum aarch64_insn_register dst, enum aarch64_insn_register src,
                           enum aarch64_insn_register reg1, enum aarch64_insn_register reg2,
                           enum aarch64_insn_variant variant,
                           enum aarch64_insn_data3_type type);
u32 aarch64_insn_gen_logical_shifted_reg(enum aarch64_insn_register dst,
                                         enum aarch64_insn_register src,
                                         enum aarch64_insn_register reg, int shift,
                                         enum aarch64_insn_variant variant,
                                         enum aarch64_insn_logic_type type);
// The mov_reg pattern is ORR with register 31 as first operand and no shift. ORR reads 31 as zero,
// so this form cannot copy the stack pointer; an immediate add of 0 can.
u32 aarch64_insn_gen_move_reg(enum aarch64_insn_register dst, enum aarch64_insn_register src,
                              enum aarch64_insn_variant variant);
// Only a rotated run of ones, repeated to fill the register, can be encoded, and neither 0 nor all
// ones can. 0xFF00 is eight ones rotated right by 56 (N 1, immr 56, imms 7), while 0x5 has no
// encoding. The inverting logic types have no immediate form.
u32 aarch64_insn_gen_logical_immediate(enum aarch64_insn_logic_type type,
                                       enum aarch64_insn_variant variant,
                                       enum aarch64_insn_register Rn,
                                       enum aarch64_insn_register Rd, u64 imm);
// Takes one register's width of bits out of Rn:Rm starting at lsb: with Rn 0x11223344, Rm
// 0xAABBCCDD and lsb 8 the 32-bit result is 0x44AABBCC. With Rn and Rm equal it is a rotate right.
u32 aarch64_insn_gen_extr(enum aarch64_insn_variant variant, enum aarch64_insn_register Rm,
                          enum aarch64_insn_register Rn, enum aarch64_insn_register Rd,
                          u8 lsb);
u32 aarch64_insn_gen_dmb(enum aarch64_insn_mb_type type);
// The DSB base has CRm 0, which is SSBB, so the barrier type must be filled in before the word is
// a DSB; SY gives 0xD5033F9F.
u32 aarch64_insn_gen_dsb(enum aarch64_insn_mb_type type);

// AArch32 (A32/T32) helpers for the 32-bit emulation code.
bool aarch32_insn_is_wide(u32 insn);
// AArch32 register fields are 4 bits wide, so the caller says where one starts: bit 12 for Rt of
// an MCR, for example.
u32 aarch32_insn_extract_reg_num(u32 insn, int offset);
u32 aarch32_insn_mcr_extract_opc2(u32 insn);
// Together with opc2 this tells apart the old CP15 barrier writes to c7: c10 with opc2 4 is DSB,
// c10 with 5 is DMB, and c5 with 4 is ISB.
u32 aarch32_insn_mcr_extract_crm(u32 insn);
