// A64 instruction encoder and decoder. Pure functions over instruction words;
// nothing here touches memory other than its arguments, so everything is
// usable from early boot, from stop-machine callbacks and from the host tests.
#include <asm/insn.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>

// Builds, patches and takes apart A64 instruction words. A generator picks a base opcode word,
// checks its operands, and then passes the word through helpers that each fill one field: size,
// registers, immediate. Failure travels in the word itself: the register and immediate encoders
// hand AARCH64_BREAK_FAULT back unchanged, so a generator can chain them without testing each
// step, and its caller must compare the final result with that value. The immediate encoder cuts a
// value to its field silently, so range checks have to come before it. The branch and ADRP offset
// accessors instead stop with BUG on an instruction of the wrong kind.
#define SZ_128M 0x08000000L
// Reach of a signed 19-bit word offset: 2^18 words of 4 bytes either way. The ADR generator uses
// the same number as 2^20 units for its signed 21-bit field. Both constants are signed longs, so
// that negating them gives a proper lower bound.
#define SZ_1M_L 0x00100000L

// Class of each value of bits 28:25.
static const enum aarch64_insn_encoding_class aarch64_insn_encoding_class[16] = {
    AARCH64_INSN_CLS_UNKNOWN,  AARCH64_INSN_CLS_UNKNOWN,   AARCH64_INSN_CLS_SVE,
    AARCH64_INSN_CLS_UNKNOWN,  AARCH64_INSN_CLS_LDST,      AARCH64_INSN_CLS_DP_REG,
    AARCH64_INSN_CLS_LDST,     AARCH64_INSN_CLS_DP_FPSIMD, AARCH64_INSN_CLS_DP_IMM,
    AARCH64_INSN_CLS_DP_IMM,   AARCH64_INSN_CLS_BR_SYS,    AARCH64_INSN_CLS_BR_SYS,
    AARCH64_INSN_CLS_LDST,     AARCH64_INSN_CLS_DP_REG,    AARCH64_INSN_CLS_LDST,
    AARCH64_INSN_CLS_DP_FPSIMD,
};

// index is the number of the sign bit, not the width of the field. The left shift drops whatever
// lies above that bit, and the arithmetic right shift copies it downwards. With index 20 the shift
// is 43, so 0x1ffffc becomes -4.
static inline s64 sign_extend64(u64 value, int index)
{
    int shift = 63 - index;
    return (s64)(value << shift) >> shift;
}

// The four-bit mask keeps the index within the 16 entries of the table, so there is an answer for
// any word, AARCH64_INSN_CLS_UNKNOWN included.
enum aarch64_insn_encoding_class aarch64_get_insn_class(u32 insn)
{
    return aarch64_insn_encoding_class[(insn >> 25) & 0xf];
}

// Works as an allow-list: a hint that is not named in the switch, and a word that is not a hint at
// all, both give false. A new hint therefore stays non-steppable until it is added here.
bool aarch64_insn_is_steppable_hint(u32 insn)
{
    if (!aarch64_insn_is_hint(insn))
        return false;
    // Bits 11:5 hold CRm and op2, which together number the hint. The AARCH64_INSN_HINT_ values
    // are compared in place, already shifted to those bits.
    switch (insn & 0xFE0) {
    case AARCH64_INSN_HINT_XPACLRI:
    case AARCH64_INSN_HINT_PACIA_1716:
    case AARCH64_INSN_HINT_PACIB_1716:
    case AARCH64_INSN_HINT_PACIAZ:
    case AARCH64_INSN_HINT_PACIASP:
    case AARCH64_INSN_HINT_PACIBZ:
    case AARCH64_INSN_HINT_PACIBSP:
    case AARCH64_INSN_HINT_BTI:
    case AARCH64_INSN_HINT_BTIC:
    case AARCH64_INSN_HINT_BTIJ:
    case AARCH64_INSN_HINT_BTIJC:
    case AARCH64_INSN_HINT_NOP:
        return true;
    default:
        return false;
    }
}

// These are the branches whose target is an offset inside the instruction, so they must be
// re-encoded when the instruction moves. They are the same seven kinds that
// aarch64_get_branch_offset and aarch64_set_branch_offset accept, so a true result here is the
// precondition for calling those two.
bool aarch64_insn_is_branch_imm(u32 insn)
{
    return aarch64_insn_is_b(insn) || aarch64_insn_is_bl(insn) || aarch64_insn_is_tbz(insn) ||
           aarch64_insn_is_tbnz(insn) || aarch64_insn_is_cbz(insn) ||
           aarch64_insn_is_cbnz(insn) || aarch64_insn_is_bcond(insn);
}

// Adds the register branches, calls and returns, with their pointer-authenticated forms, and
// exception returns to the immediate branches. A true result does not mean that the word has an
// offset to decode; use aarch64_insn_is_branch_imm for that.
bool aarch64_insn_is_branch(u32 insn)
{
    return aarch64_insn_is_branch_imm(insn) || aarch64_insn_is_br(insn) ||
           aarch64_insn_is_br_auth(insn) || aarch64_insn_is_br_authz(insn) ||
           aarch64_insn_is_blr(insn) || aarch64_insn_is_blr_auth(insn) ||
           aarch64_insn_is_blr_authz(insn) || aarch64_insn_is_ret(insn) ||
           aarch64_insn_is_ret_auth(insn) || aarch64_insn_is_eret(insn) ||
           aarch64_insn_is_eret_auth(insn);
}

// Such an instruction gives another result when it runs at a different address, so it cannot
// simply be copied elsewhere. Immediate branches are PC-relative as well but are not reported
// here; aarch64_insn_is_branch_imm covers them.
bool aarch64_insn_uses_literal(u32 insn)
{
    // ldr/ldrsw/prfm (literal), adr and adrp: all PC-relative
    return aarch64_insn_is_ldr_lit(insn) || aarch64_insn_is_ldrsw_lit(insn) ||
           aarch64_insn_is_adr(insn) || aarch64_insn_is_adrp(insn) ||
           aarch64_insn_is_prfm_lit(insn);
}

// Position and width of an immediate field; false for an unknown kind.
static bool aarch64_get_imm_shift_mask(enum aarch64_insn_imm_type type, u32 *maskp, int *shiftp)
{
    // The mask is right-aligned and the shift is the lowest bit of the field. Both outputs are
    // written only on success, so a caller must not use them after false. The split ADR immediate
    // has no entry, because its two callers handle it before they come here.
    u32 mask;
    int shift;

    switch (type) {
    case AARCH64_INSN_IMM_26: mask = (1U << 26) - 1; shift = 0; break;
    case AARCH64_INSN_IMM_19: mask = (1U << 19) - 1; shift = 5; break;
    case AARCH64_INSN_IMM_16: mask = (1U << 16) - 1; shift = 5; break;
    case AARCH64_INSN_IMM_14: mask = (1U << 14) - 1; shift = 5; break;
    case AARCH64_INSN_IMM_12: mask = (1U << 12) - 1; shift = 10; break;
    case AARCH64_INSN_IMM_9: mask = (1U << 9) - 1; shift = 12; break;
    case AARCH64_INSN_IMM_7: mask = (1U << 7) - 1; shift = 15; break;
    // IMM_6, the shift amount of the shifted-register forms, and IMM_S, the imms of bitfield and
    // logical immediates, occupy the same bits 15:10, so they share one entry.
    case AARCH64_INSN_IMM_6:
    case AARCH64_INSN_IMM_S: mask = (1U << 6) - 1; shift = 10; break;
    case AARCH64_INSN_IMM_R: mask = (1U << 6) - 1; shift = 16; break;
    case AARCH64_INSN_IMM_N: mask = 1; shift = 22; break;
    default: return false;
    }
    *maskp = mask;
    *shiftp = shift;
    return true;
}

