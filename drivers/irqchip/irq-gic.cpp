// GICv2: memory-mapped distributor and CPU interface. Instance 0 is the
// root controller; its root handler drains the CPU interface in one
// exception.
#define pr_fmt(fmt) "GIC: " fmt
#include <ovrel/irqchip/arm-gic.h>
#include <ovrel/irqdomain.h>
#include <ovrel/irqdesc.h>
#include <ovrel/interrupt.h>
#include <ovrel/of.h>
#include <ovrel/of_address.h>
#include <ovrel/io.h>
#include <ovrel/slab.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/cpu_pm.h>
#include <ovrel/notifier.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/kstrtox.h>
#include <ovrel/init.h>
#include <asm/barrier.h>
#include <asm/sysreg.h>
#include <asm/cpufeature.h>

// Drives a GICv2 root interrupt controller from device-tree probe through interrupt delivery to
// suspend and resume. gic_v2_of_init maps both register windows, settles whether EOI and
// deactivation are split, then lets __gic_init_bases create the domain and set up the distributor
// and the boot CPU. At run time gic_handle_irq acknowledges interrupts and passes them to the
// domain, whose chip callbacks write back to the registers. supports_deactivate must be settled
// before interrupts are mapped, because the chip choice, the control mode and the handler's early
// EOI depend on it and have to agree. gic_cpu_map turns CPU numbers into target bits.
struct pt_regs;
int set_handle_irq(void (*handle_irq)(pt_regs *));
void set_smp_ipi_range(int ipi_base, int n);

struct gic_chip_data {
    void __iomem *raw_dist_base;
    void __iomem *raw_cpu_base;
    u32 percpu_offset;
    // Distributor state kept across a cluster power-down, sized for 1020 interrupts: one bit each
    // for enable and active takes 32 words, two bits for configuration take 64, and one target
    // byte takes 255.
    u32 saved_spi_enable[32], saved_spi_active[32], saved_spi_conf[64], saved_spi_target[255];
    irq_domain *domain;
    unsigned int gic_irqs;
};

