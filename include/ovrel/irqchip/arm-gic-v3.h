/*
 * Names the register offsets and bits used to program a GICv3: the distributor shared by the
 * system, the redistributor of a CPU, and a few CPU-interface fields. Offsets are relative to
 * their own frame, so GICD_ and GICR_ names can have equal values and must be paired with the
 * right base.
 */
#pragma once
// GICv3 distributor and redistributor registers.
#include <ovrel/irqchip/arm-gic-common.h>

enum : u32 {
    GICD_CTLR = 0x0000,
    GICD_TYPER = 0x0004,
    GICD_IIDR = 0x0008,
    GICD_TYPER2 = 0x000c,
    GICD_IGROUPR = 0x0080,
    // One bit per interrupt, 32 to a word: interrupt 40 is bit 8 of the word at 0x104.
    GICD_ISENABLER = 0x0100,
    GICD_ICENABLER = 0x0180,
    GICD_ISPENDR = 0x0200,
    GICD_ICPENDR = 0x0280,
    GICD_ISACTIVER = 0x0300,
    GICD_ICACTIVER = 0x0380,
    GICD_IPRIORITYR = 0x0400,
    GICD_ICFGR = 0x0c00,
    GICD_IGROUPRnE = 0x1000,
    GICD_ISENABLERnE = 0x1200,
    GICD_ICENABLERnE = 0x1400,
    GICD_ISPENDRnE = 0x1600,
    GICD_ICPENDRnE = 0x1800,
    GICD_ISACTIVERnE = 0x1a00,
    GICD_ICACTIVERnE = 0x1c00,
    GICD_IPRIORITYRnE = 0x2000,
    GICD_ICFGRnE = 0x3000,
    // One 64-bit register per interrupt, so interrupt 32 is routed at 0x6000 + 32 * 8 = 0x6100.
    GICD_IROUTER = 0x6000,
    GICD_IROUTERnE = 0x8000,
    GICD_PIDR2 = 0xffe8,

    GICD_CTLR_RWP = 1u << 31,
    GICD_CTLR_nASSGIreq = 1u << 8,
    GICD_CTLR_DS = 1u << 6,
    GICD_CTLR_ARE_NS = 1u << 4,
    GICD_CTLR_ENABLE_G1A = 1u << 1,
    GICD_CTLR_ENABLE_G1 = 1u << 0,
    GICD_TYPER_ESPI = 1u << 8,
    GICD_TYPER_MBIS = 1u << 16,
    GICD_TYPER_LPIS = 1u << 17,
    GICD_TYPER_RSS = 1u << 26,
    GICD_TYPER2_nASSGIcap = 1u << 8,

    GICR_CTLR = 0x0000,
    GICR_TYPER = 0x0008,
    GICR_WAKER = 0x0014,
    GICR_PIDR2 = 0xffe8,
    GICR_CTLR_RWP = 1u << 3,
    GICR_CTLR_IR = 1u << 2,
    // To wake a redistributor, clear this bit and then poll until ChildrenAsleep reads 0.
    GICR_WAKER_ProcessorSleep = 1u << 1,
    GICR_WAKER_ChildrenAsleep = 1u << 2,
    GICR_VPROPBASER = 0x20070, // in the VLPI frame, 128 KiB in
    GICR_VPENDBASER = 0x20078,

    GIC_PIDR2_ARCH_MASK = 0xf0,
    GIC_PIDR2_ARCH_GICv3 = 0x30,
    GIC_PIDR2_ARCH_GICv4 = 0x40,
};

#define GICR_TYPER_VLPIS (1ULL << 1)
#define GICR_TYPER_DirectLPIS (1ULL << 3)
#define GICR_TYPER_LAST (1ULL << 4)
#define GICR_TYPER_RVPEID (1ULL << 7)
#define GICR_TYPER_DIRTY (1ULL << 2)
#define GICR_VPENDBASER_Valid (1ULL << 63)
#define GICR_VPENDBASER_PendingLast (1ULL << 61)
#define GICR_VPROPBASER_Valid (1ULL << 63)
// The SGI frame starts 64 KiB in and reuses the distributor offsets, so its enable-set register is
// at 0x10100.
#define GICR_SGI_BASE 0x10000

// ICC_CTLR_EL1 fields
#define ICC_CTLR_EL1_EOImode_drop (1u << 1)
// The field holds the number of priority bits minus one: 4 means 5 bits.
#define ICC_CTLR_EL1_PRI_BITS_SHIFT 8
#define ICC_CTLR_EL1_RSS (1u << 18)
#define ICC_CTLR_EL1_ExtRange (1u << 19)
#define ICC_SRE_EL1_SRE 1u