// An ADR or ADRP immediate has 21 bits in two pieces: the low 2 bits at 30:29 and the high 19 bits
// at 23:5. The size of 2 MiB is 2^21, from which the masks follow: 0x3 for the low piece and
// 0x7ffff for the high one.
#define ADR_IMM_HILOSPLIT 2
#define ADR_IMM_SIZE (2 * 1024 * 1024)
#define ADR_IMM_LOMASK ((1 << ADR_IMM_HILOSPLIT) - 1)
#define ADR_IMM_HIMASK ((ADR_IMM_SIZE >> ADR_IMM_HILOSPLIT) - 1)
#define ADR_IMM_LOSHIFT 29
#define ADR_IMM_HISHIFT 5

// Returns the raw field, zero-extended and unscaled. Callers that need a signed distance
// sign-extend and multiply it themselves, as aarch64_get_branch_offset does. An unknown type gives
// 0 after the report, which cannot be told from a field that really holds 0.
u64 aarch64_insn_decode_immediate(enum aarch64_insn_imm_type type, u32 insn)
{
    u32 immlo, immhi, mask;
    int shift;

    if (type == AARCH64_INSN_IMM_ADR) {
        shift = 0;
        immlo = (insn >> ADR_IMM_LOSHIFT) & ADR_IMM_LOMASK;
        immhi = (insn >> ADR_IMM_HISHIFT) & ADR_IMM_HIMASK;
        // Joins the two pieces into one 21-bit number and puts it in place of the instruction, so
        // that the common return below works with shift 0.
        insn = (immhi << ADR_IMM_HILOSPLIT) | immlo;
        mask = ADR_IMM_SIZE - 1;
    } else if (!aarch64_get_imm_shift_mask(type, &mask, &shift)) {
        pr_err("%s: unknown immediate encoding %d\n", __func__, type);
        return 0;
    }
    return (insn >> shift) & mask;
}

// Replaces one immediate field and leaves the other bits alone. Bits of imm above the field are
// dropped without a report, which is what lets a negative offset be passed in two's complement: -4
// >> 2 as a u64 ends in ones, and the low 26 of them encode -1 word. It also means that a value
// out of range would be encoded as a different one, so the caller must check first.
u32 aarch64_insn_encode_immediate(enum aarch64_insn_imm_type type, u32 insn, u64 imm)
{
    u32 immlo, immhi, mask;
    int shift;

    // Passes on the failure of an earlier step. Without this the field would be written into the
    // fault word and the caller's comparison with AARCH64_BREAK_FAULT could miss it.
    if (insn == AARCH64_BREAK_FAULT)
        return AARCH64_BREAK_FAULT;

    if (type == AARCH64_INSN_IMM_ADR) {
        shift = 0;
        // Splits the value to where its pieces live. For imm 5 (binary 101) the low two bits give
        // 1 << 29 and the rest gives 1 << 5, so 0x20000020 is merged with shift 0.
        immlo = (imm & ADR_IMM_LOMASK) << ADR_IMM_LOSHIFT;
        imm >>= ADR_IMM_HILOSPLIT;
        immhi = (imm & ADR_IMM_HIMASK) << ADR_IMM_HISHIFT;
        imm = immlo | immhi;
        // Covers both pieces at their final positions, so the clearing step below removes the old
        // immediate and keeps the opcode bits and Rd around it.
        mask = (ADR_IMM_LOMASK << ADR_IMM_LOSHIFT) | (ADR_IMM_HIMASK << ADR_IMM_HISHIFT);
    } else {
        if (!aarch64_get_imm_shift_mask(type, &mask, &shift)) {
            pr_err("%s: unknown immediate encoding %d\n", __func__, type);
            return AARCH64_BREAK_FAULT;
        }
    }
    // The old field has to be cleared first, since the new value is ORed in; otherwise patching an
    // existing instruction would mix the two immediates.
    insn &= ~(mask << shift);
    insn |= (u32)(imm & mask) << shift;
    return insn;
}

// Lowest bit of each five-bit register field, or -1 for an unknown type. Several names share a
// position (RT and RD, RT2 and RA, RM and RS), so writing one of a pair overwrites the other.
static int aarch64_register_shift(enum aarch64_insn_register_type type)
{
    switch (type) {
    case AARCH64_INSN_REGTYPE_RT:
    case AARCH64_INSN_REGTYPE_RD: return 0;
    case AARCH64_INSN_REGTYPE_RN: return 5;
    case AARCH64_INSN_REGTYPE_RT2:
    case AARCH64_INSN_REGTYPE_RA: return 10;
    case AARCH64_INSN_REGTYPE_RM:
    case AARCH64_INSN_REGTYPE_RS: return 16;
    default: return -1;
    }
}

u32 aarch64_insn_decode_register(enum aarch64_insn_register_type type, u32 insn)
{
    // RS is refused here although the encoder accepts it, so asking for it reports an error and
    // returns 0. RM reads the same bits 20:16.
    int shift = type == AARCH64_INSN_REGTYPE_RS ? -1 : aarch64_register_shift(type);

    if (shift < 0) {
        pr_err("%s: unknown register type encoding %d\n", __func__, type);
        return 0;
    }
    // The result is the bare register number 0 to 31. Number 31 means the zero register or the
    // stack pointer depending on the instruction, which this function does not look at.
    return (insn >> shift) & 0x1f;
}

// Replaces one register field, passing an earlier AARCH64_BREAK_FAULT straight through. That makes
// the calls chainable: the generators nest or sequence several of them and test nothing in
// between.
u32 aarch64_insn_encode_register(enum aarch64_insn_register_type type, u32 insn,
                                 enum aarch64_insn_register reg)
{
    int shift;

    if (insn == AARCH64_BREAK_FAULT)
        return AARCH64_BREAK_FAULT;
    // The unsigned comparison also catches a negative value, which would otherwise set bits
    // outside the five-bit field.
    if ((unsigned)reg > AARCH64_INSN_REG_SP) {
        pr_err("%s: unknown register encoding %d\n", __func__, reg);
        return AARCH64_BREAK_FAULT;
    }
    shift = aarch64_register_shift(type);
    if (shift < 0) {
        pr_err("%s: unknown register type encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    insn &= ~(0x1fU << shift);
    insn |= (u32)reg << shift;
    return insn;
}

// Returns the signed byte distance from the branch to its target. The three groups differ only in
// field width: the field counts 4-byte words, so shifting left by 2 adds two bits and the sign bit
// is at width + 1.
s32 aarch64_get_branch_offset(u32 insn)
{
    s32 imm;

    if (aarch64_insn_is_b(insn) || aarch64_insn_is_bl(insn)) {
        imm = aarch64_insn_decode_immediate(AARCH64_INSN_IMM_26, insn);
        // 26 bits become 28, with the sign in bit 27. A field of 0x3ffffff gives 0x0ffffffc and,
        // extended, -4.
        return (s32)sign_extend64((u64)imm << 2, 27);
    }
    if (aarch64_insn_is_cbz(insn) || aarch64_insn_is_cbnz(insn) || aarch64_insn_is_bcond(insn)) {
        imm = aarch64_insn_decode_immediate(AARCH64_INSN_IMM_19, insn);
        // 19 bits become 21, with the sign in bit 20, for a reach of 1 MiB either way.
        return (s32)sign_extend64((u64)imm << 2, 20);
    }
    if (aarch64_insn_is_tbz(insn) || aarch64_insn_is_tbnz(insn)) {
        imm = aarch64_insn_decode_immediate(AARCH64_INSN_IMM_14, insn);
        // 14 bits become 16, with the sign in bit 15, for a reach of only 32 KiB either way. This
        // is the shortest range of the three groups.
        return (s32)sign_extend64((u64)imm << 2, 15);
    }
    // Callers only hand over branches they have classified.
    BUG();
}

// Counterpart of aarch64_get_branch_offset: keeps the opcode, condition, register and tested bit
// and replaces the distance. The offset is not checked: its low two bits are shifted out and bits
// above the field are cut off, so the caller must pass a multiple of 4 within the reach of that
// branch kind.
u32 aarch64_set_branch_offset(u32 insn, s32 offset)
{
    if (aarch64_insn_is_b(insn) || aarch64_insn_is_bl(insn))
        return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_26, insn, (u64)(s64)offset >> 2);
    if (aarch64_insn_is_cbz(insn) || aarch64_insn_is_cbnz(insn) || aarch64_insn_is_bcond(insn))
        return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_19, insn, (u64)(s64)offset >> 2);
    if (aarch64_insn_is_tbz(insn) || aarch64_insn_is_tbnz(insn))
        return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_14, insn, (u64)(s64)offset >> 2);
    // Stops on a word that is none of the seven immediate branches, since there is no field to put
    // the offset into.
    BUG();
}