static gic_chip_data gic_data[1];
static bool gic_inited;
static bool supports_deactivate = true;
static bool gicv2_force_probe;
// Target bits by logical CPU. An entry starts at 0xff and loses the bits that other CPUs claim in
// gic_cpu_init, so a CPU that has not yet claimed its own is addressed through the interfaces
// still unclaimed.
static u8 gic_cpu_map[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// The whole acknowledge value of the SGI in progress on this CPU. It also holds the sending CPU,
// which hwirq lacks and the end-of-interrupt write needs.
DEFINE_PER_CPU(u32, sgi_intid);
// Serialises the updates of gic_cpu_map, since several CPUs may edit each other's entries while
// starting.
static spinlock cpu_map_lock;

static int __init gicv2_force_probe_cfg(char *buf) { return kstrtobool(buf, &gicv2_force_probe); }
early_param("irqchip.gicv2_force_probe", gicv2_force_probe_cfg);

static inline char __iomem *gic_dist_base(irq_data *d)
{
    return (char __iomem *)((gic_chip_data *)d->chip_data)->raw_dist_base;
}
static inline char __iomem *gic_cpu_base(irq_data *d)
{
    return (char __iomem *)((gic_chip_data *)d->chip_data)->raw_cpu_base;
}

// Writes one bit in a bank that has one bit per interrupt. The set and clear registers ignore zero
// bits, so no read-modify-write and no lock is needed. Interrupt 45 is bit 13 of the word at
// offset + 4.
static void gic_poke_irq(irq_data *d, u32 offset)
{
    writel_relaxed(1u << (d->hwirq % 32), gic_dist_base(d) + offset + (d->hwirq / 32) * 4);
}
static int gic_peek_irq(irq_data *d, u32 offset)
{
    return !!(readl_relaxed(gic_dist_base(d) + offset + (d->hwirq / 32) * 4) & (1u << (d->hwirq % 32)));
}

// Interrupts forwarded to a vCPU are marked in the state word's IPI slot.
static bool gic_irq_is_forwarded(irq_data *d) { return d->common->ipi_offset & 0x80000000u; }

static void gic_mask_irq(irq_data *d) { gic_poke_irq(d, GIC_DIST_ENABLE_CLEAR); }
static void gic_eoimode1_mask_irq(irq_data *d)
{
    gic_mask_irq(d);
    // gic_eoimode1_eoi_irq leaves a forwarded interrupt active. If it is masked in that state
    // there may be nobody left to deactivate it, so it is done here to keep it from getting stuck.
    if (gic_irq_is_forwarded(d))
        gic_poke_irq(d, GIC_DIST_ACTIVE_CLEAR);
}
static void gic_unmask_irq(irq_data *d) { gic_poke_irq(d, GIC_DIST_ENABLE_SET); }

static u32 gic_eoi_value(irq_data *d) { return d->hwirq < 16 ? this_cpu_read(sgi_intid) : (u32)d->hwirq; }

// Used without split mode, where this single write both drops the running priority and deactivates
// the interrupt.
static void gic_eoi_irq(irq_data *d) { writel_relaxed(gic_eoi_value(d), gic_cpu_base(d) + GIC_CPU_EOI); }

static void gic_eoimode1_eoi_irq(irq_data *d)
{
    // The priority was already dropped in gic_handle_irq, so only deactivation is left. A
    // forwarded interrupt stays active until the guest ends it, which stops it from firing again
    // on the host in the meantime.
    if (gic_irq_is_forwarded(d))
        return;
    writel_relaxed(gic_eoi_value(d), gic_cpu_base(d) + GIC_CPU_DEACTIVATE);
}

static int gic_set_type(irq_data *d, unsigned int type)
{
    unsigned long gicirq = d->hwirq;
    // SGIs are edge-triggered by definition, so there is nothing to program, and another type is
    // refused.
    if (gicirq < 16)
        return type != IRQ_TYPE_EDGE_RISING ? -EINVAL : 0;
    // SPIs support just these two triggers. PPIs pass this check with other types, and
    // gic_configure_irq has the say.
    if (gicirq >= 32 && type != IRQ_TYPE_LEVEL_HIGH && type != IRQ_TYPE_EDGE_RISING)
        return -EINVAL;
    int ret = gic_configure_irq(gicirq, type, gic_dist_base(d) + GIC_DIST_CONFIG, nullptr);
    // The trigger of a PPI may be fixed or out of the kernel's reach, so a failure is logged and
    // reported as success. For an SPI the error goes back to the caller. Interrupt 27 is logged as
    // PPI11.
    if (ret && gicirq < 32) {
        pr_warn("PPI%ld is secure or misconfigured\n", gicirq - 16);
        ret = 0;
    }
    return ret;
}

static int gic_set_affinity(irq_data *d, const cpumask *mask_val, bool force)
{
    if ((gic_chip_data *)d->chip_data != &gic_data[0])
        return -EINVAL;
    unsigned int cpu;
    // With force the mask is taken as it stands, so a CPU that is not online yet can be chosen.
    // Otherwise the first online CPU in the mask wins.
    if (force) {
        cpu = cpumask_first(mask_val);
    } else {
        cpumask tmp;
        cpumask_and(&tmp, mask_val, cpu_online_mask);
        cpu = cpumask_first(&tmp);
    }
    // An empty mask also ends here, because cpumask_first then returns a number beyond the last
    // CPU. Eight is the limit because an interrupt's target field is one byte with one bit per CPU
    // interface.
    if (cpu >= 8 || cpu >= nr_cpumask_bits || cpu >= num_possible_cpus())
        return -EINVAL;
    // The target registers allow byte access, so the neighbouring interrupts in the same word keep
    // their routing without a lock.
    writeb_relaxed(gic_cpu_map[cpu], gic_dist_base(d) + GIC_DIST_TARGET + d->hwirq);
    cpumask one;
    cpumask_clear(&one);
    cpumask_set_cpu(cpu, &one);
    irq_data_update_effective_affinity(d, &one);
    return IRQ_SET_MASK_OK_DONE;
}

static int gic_retrigger(irq_data *d)
{
    gic_poke_irq(d, GIC_DIST_PENDING_SET);
    // Nonzero tells the core that the hardware will deliver the interrupt again, so it need not
    // resend it in software.
    return 1;
}

static int gic_irq_get_irqchip_state(irq_data *d, irqchip_irq_state which, bool *val)
{
    switch (which) {
    case IRQCHIP_STATE_PENDING: *val = gic_peek_irq(d, GIC_DIST_PENDING_SET); break;
    case IRQCHIP_STATE_ACTIVE: *val = gic_peek_irq(d, GIC_DIST_ACTIVE_SET); break;
    // Reading the set-enable register returns the current enable state, hence the inversion.
    case IRQCHIP_STATE_MASKED: *val = !gic_peek_irq(d, GIC_DIST_ENABLE_SET); break;
    default: return -EINVAL;
    }
    return 0;
}

static int gic_irq_set_irqchip_state(irq_data *d, irqchip_irq_state which, bool val)
{
    u32 reg;
    switch (which) {
    case IRQCHIP_STATE_PENDING: reg = val ? GIC_DIST_PENDING_SET : GIC_DIST_PENDING_CLEAR; break;
    case IRQCHIP_STATE_ACTIVE: reg = val ? GIC_DIST_ACTIVE_SET : GIC_DIST_ACTIVE_CLEAR; break;
    // Masked is the inverse of enabled, so setting the state goes to the clear-enable register.
    case IRQCHIP_STATE_MASKED: reg = val ? GIC_DIST_ENABLE_CLEAR : GIC_DIST_ENABLE_SET; break;
    default: return -EINVAL;
    }
    gic_poke_irq(d, reg);
    return 0;
}

static int gic_irq_set_vcpu_affinity(irq_data *d, void *vcpu)
{
    if (d->common->handler_data || d->hwirq < 16)
        return -EINVAL;
    // The vCPU pointer serves only as a flag here and is not stored. The top bit is what
    // gic_irq_is_forwarded reads; the lower 31 bits of the slot are preserved.
    if (vcpu)
        d->common->ipi_offset |= 0x80000000u;
    else
        d->common->ipi_offset &= ~0x80000000u;
    return 0;
}

static void gic_ipi_send_mask(irq_data *d, const cpumask *mask)
{
    char __iomem *dist = (char __iomem *)gic_data[0].raw_dist_base;
    // With one possible CPU the target list is not needed: filter value 2 sends the SGI to the
    // requesting CPU itself, and mask is not looked at.
    if (num_possible_cpus() == 1) {
        writel_relaxed(2u << 24 | d->hwirq, dist + GIC_DIST_SOFTINT);
        return;
    }
    unsigned long map = 0;
    int cpu;
    // Collects interface bits for the target list in bits 16 to 23. If CPUs 1 and 2 map to 0x02
    // and 0x04, map is 0x06.
    for_each_cpu(cpu, mask)
        if (cpu < 8)
            map |= gic_cpu_map[cpu];
    // Data written for the receiving CPUs must be visible before the SGI is raised, and the
    // relaxed register write does not ensure that. Pairs with the dsb(ld) in gic_handle_irq.
    dsb(ishst);
    writel_relaxed(map << 16 | d->hwirq, dist + GIC_DIST_SOFTINT);
}

// Chip for the mode in which EOI also deactivates. It has no vCPU callback, since forwarding
// relies on a separate deactivation.
static irq_chip gic_chip = {
    .irq_mask = gic_mask_irq,
    .irq_unmask = gic_unmask_irq,
    .irq_eoi = gic_eoi_irq,
    .irq_set_affinity = gic_set_affinity,
    .irq_retrigger = gic_retrigger,
    .irq_set_type = gic_set_type,
    .irq_get_irqchip_state = gic_irq_get_irqchip_state,
    .irq_set_irqchip_state = gic_irq_set_irqchip_state,
    .ipi_send_mask = gic_ipi_send_mask,
    .flags = CHIPF_SET_TYPE_MASKED | CHIPF_SKIP_SET_WAKE | CHIPF_MASK_ON_SUSPEND,
};

// Chip for split mode: gic_handle_irq does the EOI, and irq_eoi here only deactivates.
static irq_chip gic_eoimode1_chip = {
    .name = "GICv2",
    .irq_mask = gic_eoimode1_mask_irq,
    .irq_unmask = gic_unmask_irq,
    .irq_eoi = gic_eoimode1_eoi_irq,
    .irq_set_affinity = gic_set_affinity,
    .irq_retrigger = gic_retrigger,
    .irq_set_type = gic_set_type,
    .irq_get_irqchip_state = gic_irq_get_irqchip_state,
    .irq_set_irqchip_state = gic_irq_set_irqchip_state,
    .irq_set_vcpu_affinity = gic_irq_set_vcpu_affinity,
    .ipi_send_mask = gic_ipi_send_mask,
    .flags = CHIPF_SET_TYPE_MASKED | CHIPF_SKIP_SET_WAKE | CHIPF_MASK_ON_SUSPEND,
};

// --- root handler -------------------------------------------------------------------

static void __irq_entry gic_handle_irq(pt_regs *regs)
{
    char __iomem *cpu_base = (char __iomem *)gic_data[0].raw_cpu_base;
    for (;;) {
        u32 irqstat = readl_relaxed(cpu_base + GIC_CPU_INTACK);
        u32 irqnr = irqstat & GICC_IAR_INT_ID_MASK;
        // IDs 1020 to 1023 are special and stand for no interrupt to handle. They must not be
        // written to EOI, so the loop ends before that.
        if (irqnr > 1019)
            break;
        // In split mode this only drops the running priority. The interrupt stays active, and so
        // cannot fire again, until the chip's irq_eoi deactivates it.
        if (supports_deactivate)
            writel_relaxed(irqstat, cpu_base + GIC_CPU_EOI);
        isb();
        if (irqnr <= 15) {
            // data the sending CPU wrote must not be read before the acknowledge
            dsb(ld);
            this_cpu_write(sgi_intid, irqstat);
        }
        generic_handle_domain_irq(gic_data[0].domain, irqnr);
    }
}

// --- domain ------------------------------------------------------------------------------

static int gic_irq_domain_translate(irq_domain *d, irq_fwspec *fwspec, unsigned long *hwirq, unsigned int *type)
{
    // The one-cell form names an SGI, as __gic_init_bases builds it for the IPIs. It has to be
    // tested first, because that fwspec carries the controller's own node and would fail the
    // three-cell check below.
    if (fwspec->param_count == 1 && fwspec->param[0] < 16) {
        *hwirq = fwspec->param[0];
        *type = IRQ_TYPE_EDGE_RISING;
        return 0;
    }
    if (is_of_node(fwspec->fwnode)) {
        if (fwspec->param_count < 3)
            return -EINVAL;
        // The first cell picks the kind and the second counts within it: SPIs start at 32 and PPIs
        // at 16. Cells 0, 5 give interrupt 37, and cells 1, 11 give 27.
        switch (fwspec->param[0]) {
        case 0: *hwirq = fwspec->param[1] + 32; break;
        case 1: *hwirq = fwspec->param[1] + 16; break;
        default: return -EINVAL;
        }
        *type = fwspec->param[2] & IRQ_TYPE_SENSE_MASK;
        // A missing trigger type is reported, but the translation still succeeds.
        WARN(*type == IRQ_TYPE_NONE, "HW irq %ld has invalid type\n", *hwirq);
        return 0;
    }
    if (is_fwnode_irqchip(fwspec->fwnode)) {
        if (fwspec->param_count != 2)
            return -EINVAL;
        // Here the first cell is the hardware number itself, with no offset, so values below 16
        // would name SGIs.
        if (fwspec->param[0] < 16) {
            pr_err("[Firmware Bug]: Illegal GSI%d translation request\n", fwspec->param[0]);
            return -EINVAL;
        }
        *hwirq = fwspec->param[0];
        *type = fwspec->param[1];
        WARN(*type == IRQ_TYPE_NONE, "HW irq %ld has invalid type\n", *hwirq);
        return 0;
    }
    return -EINVAL;
}

static int gic_irq_domain_map(irq_domain *d, unsigned int irq, unsigned long hw)
{
    gic_chip_data *gic = (gic_chip_data *)d->host_data;
    // The condition matches the one in gic_cpu_if_up. A chip that does not fit the control mode
    // would leave interrupts active or deactivate them at the wrong point.
    const irq_chip *chip = (gic == &gic_data[0] && supports_deactivate) ? &gic_eoimode1_chip : &gic_chip;
    irq_data *irqd = irq_desc_get_irq_data(irq_to_desc(irq));
    // SGIs and PPIs are banked, so one interrupt number stands for a separate copy on each CPU and
    // takes the per-CPU flow handler.
    if (hw < 32) {
        irq_set_percpu_devid(irq);
        irq_domain_set_info(d, irq, hw, chip, d->host_data, handle_percpu_devid_irq, nullptr, nullptr);
    } else {
        irq_domain_set_info(d, irq, hw, chip, d->host_data, handle_fasteoi_irq, nullptr, nullptr);
        irq_set_probe(irq);
        // gic_set_affinity routes an SPI to exactly one CPU, whatever the size of the mask.
        irqd_set(irqd, IDS_SINGLE_TARGET);
    }
    // Keeps the core from running the handler outside interrupt context, where the chip would end
    // an interrupt that was never acknowledged.
    irqd_set(irqd, IDS_ENFORCE_IRQCTX);
    return 0;
}

static int gic_irq_domain_alloc(irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
    unsigned long hwirq;
    unsigned int type;
    int ret = gic_irq_domain_translate(domain, (irq_fwspec *)arg, &hwirq, &type);
    if (ret)
        return ret;
    // One specifier covers a run: consecutive virqs get consecutive hardware numbers and share the
    // translated start.
    for (unsigned int i = 0; i < nr_irqs; i++) {
        ret = gic_irq_domain_map(domain, virq + i, hwirq + i);
        if (ret)
            return ret;
    }
    return 0;
}

static const irq_domain_ops gic_irq_domain_hierarchy_ops = {
    .alloc = gic_irq_domain_alloc,
    .free = irq_domain_free_irqs_top,
    .translate = gic_irq_domain_translate,
};

// --- distributor and CPU interface --------------------------------------------------

static u8 gic_get_cpumask(gic_chip_data *gic)
{
    char __iomem *base = (char __iomem *)gic->raw_dist_base;
    u32 mask = 0;
    // The target registers of interrupts 0 to 31 are banked and read back as the reading CPU's own
    // interface bit. Some may read as zero, so the first nonzero word is used. The shifts fold its
    // four bytes into the lowest: 0x02000000 becomes 0x02000200, then ends in 0x02, and the u8
    // return type drops the rest.
    for (int i = 0; i < 32; i += 4) {
        mask = readl_relaxed(base + GIC_DIST_TARGET + i);
        mask |= mask >> 16;
        mask |= mask >> 8;
        if (mask)
            break;
    }
    // On a single-CPU system these registers may read as zero, which is no error because there is
    // nothing to route.
    if (!mask && num_possible_cpus() > 1)
        pr_crit("GIC CPU mask not found - kernel will fail to boot.\n");
    return mask;
}

static bool gic_check_gicv2(void __iomem *base)
{
    u32 val = readl_relaxed((char __iomem *)base + GIC_CPU_IDENT);
    // Bits 12 to 15 and 24 to 31 are masked out, so parts that differ only there still match.
    return (val & 0xff0fff) == 0x02043B;
}

static void gic_cpu_if_up(gic_chip_data *gic)
{
    char __iomem *cpu_base = (char __iomem *)gic->raw_cpu_base;
    u32 mode = 0;
    if (gic == &gic_data[0] && supports_deactivate)
        mode = GIC_CPU_CTRL_EOImodeNS;
    // An active priority left over from earlier would hold back interrupts of the same or lower
    // priority, so it is cleared before the interface is enabled.
    if (gic_check_gicv2(cpu_base))
        for (int i = 0; i < 4; i++)
            writel_relaxed(0, cpu_base + GIC_CPU_ACTIVEPRIO + i * 4);
    dsb(sy);
    // The bypass bits keep the value found in the register; the rest of the control value is built
    // afresh.
    u32 bypass = readl_relaxed(cpu_base + GIC_CPU_CTRL) & GICC_DIS_BYPASS_MASK;
    writel_relaxed(bypass | mode | GICC_ENABLE, cpu_base + GIC_CPU_CTRL);
}

static void gic_dist_init(gic_chip_data *gic)
{
    char __iomem *base = (char __iomem *)gic->raw_dist_base;
    // Nothing is forwarded while routing and configuration change; the last write turns the
    // distributor on again.
    writel_relaxed(0, base + GIC_DIST_CTRL);
    u32 cpumask = gic_get_cpumask(gic);
    // Repeats the boot CPU's bit for the four interrupts in a word, so 0x01 becomes 0x01010101 and
    // the SPIs start out routed to the boot CPU. The loop begins at 32 because the lower target
    // registers are banked and read-only.
    cpumask |= cpumask << 8;
    cpumask |= cpumask << 16;
    for (unsigned int i = 32; i < gic->gic_irqs; i += 4)
        writel_relaxed(cpumask, base + GIC_DIST_TARGET + i);
    gic_dist_config(base, gic->gic_irqs, nullptr);
    writel_relaxed(GICD_ENABLE, base + GIC_DIST_CTRL);
}

static int gic_cpu_init(gic_chip_data *gic)
{
    char __iomem *dist_base = (char __iomem *)gic->raw_dist_base;
    if (gic == &gic_data[0]) {
        unsigned int cpu = smp_processor_id();
        // gic_cpu_map has eight entries, one per possible CPU interface.
        if (WARN_ON(cpu >= 8))
            return -EINVAL;
        static bool sre_warned;
        if (!sre_warned && this_cpu_has_cap(ARM64_HAS_SYSREG_GIC_CPUIF) && (read_sysreg_s("s3_0_c12_c12_5") & 1)) {
            sre_warned = true;
            pr_warn("GICv3 system registers enabled, broken firmware!\n");
        }
        u8 cpu_mask = gic_get_cpumask(gic);
        spin_lock(&cpu_map_lock);
        gic_cpu_map[cpu] = cpu_mask;
        // An interface belongs to one CPU, so its bit is taken out of the other entries. Once CPU
        // 0 has claimed 0x01, an untouched entry goes from 0xff to 0xfe.
        for (int i = 0; i < 8; i++)
            if (i != (int)cpu)
                gic_cpu_map[i] &= ~cpu_mask;
        spin_unlock(&cpu_map_lock);
    }
    // The first 32 interrupts and the CPU interface are banked, so this must run on the CPU being
    // set up.
    gic_cpu_config(dist_base, 32, nullptr);
    writel_relaxed(GICC_INT_PRI_THRESHOLD, (char __iomem *)gic->raw_cpu_base + GIC_CPU_PRIMASK);
    gic_cpu_if_up(gic);
    return 0;
}

int gic_cpu_if_down(unsigned int gic_nr)
{
    if (gic_nr != 0)
        return -EINVAL;
    // The control register is banked: this stops interrupts for the calling CPU alone, until
    // gic_cpu_if_up enables the interface again.
    char __iomem *cpu_base = (char __iomem *)gic_data[0].raw_cpu_base;
    u32 val = readl_relaxed(cpu_base + GIC_CPU_CTRL);
    writel_relaxed(val & ~GICC_ENABLE, cpu_base + GIC_CPU_CTRL);
    return 0;
}

static int gic_starting_cpu(unsigned int cpu)
{
    // Called on the starting CPU itself, as the banked registers require.
    gic_cpu_init(&gic_data[0]);
    return 0;
}

// --- power management ------------------------------------------------------------------

static u32 saved_ppi_enable[NR_CPUS], saved_ppi_active[NR_CPUS], saved_ppi_conf[NR_CPUS][2];

// Saves the 32 private interrupts of the calling CPU. The registers are banked, so it has to run
// on the CPU that is going down, before power is lost.
static void gic_cpu_save(gic_chip_data *gic)
{
    char __iomem *dist = (char __iomem *)gic->raw_dist_base;
    unsigned int cpu = smp_processor_id();
    saved_ppi_enable[cpu] = readl_relaxed(dist + GIC_DIST_ENABLE_SET);
    saved_ppi_active[cpu] = readl_relaxed(dist + GIC_DIST_ACTIVE_SET);
    saved_ppi_conf[cpu][0] = readl_relaxed(dist + GIC_DIST_CONFIG);
    saved_ppi_conf[cpu][1] = readl_relaxed(dist + GIC_DIST_CONFIG + 4);
}

static void gic_cpu_restore(gic_chip_data *gic)
{
    char __iomem *dist = (char __iomem *)gic->raw_dist_base;
    unsigned int cpu = smp_processor_id();
    // The set registers can only turn bits on, so everything is cleared first; otherwise bits set
    // in the meantime would survive the restore. The active state below follows the same pattern.
    writel_relaxed(~0u, dist + GIC_DIST_ENABLE_CLEAR);
    writel_relaxed(saved_ppi_enable[cpu], dist + GIC_DIST_ENABLE_SET);
    writel_relaxed(~0u, dist + GIC_DIST_ACTIVE_CLEAR);
    writel_relaxed(saved_ppi_active[cpu], dist + GIC_DIST_ACTIVE_SET);
    writel_relaxed(saved_ppi_conf[cpu][0], dist + GIC_DIST_CONFIG);
    writel_relaxed(saved_ppi_conf[cpu][1], dist + GIC_DIST_CONFIG + 4);
    // Priorities are not saved, because the default is simply written back: four per word, eight
    // words for 32 interrupts.
    for (int i = 0; i < 8; i++)
        writel_relaxed(GICD_INT_DEF_PRI_X4, dist + GIC_DIST_PRI + i * 4);
    writel_relaxed(GICC_INT_PRI_THRESHOLD, (char __iomem *)gic->raw_cpu_base + GIC_CPU_PRIMASK);
    gic_cpu_if_up(gic);
}

static void gic_dist_save(gic_chip_data *gic)
{
    char __iomem *dist = (char __iomem *)gic->raw_dist_base;
    unsigned int n = gic->gic_irqs;
    // The counts round up to whole words: 288 interrupts take 18 configuration, 72 target and 9
    // enable words.
    for (unsigned int i = 0; i < (n + 15) / 16; i++)
        gic->saved_spi_conf[i] = readl_relaxed(dist + GIC_DIST_CONFIG + i * 4);
    for (unsigned int i = 0; i < (n + 3) / 4; i++)
        gic->saved_spi_target[i] = readl_relaxed(dist + GIC_DIST_TARGET + i * 4);
    for (unsigned int i = 0; i < (n + 31) / 32; i++) {
        gic->saved_spi_enable[i] = readl_relaxed(dist + GIC_DIST_ENABLE_SET + i * 4);
        gic->saved_spi_active[i] = readl_relaxed(dist + GIC_DIST_ACTIVE_SET + i * 4);
    }
}

static void gic_dist_restore(gic_chip_data *gic)
{
    char __iomem *dist = (char __iomem *)gic->raw_dist_base;
    unsigned int n = gic->gic_irqs;
    // The distributor stays off until the end, so no interrupt is forwarded with half-restored
    // routing or priority.
    writel_relaxed(0, dist + GIC_DIST_CTRL);
    for (unsigned int i = 0; i < (n + 15) / 16; i++)
        writel_relaxed(gic->saved_spi_conf[i], dist + GIC_DIST_CONFIG + i * 4);
    for (unsigned int i = 0; i < (n + 3) / 4; i++)
        writel_relaxed(GICD_INT_DEF_PRI_X4, dist + GIC_DIST_PRI + i * 4);
    for (unsigned int i = 0; i < (n + 3) / 4; i++)
        writel_relaxed(gic->saved_spi_target[i], dist + GIC_DIST_TARGET + i * 4);
    for (unsigned int i = 0; i < (n + 31) / 32; i++) {
        writel_relaxed(~0u, dist + GIC_DIST_ENABLE_CLEAR + i * 4);
        writel_relaxed(gic->saved_spi_enable[i], dist + GIC_DIST_ENABLE_SET + i * 4);
    }
    for (unsigned int i = 0; i < (n + 31) / 32; i++) {
        writel_relaxed(~0u, dist + GIC_DIST_ACTIVE_CLEAR + i * 4);
        writel_relaxed(gic->saved_spi_active[i], dist + GIC_DIST_ACTIVE_SET + i * 4);
    }
    writel_relaxed(GICD_ENABLE, dist + GIC_DIST_CTRL);
}

static int gic_notifier(notifier_block *self, unsigned long cmd, void *v)
{
    gic_chip_data *gic = &gic_data[0];
    if (!gic->raw_dist_base)
        return NOTIFY_OK;
    // CPU events cover the banked state of the calling CPU, cluster events the shared distributor.
    // A failed entry is undone like a normal exit.
    switch (cmd) {
    case CPU_PM_ENTER: gic_cpu_save(gic); break;
    case CPU_PM_ENTER_FAILED:
    case CPU_PM_EXIT: gic_cpu_restore(gic); break;
    case CPU_CLUSTER_PM_ENTER: gic_dist_save(gic); break;
    case CPU_CLUSTER_PM_ENTER_FAILED:
    case CPU_CLUSTER_PM_EXIT: gic_dist_restore(gic); break;
    }
    return NOTIFY_OK;
}

static notifier_block gic_notifier_block = {.notifier_call = gic_notifier};

// --- set-up ---------------------------------------------------------------------------------

static int __gic_init_bases(gic_chip_data *gic, fwnode_handle *handle)
{
    if (gic == &gic_data[0]) {
        set_handle_irq(gic_handle_irq);
        if (supports_deactivate)
            pr_info("Using split EOI/Deactivate mode\n");
    }
    // The low five bits hold N for 32 * (N + 1) interrupts: 8 gives 288. The maximum, 31, gives
    // 1024 and is cut to 1020, because the last four IDs are special.
    unsigned int gic_irqs = readl_relaxed((char __iomem *)gic->raw_dist_base + GIC_DIST_CTR) & 0x1f;
    gic_irqs = (gic_irqs + 1) * 32;
    if (gic_irqs > 1020)
        gic_irqs = 1020;
    gic->gic_irqs = gic_irqs;
    gic->domain = irq_domain_create_linear(handle, gic_irqs, &gic_irq_domain_hierarchy_ops, gic);
    if (WARN_ON(!gic->domain))
        return -ENODEV;
    gic_dist_init(gic);
    int ret = gic_cpu_init(gic);
    if (ret)
        return ret;
    if (gic == &gic_data[0]) {
        cpu_pm_register_notifier(&gic_notifier_block);
        // The boot CPU was set up just above, so the callback is registered without being run on
        // CPUs already online.
        cpuhp_setup_state_nocalls(CPUHP_AP_IRQ_GIC_STARTING, "irqchip/arm/gic:starting", gic_starting_cpu, nullptr);
        irq_fwspec sgi_fwspec = {};
        sgi_fwspec.fwnode = handle;
        sgi_fwspec.param_count = 1;
        // param[0] is still zero, so the eight virqs map to SGIs 0 to 7.
        int base_sgi = irq_domain_alloc_irqs(gic->domain, 8, -1, &sgi_fwspec);
        if (WARN_ON(base_sgi <= 0))
            pr_warn("Failed to allocate IPIs\n");
        else
            set_smp_ipi_range(base_sgi, 8);
    }
    return 0;
}

// A CPU interface region too small to reach GICC_DIR leaves split
// EOI/deactivate off unless the layout can be found.
static bool gic_check_eoimode(device_node *node, void __iomem **base)
{
    resource cpuif_res;
    if (of_address_to_resource(node, 1, &cpuif_res))
        return false;
    // Split mode serves forwarding interrupts to guests, which needs EL2.
    if (!cpu_entered_at_el2())
        return false;
    u64 size = cpuif_res.end - cpuif_res.start + 1;
    if (size < 0x2000) {
        if (!gic_check_gicv2(*base))
            return false;
        if (!gicv2_force_probe) {
            pr_warn("GICv2 detected, but range too small and irqchip.gicv2_force_probe not set\n");
            return false;
        }
        void __iomem *alt = ioremap(cpuif_res.start, 0x2000);
        if (!alt)
            return false;
        // If the second page does not identify itself as a GICv2 again, it is taken as the second
        // half of the interface and 8 kB is enough. If it does, the first page is repeated, which
        // suggests an interface aliased over 64 kB blocks.
        if (!gic_check_gicv2((char __iomem *)alt + 0x1000)) {
            pr_warn("GICv2 at %pa, but range is too small (broken DT?), assuming 8kB\n", &cpuif_res.start);
            iounmap(*base);
            *base = alt;
            return true;
        }
        iounmap(alt);
        alt = ioremap(cpuif_res.start, 0x20000);
        if (!alt)
            return false;
        pr_warn("Aliased GICv2 at %pa, trying to find the canonical range over 128kB\n", &cpuif_res.start);
        cpuif_res.end = cpuif_res.start + 0x20000 - 1;
        // The old mapping goes only once the new one exists, so *base stays valid on the failure
        // returns above.
        iounmap(*base);
        *base = alt;
        size = 0x20000;
    }
    if (size == 0x20000) {
        // With the first 4 kB repeated through 64 kB, the copy at 0xf000 is the last one and
        // directly adjoins the second half at 0x10000. Moving the base there makes the two halves
        // contiguous, so offset 0x1000 works as in the plain 8 kB layout.
        if (!gic_check_gicv2(*base) || !gic_check_gicv2((char __iomem *)*base + 0xf000))
            return false;
        *base = (char __iomem *)*base + 0xf000;
        cpuif_res.start += 0xf000;
        pr_warn("Adjusting CPU interface base to %pa\n", &cpuif_res.start);
    }
    return true;
}

int __init gic_v2_of_init(device_node *node, device_node *parent)
{
    if (WARN_ON(!node))
        return -ENODEV;
    if (WARN_ON(gic_inited))
        return -EINVAL;
    gic_chip_data *gic = &gic_data[0];
    gic->raw_dist_base = of_iomap(node, 0);
    if (WARN(!gic->raw_dist_base, "unable to map gic dist registers\n"))
        return -ENOMEM;
    gic->raw_cpu_base = of_iomap(node, 1);
    if (WARN(!gic->raw_cpu_base, "unable to map gic cpu registers\n")) {
        iounmap(gic->raw_dist_base);
        // gic_notifier takes a null distributor base to mean that there is no controller.
        gic->raw_dist_base = nullptr;
        return -ENOMEM;
    }
    if (of_property_read_u32(node, "cpu-offset", &gic->percpu_offset))
        gic->percpu_offset = 0;
    if (gic->percpu_offset) {
        pr_warn("GIC_NON_BANKED not enabled, ignoring %08x offset!", gic->percpu_offset);
        gic->percpu_offset = 0;
    }
    // Has to come before __gic_init_bases, which acts on supports_deactivate. It may also replace
    // raw_cpu_base with a larger or shifted mapping.
    if (!gic_check_eoimode(node, &gic->raw_cpu_base))
        supports_deactivate = false;
    int ret = __gic_init_bases(gic, of_fwnode_handle(node));
    if (ret) {
        iounmap(gic->raw_dist_base);
        iounmap(gic->raw_cpu_base);
        gic->raw_dist_base = gic->raw_cpu_base = nullptr;
        return ret;
    }
    gic_inited = true;
    // FIXME: a cascaded instance, the hypervisor's view of the virtual
    // interface and the GICv2m frames come with their users.
    return 0;
}
