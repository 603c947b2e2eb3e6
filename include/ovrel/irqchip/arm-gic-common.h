#pragma once
// Register layout and helpers shared by the GICv2 and GICv3 drivers.
#include <ovrel/types.h>
#include <ovrel/compiler.h>

struct device_node;

// Distributor registers (GICv3 redistributor SGI frames use the same offsets).
enum : u32 {
    GIC_DIST_CTRL = 0x000,
    GIC_DIST_CTR = 0x004, // GICD_TYPER
    GIC_DIST_IIDR = 0x008,
    GIC_DIST_IGROUP = 0x080,
    GIC_DIST_ENABLE_SET = 0x100,
    GIC_DIST_ENABLE_CLEAR = 0x180,
    GIC_DIST_PENDING_SET = 0x200,
    GIC_DIST_PENDING_CLEAR = 0x280,
    GIC_DIST_ACTIVE_SET = 0x300,
    GIC_DIST_ACTIVE_CLEAR = 0x380,
    GIC_DIST_PRI = 0x400,
    GIC_DIST_TARGET = 0x800,
    GIC_DIST_CONFIG = 0xc00,
    GIC_DIST_SOFTINT = 0xf00,
};

// Every interrupt is programmed at this priority; the CPUs mask at 0xf0.
#define GICD_INT_DEF_PRI 0xa0
#define GICD_INT_DEF_PRI_X4 0xa0a0a0a0u
#define GICC_INT_PRI_THRESHOLD 0xf0
#define GICD_INT_EN_CLR_X32 0xffffffffu
#define GICD_INT_ACTLR_X32 0xffffffffu

// One entry of a quirk table (tables end with an empty description).
struct gic_quirk {
    const char *desc;
    const char *compatible;
    const char *property;
    bool (*init)(void *data);
    u32 iidr;
    u32 mask;
};

int gic_configure_irq(unsigned int irq, unsigned int type, void __iomem *base, void (*sync_access)(void));
void gic_dist_config(void __iomem *base, int gic_irqs, void (*sync_access)(void));
void gic_cpu_config(void __iomem *base, int nr, void (*sync_access)(void));
void gic_enable_quirks(u32 iidr, const gic_quirk *quirks, void *data);
void gic_enable_of_quirks(const device_node *np, const gic_quirk *quirks, void *data);

// GICv3 SGI sends: the ICC_SGI1R_EL1 values that reach the CPUs with the
// given affinities (in CPU order), one value per cluster run. Answers how
// many values were written to out (at most n).
unsigned int gic_v3_compose_sgi1r(const u64 *mpidrs, unsigned int n, unsigned int irq, u64 *out);