// Gives the distance in bytes between the 4 KiB page of the instruction and the target page. The
// 21-bit field counts pages with its sign in bit 20, so a field of 0x1fffff means -1 page and
// returns -4096.
s64 aarch64_insn_adrp_get_offset(u32 insn)
{
    BUG_ON(!aarch64_insn_is_adrp(insn));
    return sign_extend64(aarch64_insn_decode_immediate(AARCH64_INSN_IMM_ADR, insn), 20) * 4096;
}

// Takes a byte distance and keeps only whole 4 KiB pages: the low 12 bits are shifted out. Pages
// beyond the signed 21-bit field are cut off silently, so the range has to be checked before the
// call.
u32 aarch64_insn_adrp_set_offset(u32 insn, s64 offset)
{
    BUG_ON(!aarch64_insn_is_adrp(insn));
    return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_ADR, insn, (u64)offset >> 12);
}

// Bits 20:5 of an MRS or MSR hold the op0, op1, CRn, CRm and op2 selection. They come back as one
// right-aligned 16-bit number.
u32 aarch64_insn_extract_system_reg(u32 insn) { return (insn & 0x1FFFE0) >> 5; }

// AArch32 helpers

bool aarch32_insn_is_wide(u32 insn) { return insn >= 0xe800; }

// offset is the lowest bit of a four-bit register field; 12 selects bits 15:12. The unsigned
// constant keeps the mask well defined even for offset 28, where it reaches bit 31.
u32 aarch32_insn_extract_reg_num(u32 insn, int offset) { return (insn & (0xfU << offset)) >> offset; }

// Bits 7:5 of an MCR or MRC, right-aligned. Together with CRm they tell apart coprocessor
// registers that share the other selectors.
u32 aarch32_insn_mcr_extract_opc2(u32 insn) { return (insn & 0xe0) >> 5; }

// CRm is the lowest field of the word, so no shift is needed.
u32 aarch32_insn_mcr_extract_crm(u32 insn) { return insn & 0xf; }

// Generators

static u32 aarch64_insn_encode_ldst_size(enum aarch64_insn_size_type type, u32 insn)
{
    // The field is the base-two logarithm of the access size in bytes, so 8 bytes give 3.
    u32 size;

    switch (type) {
    case AARCH64_INSN_SIZE_8: size = 0; break;
    case AARCH64_INSN_SIZE_16: size = 1; break;
    case AARCH64_INSN_SIZE_32: size = 2; break;
    case AARCH64_INSN_SIZE_64: size = 3; break;
    default:
        pr_err("%s: unknown size encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    // Bits 31:30 are cleared first because a base word may already carry a size. A word that is
    // already AARCH64_BREAK_FAULT is not recognised here, so this step belongs before the register
    // encoders, while the word is still a plain opcode.
    insn &= ~GENMASK(31, 30);
    insn |= size << 30;
    return insn;
}

// Sets the size bit (bit 31) of a data-processing instruction for its
// variant; false, after the report, for a variant the encoder does not know.
static bool insn_set_sf(u32 *insn, enum aarch64_insn_variant variant, const char *fn)
{
    // The bit is only ever set, never cleared: the 32-bit case relies on the base opcode having
    // bit 31 at zero. The caller passes its own name as fn, so the report names the generator and
    // not this helper.
    switch (variant) {
    case AARCH64_INSN_VARIANT_32BIT: return true;
    case AARCH64_INSN_VARIANT_64BIT: *insn |= BIT(31); return true;
    default:
        pr_err("%s: unknown variant encoding %d\n", fn, variant);
        return false;
    }
}

// The shifted-register form of the add/sub and logical instructions: the
// size bit, a shift amount below the register width, Rd, Rn, Rm and the
// amount; AARCH64_BREAK_FAULT, after the report, for a bad variant or shift.
static u32 insn_encode_shifted_reg(u32 insn, enum aarch64_insn_register dst,
                                   enum aarch64_insn_register src, enum aarch64_insn_register reg,
                                   int shift, enum aarch64_insn_variant variant, const char *fn)
{
    if (!insn_set_sf(&insn, variant, fn))
        return AARCH64_BREAK_FAULT;
    // The width is a power of two, so one mask test refuses amounts from the width upwards and
    // negative ones too. For 32 bits the mask is ~31: a shift of 31 passes, 32 does not.
    int width = variant == AARCH64_INSN_VARIANT_64BIT ? 64 : 32;
    if (shift & ~(width - 1)) {
        pr_err("%s: invalid shift encoding %d\n", fn, shift);
        return AARCH64_BREAK_FAULT;
    }
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RD, insn, dst);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RN, insn, src);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RM, insn, reg);
    // The register calls need no checks between them, because a fault from any of them goes
    // through the later ones and out of this call unchanged.
    return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_6, insn, shift);
}

// Byte distance from pc to addr, checked for alignment and for |distance| < range.
static bool label_imm_common(unsigned long pc, unsigned long addr, long range, long *offsetp)
{
    // The range is lopsided, as in any two's complement field: a distance of exactly -range is
    // accepted and +range is refused. The result goes to *offsetp only on success.
    long offset;

    // The branch and literal fields count words, so the low two bits of the distance have no place
    // to go. Requiring both addresses to be aligned makes the later shift by 2 exact.
    if ((pc & 0x3) || (addr & 0x3)) {
        pr_err("%s: A64 instructions must be word aligned\n", __func__);
        return false;
    }
    offset = (long)addr - (long)pc;
    if (offset < -range || offset >= range) {
        pr_err("%s: offset out of range\n", __func__);
        return false;
    }
    *offsetp = offset;
    return true;
}

// Makes a B or BL placed at pc that goes to addr. With pc 0x1000 and addr 0xff8 the offset is -8,
// which is -2 words and gives the field 0x3fffffe.
u32 aarch64_insn_gen_branch_imm(unsigned long pc, unsigned long addr,
                                enum aarch64_insn_branch_type type)
{
    u32 insn;
    long offset;

    // B/BL reach +/-128 MB
    if (!label_imm_common(pc, addr, SZ_128M, &offset))
        return AARCH64_BREAK_FAULT;

    switch (type) {
    case AARCH64_INSN_BRANCH_LINK: insn = aarch64_insn_get_bl_value(); break;
    case AARCH64_INSN_BRANCH_NOLINK: insn = aarch64_insn_get_b_value(); break;
    default:
        pr_err("%s: unknown branch encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    // The shift is done on an unsigned value, so zeros enter at the top, but only the low 26 bits
    // are kept and these still hold the right two's complement number.
    return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_26, insn, (u64)offset >> 2);
}

// Makes a CBZ or CBNZ that tests reg. The variant decides whether all 64 bits or only the low 32
// are compared with zero. The target must lie within 1 MiB of pc.
u32 aarch64_insn_gen_comp_branch_imm(unsigned long pc, unsigned long addr,
                                     enum aarch64_insn_register reg,
                                     enum aarch64_insn_variant variant,
                                     enum aarch64_insn_branch_type type)
{
    u32 insn;
    long offset;

    if (!label_imm_common(pc, addr, SZ_1M_L, &offset))
        return AARCH64_BREAK_FAULT;

    switch (type) {
    case AARCH64_INSN_BRANCH_COMP_ZERO: insn = aarch64_insn_get_cbz_value(); break;
    case AARCH64_INSN_BRANCH_COMP_NONZERO: insn = aarch64_insn_get_cbnz_value(); break;
    default:
        pr_err("%s: unknown branch encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    if (!insn_set_sf(&insn, variant, __func__))
        return AARCH64_BREAK_FAULT;
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RT, insn, reg);
    return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_19, insn, (u64)offset >> 2);
}

// Makes a B.cond, with the same reach of 1 MiB either way as the compare-and-branch forms.
u32 aarch64_insn_gen_cond_branch_imm(unsigned long pc, unsigned long addr,
                                     enum aarch64_insn_condition cond)
{
    u32 insn;
    long offset;

