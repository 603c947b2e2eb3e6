/*
 * Names the registers through which a CPU acknowledges and completes GICv2 interrupts.
 */
#pragma once
// GICv2 CPU-interface registers (the distributor's are in arm-gic-common.h).
#include <ovrel/irqchip/arm-gic-common.h>

enum : u32 {
    GIC_CPU_CTRL = 0x00,
    GIC_CPU_PRIMASK = 0x04,
    GIC_CPU_BINPOINT = 0x08,
    GIC_CPU_INTACK = 0x0c,
    GIC_CPU_EOI = 0x10,
    GIC_CPU_ACTIVEPRIO = 0xd0,
    GIC_CPU_IDENT = 0xfc,
    GIC_CPU_DEACTIVATE = 0x1000,
    GICC_ENABLE = 0x1,
    GICC_DIS_BYPASS_MASK = 0x1e0,
    GIC_CPU_CTRL_EOImodeNS = 1u << 9,
    // Strips the source CPU from an acknowledged SGI: 0x402 gives interrupt 2.
    GICC_IAR_INT_ID_MASK = 0x3ff,
    GICC_INT_SPURIOUS = 1023,
    GICD_ENABLE = 0x1,
};
