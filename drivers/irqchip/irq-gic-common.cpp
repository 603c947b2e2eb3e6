// Trigger programming, default distributor and CPU configuration and quirk
// matching shared by the GIC drivers.
#define pr_fmt(fmt) "GIC: " fmt
#include <ovrel/irqchip/arm-gic-common.h>
#include <ovrel/io.h>
#include <ovrel/spinlock.h>
#include <ovrel/irqflags.h>
#include <ovrel/irq.h>
#include <ovrel/errno.h>
#include <ovrel/printk.h>
#include <ovrel/of.h>

// Programs GIC registers that pack many interrupts into one 32-bit word: two trigger bits, eight
// priority bits, or one enable or active bit each. The register offsets and loop steps below
// follow from that packing. The drivers pass in the register base and an optional sync_access
// callback, which runs after the relaxed writes so they can wait for them to take effect. The
// quirk walkers and the SGI value builder touch no registers themselves.
static spinlock irq_controller_lock;

// Sets the upper of the interrupt's two trigger bits for edge and clears it for level. Interrupt
// 37 uses mask 0x800 in the word at offset 8. The base must already point at the configuration
// registers, as no block offset is added. A type with neither kind of bit changes nothing and
// returns 0.
int gic_configure_irq(unsigned int irq, unsigned int type, void __iomem *base, void (*sync_access)(void))
{
    u32 confmask = 0x2u << ((irq % 16) * 2);
    u32 confoff = (irq / 16) * 4;
    int ret = 0;
    unsigned long flags;
    // Sixteen interrupts share the word, so the read, change and write must not interleave with
    // another caller's.
    spin_lock_irqsave(&irq_controller_lock, flags);
    u32 val = readl_relaxed((char __iomem *)base + confoff), oldval = val;
    if (type & IRQ_TYPE_LEVEL_MASK)
        val &= ~confmask;
    else if (type & IRQ_TYPE_EDGE_BOTH)
        val |= confmask;
    if (val != oldval) {
        writel_relaxed(val, (char __iomem *)base + confoff);
        // a bit that does not stick is fixed by the hardware or secure
        if (readl_relaxed((char __iomem *)base + confoff) != val)
            ret = -EINVAL;
    }
    spin_unlock_irqrestore(&irq_controller_lock, flags);
    if (sync_access)
        sync_access();
    return ret;
}

// Starts at 32 because interrupts 0-31 are private to each CPU and belong to gic_cpu_config. The
// end state is level-triggered, default priority, inactive and disabled.
void gic_dist_config(void __iomem *base, int gic_irqs, void (*sync_access)(void))
{
    char __iomem *b = (char __iomem *)base;
    for (int i = 32; i < gic_irqs; i += 16)
        writel_relaxed(0, b + GIC_DIST_CONFIG + i / 4);
    for (int i = 32; i < gic_irqs; i += 4)
        writel_relaxed(GICD_INT_DEF_PRI_X4, b + GIC_DIST_PRI + i);
    for (int i = 32; i < gic_irqs; i += 32) {
        writel_relaxed(GICD_INT_ACTLR_X32, b + GIC_DIST_ACTIVE_CLEAR + i / 8);
        writel_relaxed(GICD_INT_EN_CLR_X32, b + GIC_DIST_ENABLE_CLEAR + i / 8);
    }
    if (sync_access)
        sync_access();
}

void gic_cpu_config(void __iomem *base, int nr, void (*sync_access)(void))
{
    char __iomem *b = (char __iomem *)base;
    for (int i = 0; i < nr; i += 32) {
        writel_relaxed(GICD_INT_ACTLR_X32, b + GIC_DIST_ACTIVE_CLEAR + i / 8);
        writel_relaxed(GICD_INT_EN_CLR_X32, b + GIC_DIST_ENABLE_CLEAR + i / 8);
    }
    for (int i = 0; i < nr; i += 4)
        writel_relaxed(GICD_INT_DEF_PRI_X4, b + GIC_DIST_PRI + i);
    if (sync_access)
        sync_access();
}

// An entry that names both a compatible and a property needs both to match. The table ends at the
// first null desc, and the walk goes on after a match, so several entries can apply. The init
// result decides only whether a line is logged.
void gic_enable_of_quirks(const device_node *np, const gic_quirk *quirks, void *data)
{
    for (; quirks->desc; quirks++) {
        if (!quirks->compatible && !quirks->property)
            continue;
        if (quirks->compatible && !of_device_is_compatible(np, quirks->compatible))
            continue;
        if (quirks->property && !of_property_read_bool(np, quirks->property))
            continue;
        if (quirks->init(data))
            pr_info("enabling workaround for %s\n", quirks->desc);
    }
}

// Skips entries meant for device tree matching, which would otherwise be compared on their ID
// fields alone.
void gic_enable_quirks(u32 iidr, const gic_quirk *quirks, void *data)
{
    for (; quirks->desc; quirks++) {
        if (quirks->compatible || quirks->property)
            continue;
        if (quirks->iidr != (quirks->mask & iidr))
            continue;
        if (quirks->init(data))
            pr_info("enabling workaround for %s\n", quirks->desc);
    }
}

// Packs target CPUs into SGI register values, one per run of neighbours that differ only in the
// low four affinity bits. With irq 2, the IDs 0x100, 0x101 and 0x113 give 0x2010003 and
// 0x100002010008, so 2 is returned. Unsorted input still works but can take more values, so out
// needs room for n. The irq is not masked and must be below 16.
unsigned int gic_v3_compose_sgi1r(const u64 *mpidrs, unsigned int n, unsigned int irq, u64 *out)
{
    unsigned int count = 0;
    for (unsigned int i = 0; i < n;) {
        u64 cluster = mpidrs[i] & ~0xfULL;
        u16 tlist = 0;
        // this CPU and the following ones of the same cluster share one write
        while (i < n && (mpidrs[i] & ~0xfULL) == cluster) {
            tlist |= 1u << (mpidrs[i] & 0xf);
            i++;
        }
        u64 aff3 = (cluster >> 32) & 0xff, aff2 = (cluster >> 16) & 0xff, aff1 = (cluster >> 8) & 0xff;
        u64 rs = (cluster >> 4) & 0xf;
        out[count++] = aff3 << 48 | rs << 44 | aff2 << 32 | (u64)irq << 24 | aff1 << 16 | tlist;
    }
    return count;
}