    if (!label_imm_common(pc, addr, SZ_1M_L, &offset))
        return AARCH64_BREAK_FAULT;

    insn = aarch64_insn_get_bcond_value();
    // The condition is ORed into the low bits without a mask, so it must be checked first. As an
    // unsigned comparison this also refuses negative values.
    if ((unsigned)cond > AARCH64_INSN_COND_AL) {
        pr_err("%s: unknown condition encoding %d\n", __func__, cond);
        return AARCH64_BREAK_FAULT;
    }
    insn |= cond;
    return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_19, insn, (u64)offset >> 2);
}

// op must already be shifted to bits 11:5, like the AARCH64_INSN_HINT_ values; it is ORed in
// without a check.
u32 aarch64_insn_gen_hint(enum aarch64_insn_hint_cr_op op)
{
    return aarch64_insn_get_hint_value() | op;
}

u32 aarch64_insn_gen_nop(void) { return aarch64_insn_gen_hint(AARCH64_INSN_HINT_NOP); }

// Makes BR, BLR or RET. The target register goes into Rn in each case, so a return needs its
// register named too, usually the link register.
u32 aarch64_insn_gen_branch_reg(enum aarch64_insn_register reg, enum aarch64_insn_branch_type type)
{
    u32 insn;

    switch (type) {
    case AARCH64_INSN_BRANCH_NOLINK: insn = aarch64_insn_get_br_value(); break;
    case AARCH64_INSN_BRANCH_LINK: insn = aarch64_insn_get_blr_value(); break;
    case AARCH64_INSN_BRANCH_RETURN: insn = aarch64_insn_get_ret_value(); break;
    default:
        pr_err("%s: unknown branch encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    return aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RN, insn, reg);
}

// Makes LDR or STR with a register offset: reg is the data register, and base plus offset form the
// address. An unknown size turns the word into AARCH64_BREAK_FAULT, which the register encoders
// then carry to the caller.
u32 aarch64_insn_gen_load_store_reg(enum aarch64_insn_register reg,
                                    enum aarch64_insn_register base,
                                    enum aarch64_insn_register offset,
                                    enum aarch64_insn_size_type size,
                                    enum aarch64_insn_ldst_type type)
{
    u32 insn;

    switch (type) {
    case AARCH64_INSN_LDST_LOAD_REG_OFFSET: insn = aarch64_insn_get_ldr_reg_value(); break;
    case AARCH64_INSN_LDST_STORE_REG_OFFSET: insn = aarch64_insn_get_str_reg_value(); break;
    default:
        pr_err("%s: unknown load/store encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    insn = aarch64_insn_encode_ldst_size(size, insn);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RT, insn, reg);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RN, insn, base);
    return aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RM, insn, offset);
}

// Makes LDR or STR with an unsigned immediate offset. imm is given in bytes but stored in units of
// the access size, so the reach grows with the size: up to 4095 bytes for byte accesses and 32760
// for 8-byte ones.
u32 aarch64_insn_gen_load_store_imm(enum aarch64_insn_register reg,
                                    enum aarch64_insn_register base, unsigned int imm,
                                    enum aarch64_insn_size_type size,
                                    enum aarch64_insn_ldst_type type)
{
    u32 insn;
    u32 shift;

    // Checked before size is used as a shift count, since the offset test below depends on it.
    if ((unsigned)size > AARCH64_INSN_SIZE_64) {
        pr_err("%s: unknown size encoding %d\n", __func__, size);
        return AARCH64_BREAK_FAULT;
    }
    // Relies on the size enum counting up from 0 for 8 bits, so that its value is also the
    // logarithm of the size in bytes.
    shift = size;
    // unsigned offset: a multiple of the access size, at most 4095 of them
    if (imm & ~(BIT(12 + shift) - BIT(shift))) {
        pr_err("%s: invalid imm: %d\n", __func__, imm);
        return AARCH64_BREAK_FAULT;
    }
    // For 8-byte accesses the mask above allows bits 14:3: an offset of 0x1008 passes and is
    // stored as 0x201, while 12 is refused as it is not a multiple of 8.
    imm >>= shift;

    switch (type) {
    case AARCH64_INSN_LDST_LOAD_IMM_OFFSET: insn = aarch64_insn_get_ldr_imm_value(); break;
    case AARCH64_INSN_LDST_STORE_IMM_OFFSET: insn = aarch64_insn_get_store_imm_value(); break;
    default:
        pr_err("%s: unknown load/store encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    insn = aarch64_insn_encode_ldst_size(size, insn);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RT, insn, reg);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RN, insn, base);
    return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_12, insn, imm);
}

// Makes an LDR that reads from addr relative to pc. The shared distance check makes the literal
// word-aligned and within 1 MiB, for the 64-bit form as well.
u32 aarch64_insn_gen_load_literal(unsigned long pc, unsigned long addr,
                                  enum aarch64_insn_register reg, bool is64bit)
{
    u32 insn;
    long offset;

    if (!label_imm_common(pc, addr, SZ_1M_L, &offset))
        return AARCH64_BREAK_FAULT;

    insn = aarch64_insn_get_ldr_lit_value();
    // The width is bit 30 here and not bit 31 as in the data-processing instructions, so
    // insn_set_sf cannot be used.
    if (is64bit)
        insn |= BIT(30);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RT, insn, reg);
    return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_19, insn, (u64)offset >> 2);
}

// Makes LDP or STP in the forms that also update base: pre-index adds the offset before the
// access, post-index after it. offset is in bytes and is stored as a signed 7-bit count of
// registers.
u32 aarch64_insn_gen_load_store_pair(enum aarch64_insn_register reg1,
                                     enum aarch64_insn_register reg2,
                                     enum aarch64_insn_register base, int offset,
                                     enum aarch64_insn_variant variant,
                                     enum aarch64_insn_ldst_type type)
{
    u32 insn;
    int shift;

    switch (type) {
    case AARCH64_INSN_LDST_LOAD_PAIR_PRE_INDEX: insn = aarch64_insn_get_ldp_pre_value(); break;
    case AARCH64_INSN_LDST_STORE_PAIR_PRE_INDEX: insn = aarch64_insn_get_stp_pre_value(); break;
    case AARCH64_INSN_LDST_LOAD_PAIR_POST_INDEX: insn = aarch64_insn_get_ldp_post_value(); break;
    case AARCH64_INSN_LDST_STORE_PAIR_POST_INDEX: insn = aarch64_insn_get_stp_post_value(); break;
    default:
        pr_err("%s: unknown load/store encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }

    switch (variant) {
    case AARCH64_INSN_VARIANT_32BIT:
        // Seven signed bits cover -64 to 63 units, hence -256 to 252 bytes for 4-byte registers
        // and -512 to 504 for 8-byte ones.
        if ((offset & 0x3) || (offset < -256) || (offset > 252)) {
            pr_err("%s: offset must be multiples of 4 in the range of [-256, 252] %d\n",
                   __func__, offset);
            return AARCH64_BREAK_FAULT;
        }
        shift = 2;
        break;
    case AARCH64_INSN_VARIANT_64BIT:
        if ((offset & 0x7) || (offset < -512) || (offset > 504)) {
            pr_err("%s: offset must be multiples of 8 in the range of [-512, 504] %d\n",
                   __func__, offset);
            return AARCH64_BREAK_FAULT;
        }
        shift = 3;
        insn |= BIT(31);
        break;
    default:
        pr_err("%s: unknown variant encoding %d\n", __func__, variant);
        return AARCH64_BREAK_FAULT;
    }

    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RT, insn, reg1);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RT2, insn, reg2);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RN, insn, base);
    // The shift is exact because the multiple was checked above, and it is done on the signed
    // value. A 64-bit pair with offset -16 gives -2, and the field becomes 0x7e.
    return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_7, insn, (u64)(s64)(offset >> shift));
}

