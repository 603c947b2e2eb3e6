/*
 * Names the parts of an exception syndrome so that handlers can first pick the exception class and
 * then read the bits below it. The class decides what those lower bits mean, and several masks
 * here share the same positions, so the class has to be checked before a class-specific mask is
 * applied. Debug exceptions get a second, smaller index taken from the class bits.
 */
#pragma once
// The exception syndrome (ESR_ELx): the class in bits 31:26, the
// instruction-length bit 25 and the class-specific syndrome below it.
#include <ovrel/types.h>

#define ESR_ELx_EC_SHIFT 26
#define ESR_ELx_EC_MASK (0x3fUL << ESR_ELx_EC_SHIFT)
// Masking before the shift keeps bits above 31 of a 64-bit syndrome out of the class. For example,
// 0x96000045 gives 0x25, a data abort from the current level.
#define ESR_ELx_EC(esr) (((esr) & ESR_ELx_EC_MASK) >> ESR_ELx_EC_SHIFT)
#define ESR_ELx_IL (1UL << 25)
#define ESR_ELx_ISS_MASK ((1UL << 25) - 1)
#define ESR_ELx_IDS (1UL << 24)
// Bit 24 is also ESR_ELx_IDS and ESR_ELx_ISV; which of the three applies depends on the class.
#define ESR_ELx_CV (1UL << 24)
#define ESR_ELx_COND_SHIFT 20
#define ESR_ELx_COND_MASK (0xfUL << ESR_ELx_COND_SHIFT)

#define ESR_ELx_EC_UNKNOWN 0x00
#define ESR_ELx_EC_WFx 0x01
#define ESR_ELx_EC_CP15_32 0x03
#define ESR_ELx_EC_CP15_64 0x04
#define ESR_ELx_EC_CP14_MR 0x05
#define ESR_ELx_EC_CP14_LS 0x06
#define ESR_ELx_EC_FP_ASIMD 0x07
#define ESR_ELx_EC_CP10_ID 0x08
#define ESR_ELx_EC_PAC 0x09
#define ESR_ELx_EC_CP14_64 0x0c
#define ESR_ELx_EC_BTI 0x0d
#define ESR_ELx_EC_ILL 0x0e
#define ESR_ELx_EC_SVC32 0x11
#define ESR_ELx_EC_HVC32 0x12
#define ESR_ELx_EC_SMC32 0x13
#define ESR_ELx_EC_SVC64 0x15
#define ESR_ELx_EC_HVC64 0x16
#define ESR_ELx_EC_SMC64 0x17
#define ESR_ELx_EC_SYS64 0x18
#define ESR_ELx_EC_SVE 0x19
#define ESR_ELx_EC_ERET 0x1a
#define ESR_ELx_EC_FPAC 0x1c
#define ESR_ELx_EC_SME 0x1d
#define ESR_ELx_EC_IMP_DEF 0x1f
// In the LOW and CUR pairs bit 0 of the class tells them apart: clear for a lower exception level,
// set for the current one.
#define ESR_ELx_EC_IABT_LOW 0x20
#define ESR_ELx_EC_IABT_CUR 0x21
#define ESR_ELx_EC_PC_ALIGN 0x22
#define ESR_ELx_EC_DABT_LOW 0x24
#define ESR_ELx_EC_DABT_CUR 0x25
#define ESR_ELx_EC_SP_ALIGN 0x26
#define ESR_ELx_EC_FP_EXC32 0x28
#define ESR_ELx_EC_FP_EXC64 0x2c
#define ESR_ELx_EC_SERROR 0x2f
#define ESR_ELx_EC_BREAKPT_LOW 0x30
#define ESR_ELx_EC_BREAKPT_CUR 0x31
#define ESR_ELx_EC_SOFTSTP_LOW 0x32
#define ESR_ELx_EC_SOFTSTP_CUR 0x33
#define ESR_ELx_EC_WATCHPT_LOW 0x34
#define ESR_ELx_EC_WATCHPT_CUR 0x35
#define ESR_ELx_EC_BKPT32 0x38
#define ESR_ELx_EC_VECTOR32 0x3a
#define ESR_ELx_EC_BRK64 0x3c
// This is the last class value, not a count, so a table indexed by class needs ESR_ELx_EC_MAX + 1
// entries.
#define ESR_ELx_EC_MAX 0x3f