// Makes the load and store halves of an exclusive pair. For a store, state is the register that
// receives the success flag, 0 when the store took place.
u32 aarch64_insn_gen_load_store_ex(enum aarch64_insn_register reg,
                                   enum aarch64_insn_register base,
                                   enum aarch64_insn_register state,
                                   enum aarch64_insn_size_type size,
                                   enum aarch64_insn_ldst_type type)
{
    u32 insn;

    // The base words have size bits 00, the byte form, and the size step below fills them in. Bit
    // 15 is what separates the acquire and release forms from the plain ones.
    switch (type) {
    case AARCH64_INSN_LDST_LOAD_EX: insn = 0x085f7c00; break;     // LDXR
    case AARCH64_INSN_LDST_LOAD_ACQ_EX: insn = 0x085ffc00; break; // LDAXR
    case AARCH64_INSN_LDST_STORE_EX: insn = 0x08007c00; break;    // STXR
    case AARCH64_INSN_LDST_STORE_REL_EX: insn = 0x0800fc00; break; // STLXR
    default:
        pr_err("%s: unknown load/store exclusive encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    insn = aarch64_insn_encode_ldst_size(size, insn);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RT, insn, reg);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RN, insn, base);
    // The single-register forms do not use Rt2, and the architecture wants that field to be all
    // ones, which is the zero register's number.
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RT2, insn, AARCH64_INSN_REG_ZR);
    // Written for loads too, where it replaces the ones already in bits 20:16. A caller generating
    // a load should therefore pass the zero register as state.
    return aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RS, insn, state);
}

static u32 aarch64_insn_encode_ldst_order(enum aarch64_insn_mem_order_type type, u32 insn)
{
    // In the atomic memory operations bit 23 is acquire and bit 22 is release, so acquire is 2,
    // release is 1 and both together are 3. Compare-and-swap uses other bits and has its own
    // helper, aarch64_insn_encode_cas_order.
    u32 order;

    switch (type) {
    case AARCH64_INSN_MEM_ORDER_NONE: order = 0; break;
    case AARCH64_INSN_MEM_ORDER_ACQ: order = 2; break;
    case AARCH64_INSN_MEM_ORDER_REL: order = 1; break;
    case AARCH64_INSN_MEM_ORDER_ACQREL: order = 3; break;
    default:
        pr_err("%s: unknown mem order %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    insn &= ~GENMASK(23, 22);
    insn |= order << 22;
    return insn;
}

// Makes one of the single-instruction atomics: memory at address is combined with value, and the
// old contents go to result. CLR clears the bits that are set in value, so an atomic AND needs the
// complement of its mask.
u32 aarch64_insn_gen_atomic_ld_op(enum aarch64_insn_register result,
                                  enum aarch64_insn_register address,
                                  enum aarch64_insn_register value,
                                  enum aarch64_insn_size_type size,
                                  enum aarch64_insn_mem_atomic_op op,
                                  enum aarch64_insn_mem_order_type order)
{
    u32 insn;

    switch (op) {
    case AARCH64_INSN_MEM_ATOMIC_ADD: insn = aarch64_insn_get_ldadd_value(); break;
    case AARCH64_INSN_MEM_ATOMIC_CLR: insn = aarch64_insn_get_ldclr_value(); break;
    case AARCH64_INSN_MEM_ATOMIC_EOR: insn = aarch64_insn_get_ldeor_value(); break;
    case AARCH64_INSN_MEM_ATOMIC_SET: insn = aarch64_insn_get_ldset_value(); break;
    case AARCH64_INSN_MEM_ATOMIC_SWP: insn = aarch64_insn_get_swp_value(); break;
    default:
        pr_err("%s: unimplemented mem atomic op %d\n", __func__, op);
        return AARCH64_BREAK_FAULT;
    }
    // Only word and doubleword forms are generated. The test comes before the field helpers
    // because the order helper does not look for AARCH64_BREAK_FAULT and would change bits of a
    // fault word left by a failed size step.
    switch (size) {
    case AARCH64_INSN_SIZE_32:
    case AARCH64_INSN_SIZE_64: break;
    default:
        pr_err("%s: unimplemented size encoding %d\n", __func__, size);
        return AARCH64_BREAK_FAULT;
    }
    insn = aarch64_insn_encode_ldst_size(size, insn);
    insn = aarch64_insn_encode_ldst_order(order, insn);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RT, insn, result);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RN, insn, address);
    return aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RS, insn, value);
}

static u32 aarch64_insn_encode_cas_order(enum aarch64_insn_mem_order_type type, u32 insn)
{
    // Here acquire is bit 22 and release is bit 15, unlike the other atomics. The values are
    // complete bit masks, so they are ORed in without a shift.
    u32 order;

    switch (type) {
    case AARCH64_INSN_MEM_ORDER_NONE: order = 0; break;
    case AARCH64_INSN_MEM_ORDER_ACQ: order = BIT(22); break;
    case AARCH64_INSN_MEM_ORDER_REL: order = BIT(15); break;
    case AARCH64_INSN_MEM_ORDER_ACQREL: order = BIT(15) | BIT(22); break;
    default:
        pr_err("%s: unknown mem order %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    insn &= ~(BIT(15) | BIT(22));
    insn |= order;
    return insn;
}

// Makes a compare-and-swap. result is both input and output: it must be loaded with the expected
// value before the instruction runs, and afterwards it holds what was in memory, so the expected
// value has to be kept elsewhere if it is needed to test for success.
u32 aarch64_insn_gen_cas(enum aarch64_insn_register result,
                         enum aarch64_insn_register address,
                         enum aarch64_insn_register value, enum aarch64_insn_size_type size,
                         enum aarch64_insn_mem_order_type order)
{
    u32 insn;

    // As in aarch64_insn_gen_atomic_ld_op, the size is settled first, since the order helper would
    // alter a fault word.
    switch (size) {
    case AARCH64_INSN_SIZE_32:
    case AARCH64_INSN_SIZE_64: break;
    default:
        pr_err("%s: unimplemented size encoding %d\n", __func__, size);
        return AARCH64_BREAK_FAULT;
    }
    insn = aarch64_insn_get_cas_value();
    insn = aarch64_insn_encode_ldst_size(size, insn);
    insn = aarch64_insn_encode_cas_order(order, insn);
    // Rs holds the compare value and receives the old one; Rt the new value
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RT, insn, value);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RN, insn, address);
    return aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RS, insn, result);
}

static u32 aarch64_insn_encode_prfm_imm(enum aarch64_insn_prfm_type type,
                                        enum aarch64_insn_prfm_target target,
                                        enum aarch64_insn_prfm_policy policy, u32 insn)
{
    // Zero is a valid choice in each part (PLD, L1, KEEP), which is why those cases only break and
    // leave the initial value.
    u32 imm_type = 0, imm_target = 0, imm_policy = 0;

    switch (type) {
    case AARCH64_INSN_PRFM_TYPE_PLD: break;
    case AARCH64_INSN_PRFM_TYPE_PLI: imm_type = BIT(0); break;
    case AARCH64_INSN_PRFM_TYPE_PST: imm_type = BIT(1); break;
    default:
        pr_err("%s: unknown prfm type encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    switch (target) {
    case AARCH64_INSN_PRFM_TARGET_L1: break;
    case AARCH64_INSN_PRFM_TARGET_L2: imm_target = BIT(0); break;
    case AARCH64_INSN_PRFM_TARGET_L3: imm_target = BIT(1); break;
    default:
        pr_err("%s: unknown prfm target encoding %d\n", __func__, target);
        return AARCH64_BREAK_FAULT;
    }
    switch (policy) {
    case AARCH64_INSN_PRFM_POLICY_KEEP: break;
    case AARCH64_INSN_PRFM_POLICY_STRM: imm_policy = BIT(0); break;
    default:
        pr_err("%s: unknown prfm policy encoding %d\n", __func__, policy);
        return AARCH64_BREAK_FAULT;
    }
    // the prefetch operation sits in the Rt field: type:target:policy
    insn &= ~0x1fU;
    // Policy is bit 0, target bits 2:1 and type bits 4:3. A store prefetch into L2 with the
    // streaming policy gives 1 | 1 << 1 | 2 << 3 = 0x13.
    insn |= imm_policy | (imm_target << 1) | (imm_type << 3);
    return insn;
}

u32 aarch64_insn_gen_prefetch(enum aarch64_insn_register base,
                              enum aarch64_insn_prfm_type type,
                              enum aarch64_insn_prfm_target target,
                              enum aarch64_insn_prfm_policy policy)
{
    u32 insn = aarch64_insn_get_prfm_value() | BIT(31) | BIT(30); // PRFM (unsigned offset)

    insn = aarch64_insn_encode_prfm_imm(type, target, policy, insn);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RN, insn, base);
    // The offset is fixed at zero, so the prefetch address is just the base register.
    return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_12, insn, 0);
}

// Makes ADD or SUB with an immediate, optionally setting the flags. Negative values are refused
// rather than turned into the opposite operation, because their high bits fail both range tests;
// the caller has to choose ADD or SUB itself.
u32 aarch64_insn_gen_add_sub_imm(enum aarch64_insn_register dst,
                                 enum aarch64_insn_register src, int imm,
                                 enum aarch64_insn_variant variant,
                                 enum aarch64_insn_adsb_type type)
{
    u32 insn;

    switch (type) {
    case AARCH64_INSN_ADSB_ADD: insn = aarch64_insn_get_add_imm_value(); break;
    case AARCH64_INSN_ADSB_SUB: insn = aarch64_insn_get_sub_imm_value(); break;
    case AARCH64_INSN_ADSB_ADD_SETFLAGS: insn = aarch64_insn_get_adds_imm_value(); break;
    case AARCH64_INSN_ADSB_SUB_SETFLAGS: insn = aarch64_insn_get_subs_imm_value(); break;
    default:
        pr_err("%s: unknown add/sub encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    if (!insn_set_sf(&insn, variant, __func__))
        return AARCH64_BREAK_FAULT;

    // a 12-bit value, or a 12-bit value shifted left by 12 (LSL #12 form)
    if (imm & ~(SZ_4K - 1)) {
        // With bits above the low 12, the value is accepted only if the low 12 are zero and
        // nothing lies above bit 23. So 0x5000 is stored as 5 with the shift bit set, while 0x1001
        // needs both halves and is refused.
        if (imm & ~((SZ_4K - 1) << 12)) {
            pr_err("%s: invalid immediate encoding %d\n", __func__, imm);
            return AARCH64_BREAK_FAULT;
        }
        imm >>= 12;
        insn |= BIT(22);
    }
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RD, insn, dst);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RN, insn, src);
    return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_12, insn, imm);
}

// Makes BFM, UBFM or SBFM with raw immr and imms, from which the usual shifts and extracts are
// formed. A 64-bit logical shift right by 8 is UBFM with immr 8 and imms 63; a shift left by 8 is
// immr 56 and imms 55.
u32 aarch64_insn_gen_bitfield(enum aarch64_insn_register dst, enum aarch64_insn_register src,
                              int immr, int imms, enum aarch64_insn_variant variant,
                              enum aarch64_insn_bitfield_type type)
{
    u32 insn;
    u32 mask;

    switch (type) {
    case AARCH64_INSN_BITFIELD_MOVE: insn = aarch64_insn_get_bfm_value(); break;
    case AARCH64_INSN_BITFIELD_MOVE_UNSIGNED: insn = aarch64_insn_get_ubfm_value(); break;
    case AARCH64_INSN_BITFIELD_MOVE_SIGNED: insn = aarch64_insn_get_sbfm_value(); break;
    default:
        pr_err("%s: unknown bitfield encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    switch (variant) {
    case AARCH64_INSN_VARIANT_32BIT: mask = GENMASK(4, 0); break;
    case AARCH64_INSN_VARIANT_64BIT:
        // The 64-bit form needs bit 22 (N) set along with the size bit; an encoding where the two
        // differ is not allocated.
        insn |= BIT(31) | BIT(22);
        mask = GENMASK(5, 0);
        break;
    default:
        pr_err("%s: unknown variant encoding %d\n", __func__, variant);
        return AARCH64_BREAK_FAULT;
    }
    // The limit is 31 or 63 according to the variant. The mask test catches negative numbers too,
    // and it is needed because the encoder below would cut them to six bits without a report.
    if (immr & ~mask) {
        pr_err("%s: invalid immr encoding %d\n", __func__, immr);
        return AARCH64_BREAK_FAULT;
    }
    if (imms & ~mask) {
        pr_err("%s: invalid imms encoding %d\n", __func__, imms);
        return AARCH64_BREAK_FAULT;
    }
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RD, insn, dst);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RN, insn, src);
    insn = aarch64_insn_encode_immediate(AARCH64_INSN_IMM_R, insn, immr);
    return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_S, insn, imms);
}

// Makes MOVZ, MOVK or MOVN, which place 16 bits at a chosen position. A full 64-bit constant takes
// up to four of them, a MOVZ followed by MOVKs with shifts of 16, 32 and 48, since MOVK keeps the
// other bits of dst.
u32 aarch64_insn_gen_movewide(enum aarch64_insn_register dst, int imm, int shift,
                              enum aarch64_insn_variant variant,
                              enum aarch64_insn_movewide_type type)
{
    u32 insn;

    switch (type) {
    case AARCH64_INSN_MOVEWIDE_ZERO: insn = aarch64_insn_get_movz_value(); break;
    case AARCH64_INSN_MOVEWIDE_KEEP: insn = aarch64_insn_get_movk_value(); break;
    case AARCH64_INSN_MOVEWIDE_INVERSE: insn = aarch64_insn_get_movn_value(); break;
    default:
        pr_err("%s: unknown movewide encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    // imm must fit in 16 unsigned bits, so a negative number is refused even for the inverting
    // form.
    if (imm & ~(SZ_64K - 1)) {
        pr_err("%s: invalid immediate encoding %d\n", __func__, imm);
        return AARCH64_BREAK_FAULT;
    }
    switch (variant) {
    case AARCH64_INSN_VARIANT_32BIT:
        if (shift != 0 && shift != 16) {
            pr_err("%s: invalid shift encoding %d\n", __func__, shift);
            return AARCH64_BREAK_FAULT;
        }
        break;
    case AARCH64_INSN_VARIANT_64BIT:
        insn |= BIT(31);
        if (shift != 0 && shift != 16 && shift != 32 && shift != 48) {
            pr_err("%s: invalid shift encoding %d\n", __func__, shift);
            return AARCH64_BREAK_FAULT;
        }
        break;
    default:
        pr_err("%s: unknown variant encoding %d\n", __func__, variant);
        return AARCH64_BREAK_FAULT;
    }
    // The field counts halfwords, so 0, 16, 32 and 48 become 0 to 3 in bits 22:21. The checks
    // above guarantee that no other value gets here.
    insn |= (u32)(shift >> 4) << 21;
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RD, insn, dst);
    return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_16, insn, imm);
}

// Makes dst = src +/- (reg << shift). The base words have the left-shift type, and it is the
// operand reg, not src, that is shifted.
u32 aarch64_insn_gen_add_sub_shifted_reg(enum aarch64_insn_register dst,
                                         enum aarch64_insn_register src,
                                         enum aarch64_insn_register reg, int shift,
                                         enum aarch64_insn_variant variant,
                                         enum aarch64_insn_adsb_type type)
{
    u32 insn;