// Data and instruction aborts.
#define ESR_ELx_ISV (1UL << 24)
// The access size, sign extension, register number and the SF and AR bits mean something only when
// ESR_ELx_ISV is set.
#define ESR_ELx_SAS_SHIFT 22
#define ESR_ELx_SSE (1UL << 21)
#define ESR_ELx_SRT_SHIFT 16
#define ESR_ELx_SF (1UL << 15)
#define ESR_ELx_AR (1UL << 14)
#define ESR_ELx_SET_SHIFT 11
#define ESR_ELx_FnV (1UL << 10)
#define ESR_ELx_EA (1UL << 9)
#define ESR_ELx_CM (1UL << 8)
#define ESR_ELx_S1PTW (1UL << 7)
// Cache maintenance faults also report as writes, so test ESR_ELx_CM before taking this bit for a
// real store.
#define ESR_ELx_WNR (1UL << 6)
#define ESR_ELx_FSC 0x3fUL
// Drops the two low status bits, which hold the table level: status 0x05 becomes 0x04,
// ESR_ELx_FSC_FAULT.
#define ESR_ELx_FSC_TYPE 0x3cUL
#define ESR_ELx_FSC_FAULT 0x04UL
#define ESR_ELx_FSC_PERM 0x0cUL

// SError: the asynchronous error type and the fault status "asynchronous
// SError interrupt".
#define ESR_ELx_AET_SHIFT 10
// Overlaps ESR_ELx_SET and ESR_ELx_FnV, so it is meaningful only for an SError whose status is
// ESR_ELx_FSC_SERROR and whose ESR_ELx_IDS is clear.
#define ESR_ELx_AET (7UL << ESR_ELx_AET_SHIFT)
#define ESR_ELx_AET_UC (0UL << ESR_ELx_AET_SHIFT)
#define ESR_ELx_AET_UEU (1UL << ESR_ELx_AET_SHIFT)
#define ESR_ELx_AET_UEO (2UL << ESR_ELx_AET_SHIFT)
#define ESR_ELx_AET_UER (3UL << ESR_ELx_AET_SHIFT)
#define ESR_ELx_AET_CE (6UL << ESR_ELx_AET_SHIFT)
#define ESR_ELx_FSC_SERROR 0x11UL

// BRK: the 16-bit immediate.
#define ESR_ELx_BRK64_ISS_COMMENT_MASK 0xffffUL
// Trapped system instructions and registers (EC 0x18).
#define ESR_ELx_SYS64_ISS_RT_SHIFT 5
#define ESR_ELx_SYS64_ISS_RT_MASK (0x1fUL << ESR_ELx_SYS64_ISS_RT_SHIFT)
#define ESR_ELx_SYS64_ISS_CRM_SHIFT 1
#define ESR_ELx_SYS64_ISS_CRM_MASK (0xfUL << ESR_ELx_SYS64_ISS_CRM_SHIFT)
#define ESR_ELx_SYS64_ISS_CRN_SHIFT 10
#define ESR_ELx_SYS64_ISS_OP1_SHIFT 14
#define ESR_ELx_SYS64_ISS_OP2_SHIFT 17
#define ESR_ELx_SYS64_ISS_OP0_SHIFT 20

// Debug events (bits 29:27 of the syndrome pick the debug handler).
#define DBG_ESR_EVT(x) (((x) >> 27) & 0x7)
// The event leaves out the lowest class bit, so LOW and CUR share a number: classes 0x32 and 0x33
// both give 1, and 0x3c gives 6. Other classes alias these values (0x20 gives 0), so the class
// must already be known to be a debug one.
#define DBG_ESR_EVT_HWBP 0x0
#define DBG_ESR_EVT_HWSS 0x1
#define DBG_ESR_EVT_HWWP 0x2
#define DBG_ESR_EVT_BRK 0x6

static inline bool esr_is_data_abort(unsigned long esr)
{
    unsigned long ec = ESR_ELx_EC(esr);
    return ec == ESR_ELx_EC_DABT_LOW || ec == ESR_ELx_EC_DABT_CUR;
}

// The name of an exception class for reports ("UNRECOGNIZED EC" for the
// unused ones).
const char *esr_get_class_string(unsigned long esr);