    switch (type) {
    case AARCH64_INSN_ADSB_ADD: insn = aarch64_insn_get_add_value(); break;
    case AARCH64_INSN_ADSB_SUB: insn = aarch64_insn_get_sub_value(); break;
    case AARCH64_INSN_ADSB_ADD_SETFLAGS: insn = aarch64_insn_get_adds_value(); break;
    case AARCH64_INSN_ADSB_SUB_SETFLAGS: insn = aarch64_insn_get_subs_value(); break;
    default:
        pr_err("%s: unknown add/sub encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    return insn_encode_shifted_reg(insn, dst, src, reg, shift, variant, __func__);
}

// Makes the byte-reversal instructions: within each halfword, within each word, or across the
// whole doubleword.
u32 aarch64_insn_gen_data1(enum aarch64_insn_register dst, enum aarch64_insn_register src,
                           enum aarch64_insn_variant variant,
                           enum aarch64_insn_data1_type type)
{
    u32 insn;

    switch (type) {
    case AARCH64_INSN_DATA1_REVERSE_16: insn = aarch64_insn_get_rev16_value(); break;
    case AARCH64_INSN_DATA1_REVERSE_32: insn = aarch64_insn_get_rev32_value(); break;
    case AARCH64_INSN_DATA1_REVERSE_64:
        // A 64-bit reversal has no 32-bit form, so the combination is refused here; the size step
        // below would accept the variant.
        if (variant != AARCH64_INSN_VARIANT_64BIT) {
            pr_err("%s: invalid variant for reverse64 %d\n", __func__, variant);
            return AARCH64_BREAK_FAULT;
        }
        insn = aarch64_insn_get_rev64_value();
        break;
    default:
        pr_err("%s: unknown data1 encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    if (!insn_set_sf(&insn, variant, __func__))
        return AARCH64_BREAK_FAULT;
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RD, insn, dst);
    return aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RN, insn, src);
}

// Makes the divisions and variable shifts, dst = src op reg. For the shifts the hardware takes the
// amount modulo the register width, and division by zero gives 0 without a trap.
u32 aarch64_insn_gen_data2(enum aarch64_insn_register dst, enum aarch64_insn_register src,
                           enum aarch64_insn_register reg, enum aarch64_insn_variant variant,
                           enum aarch64_insn_data2_type type)
{
    u32 insn;

    switch (type) {
    case AARCH64_INSN_DATA2_UDIV: insn = aarch64_insn_get_udiv_value(); break;
    case AARCH64_INSN_DATA2_SDIV: insn = aarch64_insn_get_sdiv_value(); break;
    case AARCH64_INSN_DATA2_LSLV: insn = aarch64_insn_get_lslv_value(); break;
    case AARCH64_INSN_DATA2_LSRV: insn = aarch64_insn_get_lsrv_value(); break;
    case AARCH64_INSN_DATA2_ASRV: insn = aarch64_insn_get_asrv_value(); break;
    case AARCH64_INSN_DATA2_RORV: insn = aarch64_insn_get_rorv_value(); break;
    default:
        pr_err("%s: unknown data2 encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    if (!insn_set_sf(&insn, variant, __func__))
        return AARCH64_BREAK_FAULT;
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RD, insn, dst);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RN, insn, src);
    return aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RM, insn, reg);
}

// Makes MADD or MSUB. src is the addend and not a factor, which is easy to confuse with the
// operand order of the other generators; passing the zero register there gives a plain multiply.
u32 aarch64_insn_gen_data3(enum aarch64_insn_register dst, enum aarch64_insn_register src,
                           enum aarch64_insn_register reg1, enum aarch64_insn_register reg2,
                           enum aarch64_insn_variant variant,
                           enum aarch64_insn_data3_type type)
{
    u32 insn;

    switch (type) {
    case AARCH64_INSN_DATA3_MADD: insn = aarch64_insn_get_madd_value(); break;
    case AARCH64_INSN_DATA3_MSUB: insn = aarch64_insn_get_msub_value(); break;
    default:
        pr_err("%s: unknown data3 encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    if (!insn_set_sf(&insn, variant, __func__))
        return AARCH64_BREAK_FAULT;
    // dst = src (Ra) +/- reg1 (Rn) * reg2 (Rm)
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RD, insn, dst);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RA, insn, src);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RN, insn, reg1);
    return aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RM, insn, reg2);
}

// Makes dst = src op (reg << shift). BIC, ORN and EON invert the shifted operand, so ORN with the
// zero register as src is a bitwise NOT.
u32 aarch64_insn_gen_logical_shifted_reg(enum aarch64_insn_register dst,
                                         enum aarch64_insn_register src,
                                         enum aarch64_insn_register reg, int shift,
                                         enum aarch64_insn_variant variant,
                                         enum aarch64_insn_logic_type type)
{
    u32 insn;

    switch (type) {
    case AARCH64_INSN_LOGIC_AND: insn = aarch64_insn_get_and_value(); break;
    case AARCH64_INSN_LOGIC_BIC: insn = aarch64_insn_get_bic_value(); break;
    case AARCH64_INSN_LOGIC_ORR: insn = aarch64_insn_get_orr_value(); break;
    case AARCH64_INSN_LOGIC_ORN: insn = aarch64_insn_get_orn_value(); break;
    case AARCH64_INSN_LOGIC_EOR: insn = aarch64_insn_get_eor_value(); break;
    case AARCH64_INSN_LOGIC_EON: insn = aarch64_insn_get_eon_value(); break;
    case AARCH64_INSN_LOGIC_AND_SETFLAGS: insn = aarch64_insn_get_ands_value(); break;
    case AARCH64_INSN_LOGIC_BIC_SETFLAGS: insn = aarch64_insn_get_bics_value(); break;
    default:
        pr_err("%s: unknown logical encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    return insn_encode_shifted_reg(insn, dst, src, reg, shift, variant, __func__);
}

// MOV (register) is ORR with the zero register: dst = ZR | src.
u32 aarch64_insn_gen_move_reg(enum aarch64_insn_register dst, enum aarch64_insn_register src,
                              enum aarch64_insn_variant variant)
{
    // The zero register goes in as src, where number 31 means zero and not the stack pointer. For
    // that reason this form cannot copy to or from the stack pointer.
    return aarch64_insn_gen_logical_shifted_reg(dst, AARCH64_INSN_REG_ZR, src, 0, variant,
                                                AARCH64_INSN_LOGIC_ORR);
}

// Makes ADR, which forms an exact address within 1 MiB, or ADRP, which forms only the address of
// the target's page within 4 GiB. After ADRP the low 12 bits must be added by another instruction.
u32 aarch64_insn_gen_adr(unsigned long pc, unsigned long addr, enum aarch64_insn_register reg,
                         enum aarch64_insn_adr_type type)
{
    u32 insn;
    s64 offset;

    switch (type) {
    case AARCH64_INSN_ADR_TYPE_ADR:
        insn = aarch64_insn_get_adr_value();
        offset = (s64)addr - (s64)pc;
        break;
    case AARCH64_INSN_ADR_TYPE_ADRP:
        insn = aarch64_insn_get_adrp_value();
        // Both addresses are rounded down before subtracting, because ADRP ignores the low bits of
        // the PC. With 4 KiB pages, pc 0x1ffc and addr 0x2004 are 8 bytes apart but on
        // neighbouring pages, so the offset is 1.
        offset = ((s64)(addr & PAGE_MASK) - (s64)(pc & PAGE_MASK)) >> 12;
        break;
    default:
        pr_err("%s: unknown adr encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    // 21 signed bits: bytes for ADR, pages for ADRP
    if (offset < -SZ_1M_L || offset >= SZ_1M_L)
        return AARCH64_BREAK_FAULT;
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RD, insn, reg);
    return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_ADR, insn, (u64)offset);
}

// Logical immediates: an element of size e (2..64 bits) replicated over the
// register, each element a run of ones rotated right (see the A64 DecodeBitMasks
// pseudo-code). Returns the instruction with N, immr and imms filled in.
static u32 aarch64_encode_immediate(u64 imm, enum aarch64_insn_variant variant, u32 insn)
{
    unsigned int immr, imms, n, ones, ror, esz, tmp;
    u64 mask;

    switch (variant) {
    case AARCH64_INSN_VARIANT_32BIT: esz = 32; break;
    case AARCH64_INSN_VARIANT_64BIT:
        insn |= BIT(31);
        esz = 64;
        break;
    default:
        pr_err("%s: unknown variant encoding %d\n", __func__, variant);
        return AARCH64_BREAK_FAULT;
    }

    mask = esz == 64 ? ~0ULL : GENMASK_ULL(esz - 1, 0);
    // all-zeros and all-ones cannot be encoded; nor can bits beyond the width
    if (!imm || imm == mask || (imm & ~mask))
        return AARCH64_BREAK_FAULT;

    // find the smallest element size whose halves repeat
    for (tmp = esz / 2; tmp >= 2; tmp /= 2) {
        // Each pass compares the two halves of the current element and halves it if they match.
        // For 0x00ff00ff00ff00ff the size goes from 64 to 32 to 16 and stops, since 0xff and 0x00
        // differ.
        u64 emask = BIT_ULL(tmp) - 1;

        if ((imm & emask) != ((imm >> tmp) & emask))
            break;
        esz = tmp;
        mask = emask;
    }

    // N is set only for a 64-bit element. Sizes 64 and 32 leave the same upper bits in imms, so
    // this bit is what separates them.
    n = esz == 64;
    imm &= mask;
    ones = __builtin_popcountll(imm);
    // imms holds the run length minus one, below a prefix of ones and a zero that marks the
    // element size. For a 16-bit element with eight ones this is 7 | 0x20 = 0x27; for an 8-bit
    // element with four ones it is 3 | 0x30 = 0x33.
    imms = (ones - 1) | ((0xFU << (__builtin_ctz(esz) + 1)) & 0x3f);
    imms &= 0x3f;

    // Shifts the lowest one down to bit 0. The element cannot be zero here, as that would have
    // made the whole value zero, so the trailing-zero count is defined. Adding 1 to a solid run of
    // ones then carries out of it, leaving no common bit.
    u64 low = imm >> __builtin_ctzll(imm);
    if (((low + 1) & low) == 0) {
        // one contiguous run of ones: the rotation is its lowest bit
        ror = __builtin_ctzll(imm);
    } else {
        // the ones wrap around the element: the zeros must be one run
        u64 zeros = ~imm & mask;
        // The same test applied to the zeros. There is at least one, since an element of only ones
        // would have meant an all-ones value, which was refused above.
        u64 zlow = zeros >> __builtin_ctzll(zeros);

        // More than one run of zeros means several separate runs of ones, such as 0b00101101 in an
        // 8-bit element. No logical immediate can express that, and the caller has to load the
        // constant into a register instead.
        if (((zlow + 1) & zlow) != 0)
            return AARCH64_BREAK_FAULT;
        // The run of ones starts just above the highest zero. For 0b11000011 the zeros are bits
        // 5:2, so ror is 6, and immr becomes 8 - 6 = 2: four ones rotated right by 2 give the
        // element back.
        ror = 63 - __builtin_clzll(zeros) + 1;
    }
    // ror is the left rotation that places the run, while the field holds a right rotation. The
    // remainder matters when ror is 0: it turns the full element size into 0.
    immr = (esz - ror) % esz;

    insn = aarch64_insn_encode_immediate(AARCH64_INSN_IMM_N, insn, n);
    insn = aarch64_insn_encode_immediate(AARCH64_INSN_IMM_R, insn, immr);
    return aarch64_insn_encode_immediate(AARCH64_INSN_IMM_S, insn, imms);
}

// Makes an AND, ORR, EOR or ANDS with an immediate. Many constants have no encoding, and that case
// returns AARCH64_BREAK_FAULT without a report, so a caller can try this form and fall back to
// another sequence. Note that Rn comes before Rd in the parameters.
u32 aarch64_insn_gen_logical_immediate(enum aarch64_insn_logic_type type,
                                       enum aarch64_insn_variant variant,
                                       enum aarch64_insn_register Rn,
                                       enum aarch64_insn_register Rd, u64 imm)
{
    u32 insn;

    switch (type) {
    case AARCH64_INSN_LOGIC_AND: insn = aarch64_insn_get_and_imm_value(); break;
    case AARCH64_INSN_LOGIC_ORR: insn = aarch64_insn_get_orr_imm_value(); break;
    case AARCH64_INSN_LOGIC_EOR: insn = aarch64_insn_get_eor_imm_value(); break;
    case AARCH64_INSN_LOGIC_AND_SETFLAGS: insn = aarch64_insn_get_ands_imm_value(); break;
    default:
        pr_err("%s: unknown logical encoding %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RD, insn, Rd);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RN, insn, Rn);
    return aarch64_encode_immediate(imm, variant, insn);
}

// Takes a register-wide slice, starting at bit lsb, of the pair with Rn as the upper half and Rm
// as the lower. With the same register in both places this is a rotate right by lsb. An lsb
// outside the register width fails without a report.
u32 aarch64_insn_gen_extr(enum aarch64_insn_variant variant, enum aarch64_insn_register Rm,
                          enum aarch64_insn_register Rn, enum aarch64_insn_register Rd, u8 lsb)
{
    u32 insn = aarch64_insn_get_extr_value();

    switch (variant) {
    case AARCH64_INSN_VARIANT_32BIT:
        if (lsb > 31)
            return AARCH64_BREAK_FAULT;
        break;
    case AARCH64_INSN_VARIANT_64BIT:
        if (lsb > 63)
            return AARCH64_BREAK_FAULT;
        insn |= BIT(31);
        // As with the bitfield instructions, N has to match the size bit, so the 64-bit form sets
        // both.
        insn = aarch64_insn_encode_immediate(AARCH64_INSN_IMM_N, insn, 1);
        break;
    default:
        pr_err("%s: unknown variant encoding %d\n", __func__, variant);
        return AARCH64_BREAK_FAULT;
    }
    insn = aarch64_insn_encode_immediate(AARCH64_INSN_IMM_S, insn, lsb);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RD, insn, Rd);
    insn = aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RN, insn, Rn);
    return aarch64_insn_encode_register(AARCH64_INSN_REGTYPE_RM, insn, Rm);
}

// CRm value of a barrier option; AARCH64_BREAK_FAULT for an unknown type.
static u32 __get_barrier_crm_val(enum aarch64_insn_mb_type type)
{
    // The upper two bits of the option choose the domain (full system, inner shareable,
    // non-shareable) and the lower two the accesses: 3 for all, 2 for stores, 1 for loads. So
    // ISHLD is 0x9, from 2 and 1.
    switch (type) {
    case AARCH64_INSN_MB_SY: return 0xf;
    case AARCH64_INSN_MB_ST: return 0xe;
    case AARCH64_INSN_MB_LD: return 0xd;
    case AARCH64_INSN_MB_ISH: return 0xb;
    case AARCH64_INSN_MB_ISHST: return 0xa;
    case AARCH64_INSN_MB_ISHLD: return 0x9;
    case AARCH64_INSN_MB_NSH: return 0x7;
    case AARCH64_INSN_MB_NSHST: return 0x6;
    case AARCH64_INSN_MB_NSHLD: return 0x5;
    default:
        pr_err("%s: unknown barrier type %d\n", __func__, type);
        return AARCH64_BREAK_FAULT;
    }
}

// Makes a DMB, which orders memory accesses around it but does not wait for them to finish;
// aarch64_insn_gen_dsb gives the stronger barrier.
u32 aarch64_insn_gen_dmb(enum aarch64_insn_mb_type type)
{
    u32 opt = __get_barrier_crm_val(type);

    // The option must be tested before it is shifted into place, since a shifted fault word would
    // no longer compare equal to AARCH64_BREAK_FAULT.
    if (opt == AARCH64_BREAK_FAULT)
        return AARCH64_BREAK_FAULT;
    return aarch64_insn_get_dmb_value() | (opt << 8);
}

// Makes a DSB, which holds back later instructions until the earlier accesses chosen by type have
// completed. It takes the same options, placed in the same CRm bits 11:8, as aarch64_insn_gen_dmb.
u32 aarch64_insn_gen_dsb(enum aarch64_insn_mb_type type)
{
    u32 opt = __get_barrier_crm_val(type);

    if (opt == AARCH64_BREAK_FAULT)
        return AARCH64_BREAK_FAULT;
    return aarch64_insn_get_dsb_base_value() | (opt << 8);
}
