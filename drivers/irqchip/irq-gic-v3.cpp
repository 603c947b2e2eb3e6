// GICv3: distributor, per-CPU redistributors and the system-register CPU
// interface; the root interrupt handler, the domain of SGIs, PPIs and SPIs,
// and the SGIs the SMP code uses as inter-processor interrupts.
#define pr_fmt(fmt) "GICv3: " fmt
#include <ovrel/irqchip/arm-gic-v3.h>
#include <ovrel/irqdomain.h>
#include <ovrel/irqdesc.h>
#include <ovrel/interrupt.h>
#include <ovrel/of.h>
#include <ovrel/of_address.h>
#include <ovrel/io.h>
#include <ovrel/slab.h>
#include <ovrel/percpu.h>
#include <ovrel/delay.h>
#include <ovrel/printk.h>
#include <ovrel/ratelimit.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/cpu_pm.h>
#include <ovrel/notifier.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/kstrtox.h>
#include <ovrel/init.h>
#include <ovrel/minmax.h>
#include <asm/barrier.h>
#include <asm/sysreg.h>
#include <asm/smp.h>
#include <asm/cpufeature.h>

// Drives an Arm GICv3 from device-tree probe to interrupt dispatch. gic_v3_of_init maps the
// registers and passes them to gic_init_bases, which fills the shared gic_data, creates the
// domain, then sets up the distributor and the boot CPU; a hotplug callback repeats the per-CPU
// part on CPUs that start later. At run time gic_handle_irq acknowledges an interrupt and hands
// its INTID to the domain, whose mapping chose the irq_chip and flow handler. supports_deactivate
// must be settled before the first mapping, because the root handler, the chip and the CPU
// interface have to agree on one EOI mode.
struct pt_regs;
int set_handle_irq(void (*handle_irq)(pt_regs *));
void set_smp_ipi_range(int ipi_base, int n);

#define ICC_IAR1_EL1 "s3_0_c12_c12_0"
#define ICC_EOIR1_EL1 "s3_0_c12_c12_1"
#define ICC_DIR_EL1 "s3_0_c12_c11_1"
#define ICC_PMR_EL1 "s3_0_c4_c6_0"
#define ICC_BPR1_EL1 "s3_0_c12_c12_3"
#define ICC_CTLR_EL1 "s3_0_c12_c12_4"
#define ICC_SRE_EL1 "s3_0_c12_c12_5"
#define ICC_IGRPEN1_EL1 "s3_0_c12_c12_7"
#define ICC_SGI1R_EL1 "s3_0_c12_c11_5"
// The cast and %x0 force a full 64-bit register whatever type v has, and the "Z" constraint lets a
// constant 0 use the zero register.
#define wsys(name, v) __asm__ __volatile__("msr " name ", %x0" ::"rZ"((u64)(v)))

// One mapped window of redistributors. redist_base and phys_base name the same start, so an offset
// measured in one holds in the other; single_redist ends the walk of the window after its first
// redistributor.
struct gicr_region {
    void __iomem *redist_base;
    u64 phys_base;
    bool single_redist;
};

// The redistributor of one CPU, filled in when that CPU runs gic_cpu_init. Until then rd_base is
// null, so nothing that goes through gic_data_rdist_rd_base may run on that CPU.
struct rdist_percpu {
    spinlock rd_lock;
    void __iomem *rd_base;
    u64 phys_base;
};

struct gic_chip_data {
    fwnode_handle *fwnode;
    u64 dist_phys_base;
    void __iomem *dist_base;
    gicr_region *redist_regions;
    irq_domain *domain;
    // Bytes from one redistributor to the next; 0 makes gic_iterate_rdists work out the step from
    // GICR_TYPER.
    u64 redist_stride;
    u32 nr_redist_regions;
    u64 flags;
    bool has_rss;
    // Lowest PPI count among the redistributors visited. It includes extended PPIs but not the 16
    // SGIs, hence the "+ 16" where it is used as a register range.
    unsigned int ppi_nr;
    // typer is a cached copy that a quirk may edit, so test features here and do not read
    // GICD_TYPER again. typer2 stays 0 when a quirk forbids reading its register.
    u32 typer, typer2;
    // These start out true and each redistributor visited can only clear them, so one that lacks a
    // feature turns it off for the whole system.
    bool vlpi_capable, rvpeid_capable, direct_lpi_capable, vpend_valid_dirty_capable;
};

enum { FLAGS_WORKAROUND_GICR_WAKER_MSM8996 = 1 << 0, FLAGS_WORKAROUND_CAVIUM_ERRATUM_38539 = 1 << 1,
       FLAGS_WORKAROUND_MTK_GICR_SAVE = 1 << 2 };

static gic_chip_data gic_data;
static DEFINE_PER_CPU(rdist_percpu, gic_rdists);
static DEFINE_PER_CPU(bool, icc_rss_capable);
// In split mode a write to EOIR only drops the running priority, and a separate write to DIR ends
// the active state. gic_init_bases clears this when the CPU was not entered at EL2.
static bool supports_deactivate = true;
static bool gicv3_nolpi;

static int __init gicv3_nolpi_cfg(char *buf) { return kstrtobool(buf, &gicv3_nolpi); }
early_param("irqchip.gicv3_nolpi", gicv3_nolpi_cfg);

// Resolves to the running CPU's redistributor. Any operation on an SGI or PPI therefore touches
// the copy of the CPU that executes it, not that of some other CPU.
#define gic_data_rdist_rd_base() (this_cpu_ptr(&gic_rdists)->rd_base)
#define gic_data_rdist_sgi_base() ((char __iomem *)gic_data_rdist_rd_base() + GICR_SGI_BASE)
#define dist(off) ((char __iomem *)gic_data.dist_base + (off))

enum gic_intid_range { SGI_RANGE, PPI_RANGE, SPI_RANGE, EPPI_RANGE, ESPI_RANGE, LPI_RANGE, __INVALID_RANGE__ };

// Sorts an INTID by the architecture's fixed ranges. The gaps are invalid: 1020 to 1055 (which
// holds the special INTIDs 1020 to 1023), 1120 to 4095 and 5120 to 8191. For example 27 is a PPI,
// 42 an SPI, 1060 an extended PPI and 4100 an extended SPI.
static gic_intid_range __get_intid_range(unsigned long hwirq)
{
    if (hwirq < 16)
        return SGI_RANGE;
    if (hwirq < 32)
        return PPI_RANGE;
    if (hwirq < 1020)
        return SPI_RANGE;
    if (hwirq >= 1056 && hwirq < 1120)
        return EPPI_RANGE;
    if (hwirq >= 4096 && hwirq < 5120)
        return ESPI_RANGE;
    if (hwirq >= 8192 && hwirq < (1u << 24))
        return LPI_RANGE;
    return __INVALID_RANGE__;
}

static gic_intid_range get_intid_range(irq_data *d) { return __get_intid_range(d->hwirq); }
// SGIs and both kinds of PPI are banked per CPU and live in the redistributor; the other ranges
// use the distributor.
static bool gic_irq_in_rdist(irq_data *d)
{
    gic_intid_range r = get_intid_range(d);
    return r == SGI_RANGE || r == PPI_RANGE || r == EPPI_RANGE;
}

static inline bool gic_dist_supports_lpis(void) { return (gic_data.typer & GICD_TYPER_LPIS) && !gicv3_nolpi; }

// Polls until the write-pending bit clears, that is until earlier register writes have taken
// effect. A timeout is only logged, at a limited rate, and the callers carry on either way.
static void gic_do_wait_for_rwp(void __iomem *base, u32 bit)
{
    u32 count = 1000000; // 1 s
    while (readl_relaxed((char __iomem *)base + GICD_CTLR) & bit) {
        if (!--count) {
            static DEFINE_RATELIMIT_STATE(rs, 5 * 250, 10);
            if (__ratelimit(&rs))
                pr_err("RWP timeout, gone fishing\n");
            return;
        }
        cpu_relax();
        udelay(1);
    }
}

static void gic_dist_wait_for_rwp(void) { gic_do_wait_for_rwp(gic_data.dist_base, GICD_CTLR_RWP); }
static void gic_redist_wait_for_rwp(void) { gic_do_wait_for_rwp(gic_data_rdist_rd_base(), GICR_CTLR_RWP); }

static void gic_enable_redist(bool enable)
{
    // With this quirk GICR_WAKER must not be touched at all, so the function does nothing in
    // either direction.
    if (gic_data.flags & FLAGS_WORKAROUND_GICR_WAKER_MSM8996)
        return;
    char __iomem *rbase = (char __iomem *)gic_data_rdist_rd_base();
    u32 val = readl_relaxed(rbase + GICR_WAKER);
    if (enable)
        val &= ~GICR_WAKER_ProcessorSleep;
    else
        val |= GICR_WAKER_ProcessorSleep;
    writel_relaxed(val, rbase + GICR_WAKER);
    // Reads the sleep bit back: if it did not stick, the register ignores writes and
    // ChildrenAsleep would never change, so waiting for it would only run into the timeout.
    if (!enable) {
        val = readl_relaxed(rbase + GICR_WAKER);
        if (!(val & GICR_WAKER_ProcessorSleep))
            return; // no power management on this redistributor
    }
    u32 count = 1000000;
    while (--count) {
        val = readl_relaxed(rbase + GICR_WAKER);
        // Waking is done when ChildrenAsleep reads 0 and sleeping when it reads 1. The XOR covers
        // both: true ^ false and false ^ true each end the loop.
        if (enable ^ (bool)(val & GICR_WAKER_ChildrenAsleep))
            break;
        cpu_relax();
        udelay(1);
    }
    if (!count) {
        static DEFINE_RATELIMIT_STATE(rs, 5 * 250, 10);
        if (__ratelimit(&rs))
            pr_err("redistributor failed to %s...\n", enable ? "wakeup" : "sleep");
    }
}

// Register offset and bit index of an interrupt; extended ranges use the
// nE copies of the registers.
static u32 convert_offset_index(irq_data *d, u32 offset, u32 *index)
{
    // Extended PPIs need no other offset because their bits directly follow the first 32 in the
    // redistributor: INTID 1060 becomes index 36. Extended SPIs count from 0 in register blocks of
    // their own: INTID 4100 becomes index 4 at the nE offset.
    switch (get_intid_range(d)) {
    case SGI_RANGE:
    case PPI_RANGE:
    case SPI_RANGE:
        *index = d->hwirq;
        return offset;
    case EPPI_RANGE:
        *index = d->hwirq - 1056 + 32;
        return offset;
    case ESPI_RANGE:
        *index = d->hwirq - 4096;
        switch (offset) {
        case GICD_ISENABLER: return GICD_ISENABLERnE;
        case GICD_ICENABLER: return GICD_ICENABLERnE;
        case GICD_ISPENDR: return GICD_ISPENDRnE;
        case GICD_ICPENDR: return GICD_ICPENDRnE;
        case GICD_ISACTIVER: return GICD_ISACTIVERnE;
        case GICD_ICACTIVER: return GICD_ICACTIVERnE;
        case GICD_IPRIORITYR: return GICD_IPRIORITYRnE;
        case GICD_ICFGR: return GICD_ICFGRnE;
        case GICD_IROUTER: return GICD_IROUTERnE;
        default: break;
        }
        break;
    default:
        break;
    }
    // Reached for an INTID outside the handled ranges, or for an extended SPI with a register that
    // has no nE entry above. It warns and falls back to the raw INTID and offset.
    WARN_ON(1);
    *index = d->hwirq;
    return offset;
}

static char __iomem *gic_base_for(irq_data *d)
{
    return gic_irq_in_rdist(d) ? gic_data_rdist_sgi_base() : (char __iomem *)gic_data.dist_base;
}

// Reads one bit from a register bank with one bit per interrupt. SPI 42 has index 42, so the word
// is at offset + 4 and the mask is 1 << 10.
static int gic_peek_irq(irq_data *d, u32 offset)
{
    u32 index;
    offset = convert_offset_index(d, offset, &index);
    u32 mask = 1u << (index % 32);
    return !!(readl_relaxed(gic_base_for(d) + offset + (index / 32) * 4) & mask);
}

// Writes a single 1 bit. The set and clear registers used here ignore 0 bits, so there is no
// read-modify-write and neighbouring interrupts in the same word need no lock.
static void gic_poke_irq(irq_data *d, u32 offset)
{
    u32 index;
    offset = convert_offset_index(d, offset, &index);
    u32 mask = 1u << (index % 32);
    writel_relaxed(mask, gic_base_for(d) + offset + (index / 32) * 4);
}

static void gic_mask_irq(irq_data *d)
{
    // Disabling takes effect only once RWP clears. Callers such as gic_set_affinity rely on the
    // interrupt being really off on return, so the wait must match the frame that was written.
    gic_poke_irq(d, GICD_ICENABLER);
    if (gic_irq_in_rdist(d))
        gic_redist_wait_for_rwp();
    else
        gic_dist_wait_for_rwp();
}

// Interrupts forwarded to a vCPU carry a non-null chip data marker.
static bool gic_irq_is_forwarded(irq_data *d) { return d->chip_data == &gic_data + 1; }

// Chip callback for split mode. A forwarded interrupt is normally deactivated by the guest, so
// masking also clears the active state; otherwise an interrupt whose guest is gone would stay
// active and never fire again.
static void gic_eoimode1_mask_irq(irq_data *d)
{
    gic_mask_irq(d);
    if (gic_irq_is_forwarded(d))
        gic_poke_irq(d, GICD_ICACTIVER);
}

static void gic_unmask_irq(irq_data *d) { gic_poke_irq(d, GICD_ISENABLER); }

// With a single EOI step this write both drops the priority and deactivates, so it must come after
// the handler has finished.
static void gic_eoi_irq(irq_data *d)
{
    wsys(ICC_EOIR1_EL1, d->hwirq);
    isb();
}

// The priority was already dropped in gic_handle_irq, so only the deactivation is left. LPIs, from
// 8192 up, have no active state, and a forwarded interrupt stays active until the guest ends it.
static void gic_eoimode1_eoi_irq(irq_data *d)
{
    if (d->hwirq >= 8192 || gic_irq_is_forwarded(d))
        return;
    wsys(ICC_DIR_EL1, d->hwirq);
    isb();
}

static int gic_set_type(irq_data *d, unsigned int type)
{
    gic_intid_range range = get_intid_range(d);
    // SGIs are fixed as edge-triggered, so there is nothing to program: the matching type succeeds
    // and any other is refused.
    if (range == SGI_RANGE)
        return type != IRQ_TYPE_EDGE_RISING ? -EINVAL : 0;
    // Shared interrupts can only be active-high level or rising edge, as the configuration
    // register has no way to express the inverted types.
    if ((range == SPI_RANGE || range == ESPI_RANGE) && type != IRQ_TYPE_LEVEL_HIGH && type != IRQ_TYPE_EDGE_RISING)
        return -EINVAL;
    u32 index;
    u32 offset = convert_offset_index(d, GICD_ICFGR, &index);
    char __iomem *base;
    void (*rwp_wait)(void);
    if (gic_irq_in_rdist(d)) {
        base = gic_data_rdist_sgi_base();
        rwp_wait = gic_redist_wait_for_rwp;
    } else {
        base = (char __iomem *)gic_data.dist_base;
        rwp_wait = gic_dist_wait_for_rwp;
    }
    int ret = gic_configure_irq(index, type, base + offset, rwp_wait);
    // The configuration of a PPI may be fixed or owned by the secure side. A mismatch is reported
    // but not treated as fatal, so the interrupt can still be requested.
    if (ret && (range == PPI_RANGE || range == EPPI_RANGE)) {
        pr_warn("GIC: PPI INTID%ld is secure or misconfigured\n", d->hwirq);
        ret = 0;
    }
    return ret;
}

// Keeps Aff3 in bits 32 to 39 and Aff2 to Aff0 in bits 0 to 23. Bits 24 to 31 of an MPIDR are not
// affinity, and bit 31 has its own meaning in GICD_IROUTER, so they must go.
static u64 gic_cpu_to_affinity(int cpu) { return cpu_logical_map(cpu) & 0xff00ffffffULL; }

static int gic_set_affinity(irq_data *d, const cpumask *mask_val, bool force)
{
    unsigned int cpu;
    // A forced request may name a CPU that is not online yet; otherwise only online CPUs count. An
    // empty result gives an index at or beyond nr_cpumask_bits and is rejected below.
    if (force) {
        cpu = cpumask_first(mask_val);
    } else {
        cpumask tmp;
        cpumask_and(&tmp, mask_val, cpu_online_mask);
        cpu = cpumask_first(&tmp);
    }
    if (cpu >= nr_cpumask_bits)
        return -EINVAL;
    if (gic_irq_in_rdist(d))
        return -EINVAL;
    // The route is changed with the interrupt disabled, and gic_mask_irq also waits for that to
    // take effect. One that was already disabled stays so afterwards.
    bool enabled = gic_peek_irq(d, GICD_ISENABLER);
    if (enabled)
        gic_mask_irq(d);
    u32 index;
    u32 offset = convert_offset_index(d, GICD_IROUTER, &index);
    // Each interrupt has its own 64-bit route register: SPI 42 is at GICD_IROUTER + 336, and
    // extended SPI 4100 at GICD_IROUTERnE + 32.
    writeq_relaxed(gic_cpu_to_affinity(cpu), dist(offset + index * 8));
    if (enabled)
        gic_unmask_irq(d);
    cpumask one;
    cpumask_clear(&one);
    cpumask_set_cpu(cpu, &one);
    // The hardware delivers to the one CPU chosen, not to the requested mask, so the core is told
    // the real target.
    irq_data_update_effective_affinity(d, &one);
    return IRQ_SET_MASK_OK_DONE;
}

static int gic_irq_get_irqchip_state(irq_data *d, irqchip_irq_state which, bool *val)
{
    // LPIs have no pending, active or enable bits in these registers.
    if (d->hwirq >= 8192)
        return -EINVAL;
    switch (which) {
    case IRQCHIP_STATE_PENDING: *val = gic_peek_irq(d, GICD_ISPENDR); break;
    case IRQCHIP_STATE_ACTIVE: *val = gic_peek_irq(d, GICD_ISACTIVER); break;
    // The hardware holds an enable bit, so the masked state is its inverse.
    case IRQCHIP_STATE_MASKED: *val = !gic_peek_irq(d, GICD_ISENABLER); break;
    default: return -EINVAL;
    }
    return 0;
}

static int gic_irq_set_irqchip_state(irq_data *d, irqchip_irq_state which, bool val)
{
    if (d->hwirq >= 8192)
        return -EINVAL;
    switch (which) {
    case IRQCHIP_STATE_PENDING:
        gic_poke_irq(d, val ? GICD_ISPENDR : GICD_ICPENDR);
        break;
    case IRQCHIP_STATE_ACTIVE:
        gic_poke_irq(d, val ? GICD_ISACTIVER : GICD_ICACTIVER);
        // The relaxed write may still be on its way; reading the same register back forces it to
        // reach the GIC before the caller relies on the active state.
        if (val)
            (void)gic_peek_irq(d, GICD_ISACTIVER);
        break;
    case IRQCHIP_STATE_MASKED:
        if (val)
            gic_mask_irq(d);
        else
            gic_poke_irq(d, GICD_ISENABLER);
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

// The callback reports success as nonzero while the helper returns 0, hence the negation. It fails
// for LPIs, which the helper refuses.
static int gic_retrigger(irq_data *d) { return !gic_irq_set_irqchip_state(d, IRQCHIP_STATE_PENDING, true); }

// Forwarding is recorded only by the chip data pointer: &gic_data + 1 for forwarded, &gic_data
// otherwise. The marker is for comparison and must not be dereferenced. Passing null takes the
// interrupt back to the host.
static int gic_irq_set_vcpu_affinity(irq_data *d, void *vcpu)
{
    if (get_intid_range(d) == SGI_RANGE)
        return -EINVAL;
    d->chip_data = vcpu ? (void *)(&gic_data + 1) : &gic_data;
    return 0;
}

// This system has no pseudo-NMIs.
static int gic_irq_nmi_setup(irq_data *d) { return -EINVAL; }
static void gic_irq_nmi_teardown(irq_data *d) {}

static void gic_ipi_send_mask(irq_data *d, const cpumask *mask)
{
    if (WARN_ON(d->hwirq >= 16))
        return;
    // Makes data written for the target CPUs visible to them before the SGI can arrive, or a
    // receiver could find an old message.
    dsb(ishst);
    // one write per run of CPUs of the same cluster, in CPU order
    u64 cluster = 0;
    u16 tlist = 0;
    int cpu;
    for_each_cpu(cpu, mask) {
        u64 mpidr = gic_cpu_to_affinity(cpu);
        // A nonzero tlist means a run is open. Bits 4 to 7 of Aff0 stay in the cluster value, so a
        // group of 16 CPUs ends a run too. For affinities 0x000, 0x001, 0x100 and 0x101 the first
        // write has list 0x3 for cluster 0, and the write after the loop has 0x3 for cluster
        // 0x100.
        if (tlist && (mpidr & ~0xfULL) != cluster) {
            wsys(ICC_SGI1R_EL1, gic_v3_sgi1r_value(cluster, d->hwirq, tlist));
            tlist = 0;
        }
        cluster = mpidr & ~0xfULL;
        // The list has one bit per low nibble of Aff0: affinity 0x12 sets bit 2, with 0x10 left in
        // cluster.
        tlist |= 1u << (mpidr & 0xf);
    }
    if (tlist)
        wsys(ICC_SGI1R_EL1, gic_v3_sgi1r_value(cluster, d->hwirq, tlist));
    isb();
}

static irq_chip gic_chip = {
    .name = "GICv3",
    .irq_mask = gic_mask_irq,
    .irq_unmask = gic_unmask_irq,
    .irq_eoi = gic_eoi_irq,
    .irq_set_affinity = gic_set_affinity,
    .irq_retrigger = gic_retrigger,
    .irq_set_type = gic_set_type,
    .irq_get_irqchip_state = gic_irq_get_irqchip_state,
    .irq_set_irqchip_state = gic_irq_set_irqchip_state,
    .ipi_send_mask = gic_ipi_send_mask,
    .irq_nmi_setup = gic_irq_nmi_setup,
    .irq_nmi_teardown = gic_irq_nmi_teardown,
    .flags = CHIPF_SET_TYPE_MASKED | CHIPF_SKIP_SET_WAKE | CHIPF_MASK_ON_SUSPEND,
};

// The chip for split mode. It differs from gic_chip in its mask and EOI callbacks and in offering
// irq_set_vcpu_affinity, since an interrupt can be left active for a guest only if dropping the
// priority does not deactivate it.
static irq_chip gic_eoimode1_chip = {
    .name = "GICv3",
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
    .irq_nmi_setup = gic_irq_nmi_setup,
    .irq_nmi_teardown = gic_irq_nmi_teardown,
    .flags = CHIPF_SET_TYPE_MASKED | CHIPF_SKIP_SET_WAKE | CHIPF_MASK_ON_SUSPEND,
};

// --- root handler -------------------------------------------------------------------

static void __irq_entry gic_handle_irq(pt_regs *regs)
{
    // Reading IAR acknowledges the interrupt and makes it active, so each read must be matched by
    // the EOI sequence of the current mode.
    u32 irqnr = read_sysreg_s(ICC_IAR1_EL1);
    dsb(sy);
    // Special INTIDs, 1023 being the spurious one. Nothing was activated, so nothing may be
    // written to EOIR.
    if (irqnr >= 1020 && irqnr <= 1023)
        return;
    // Drops the priority before the handler runs; the chip's irq_eoi deactivates later. In the
    // other mode the write is left wholly to gic_eoi_irq.
    if (supports_deactivate)
        wsys(ICC_EOIR1_EL1, irqnr);
    // Makes the acknowledge and any priority drop take effect before handler code runs.
    isb();
    if (generic_handle_domain_irq(gic_data.domain, irqnr)) {
        WARN_ONCE(true, "Unexpected interrupt (irqnr %u)\n", irqnr);
        // Without a mapping no flow handler runs the chip's EOI, so the interrupt is finished
        // here. Split mode still owes a deactivation, except for LPIs; the other mode owes the
        // whole EOI. Leaving it out would keep the interrupt active.
        if (supports_deactivate) {
            if (irqnr < 8192)
                wsys(ICC_DIR_EL1, irqnr);
        } else {
            wsys(ICC_EOIR1_EL1, irqnr);
        }
        isb();
    }
}

// --- domain ----------------------------------------------------------------------------

static int gic_irq_domain_translate(irq_domain *d, irq_fwspec *fwspec, unsigned long *hwirq, unsigned int *type)
{
    // One cell below 16 is an SGI. This must come before the device-tree check, which wants three
    // cells: gic_init_bases allocates its IPIs with such a specifier on a device-tree node.
    if (fwspec->param_count == 1 && fwspec->param[0] < 16) {
        *hwirq = fwspec->param[0];
        *type = IRQ_TYPE_EDGE_RISING;
        return 0;
    }
    if (is_of_node(fwspec->fwnode)) {
        if (fwspec->param_count < 3)
            return -EINVAL;
        // The first cell picks the range and the second counts from its start: <0 10> is INTID 42,
        // <1 14> is 30, <2 0> is 4096 and <3 0> is 1056.
        switch (fwspec->param[0]) {
        case 0: *hwirq = fwspec->param[1] + 32; break;
        case 1: *hwirq = fwspec->param[1] + 16; break;
        case 2: *hwirq = fwspec->param[1] + 4096; break;
        case 3: *hwirq = fwspec->param[1] + 1056; break;
        case 0xa110c8ed: *hwirq = fwspec->param[1]; break;
        // Takes one running PPI number for both ranges: 5 becomes 21, while 16 becomes 1056, the
        // first extended PPI. A specifier of this kind may come without a trigger type, so the
        // warning below leaves it out.
        case 0xa110c8ee: *hwirq = fwspec->param[1] < 16 ? fwspec->param[1] + 16 : fwspec->param[1] + 1040; break;
        default: return -EINVAL;
        }
        *type = fwspec->param[2] & IRQ_TYPE_SENSE_MASK;
        WARN_ON(*type == IRQ_TYPE_NONE && fwspec->param[0] != 0xa110c8ee);
        return 0;
    }
    // Two cells, the INTID itself and the type, with no offset added. Numbers below 16 are refused
    // because SGIs are not wired interrupts.
    if (is_fwnode_irqchip(fwspec->fwnode)) {
        if (fwspec->param_count != 2)
            return -EINVAL;
        if (fwspec->param[0] < 16) {
            pr_err("[Firmware Bug]: Illegal GSI%d translation request\n", fwspec->param[0]);
            return -EINVAL;
        }
        *hwirq = fwspec->param[0];
        *type = fwspec->param[1];
        WARN_ON(*type == IRQ_TYPE_NONE);
        return 0;
    }
    return -EINVAL;
}

static int gic_irq_domain_map(irq_domain *d, unsigned int irq, unsigned long hw)
{
    // The chip is fixed at mapping time, so supports_deactivate must not change once interrupts
    // are mapped.
    const irq_chip *chip = supports_deactivate ? &gic_eoimode1_chip : &gic_chip;
    irq_data *irqd = irq_desc_get_irq_data(irq_to_desc(irq));
    switch (__get_intid_range(hw)) {
    case SGI_RANGE:
    case PPI_RANGE:
    case EPPI_RANGE:
        // One INTID stands for a separate interrupt on each CPU, so every CPU enables its own copy
        // and the handler gets per-CPU data.
        irq_set_percpu_devid(irq);
        irq_domain_set_info(d, irq, hw, chip, d->host_data, handle_percpu_devid_irq, nullptr, nullptr);
        break;
    case SPI_RANGE:
    case ESPI_RANGE:
        irq_domain_set_info(d, irq, hw, chip, d->host_data, handle_fasteoi_irq, nullptr, nullptr);
        irq_set_probe(irq);
        // GICD_IROUTER is programmed with one CPU, so the core must not expect delivery to
        // several.
        irqd_set(irqd, IDS_SINGLE_TARGET);
        break;
    case LPI_RANGE:
        // FIXME: LPIs come with the ITS driver
    default:
        return -EPERM;
    }
    irqd_set(irqd, IDS_ENFORCE_IRQCTX);
    return 0;
}

// Decodes the specifier once and maps a block, with consecutive virqs going to consecutive INTIDs.
// The type is decoded but not applied here.
static int gic_irq_domain_alloc(irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
    irq_fwspec *fwspec = (irq_fwspec *)arg;
    unsigned long hwirq;
    unsigned int type;
    int ret = gic_irq_domain_translate(domain, fwspec, &hwirq, &type);
    if (ret)
        return ret;
    for (unsigned int i = 0; i < nr_irqs; i++) {
        ret = gic_irq_domain_map(domain, virq + i, hwirq + i);
        if (ret)
            return ret;
    }
    return 0;
}

// Removes each flow handler before clearing the irq_data it would work on.
static void gic_irq_domain_free(irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
    for (unsigned int i = 0; i < nr_irqs; i++) {
        irq_data *d = irq_domain_get_irq_data(domain, virq + i);
        irq_set_handler(virq + i, nullptr);
        irq_domain_reset_irq_data(d);
    }
}

static int gic_irq_domain_select(irq_domain *d, irq_fwspec *fwspec, irq_domain_bus_token bus_token)
{
    if (fwspec->fwnode != d->fwnode)
        return 0;
    // For nodes that are not device tree, matching the fwnode is enough. Device-tree specifiers
    // must also decode; one that does not is reported once and refused.
    if (!is_of_node(fwspec->fwnode))
        return 1;
    unsigned long hwirq;
    unsigned int type;
    if (WARN_ON_ONCE(gic_irq_domain_translate(d, fwspec, &hwirq, &type)))
        return 0;
    // FIXME: PPI partitions come with their domain; every specifier selects
    // the GIC domain itself until then.
    return d == gic_data.domain;
}

static const irq_domain_ops gic_irq_domain_ops = {
    .select = gic_irq_domain_select,
    .alloc = gic_irq_domain_alloc,
    .free = gic_irq_domain_free,
    .translate = gic_irq_domain_translate,
};

// --- redistributors ---------------------------------------------------------------------

static int gic_iterate_rdists(int (*fn)(gic_chip_data *, void __iomem *, unsigned int region))
{
    // The callback steers the walk: 0 means found and ends it with 0, anything else moves on.
    // Reaching the end gives -ENODEV, which is also the normal result for a callback that wants to
    // see every redistributor.
    for (u32 i = 0; i < gic_data.nr_redist_regions; i++) {
        char __iomem *ptr = (char __iomem *)gic_data.redist_regions[i].redist_base;
        u32 reg = readl_relaxed(ptr + GICR_PIDR2) & GIC_PIDR2_ARCH_MASK;
        if (reg != GIC_PIDR2_ARCH_GICv3 && reg != GIC_PIDR2_ARCH_GICv4) {
            pr_warn("No redistributor present @%p\n", ptr);
            // Leaves the outer loop, so the regions after one without a GICv3 or GICv4 ID are not
            // visited either.
            break;
        }
        u64 typer;
        do {
            typer = readq_relaxed(ptr + GICR_TYPER);
            int ret = fn(&gic_data, ptr, i);
            if (!ret)
                return 0;
            if (gic_data.redist_regions[i].single_redist)
                break;
            // A given stride wins. Otherwise the step is 0x20000, or 0x40000 if this redistributor
            // has VLPI frames; typer is read on each round because the size can differ from one to
            // the next.
            if (gic_data.redist_stride) {
                ptr += gic_data.redist_stride;
            } else {
                ptr += 0x20000; // RD + SGI frames
                if (typer & GICR_TYPER_VLPIS)
                    ptr += 0x20000; // VLPI + reserved frames
            }
        } while (!(typer & GICR_TYPER_LAST));
    }
    return -ENODEV;
}

// Callback that looks for the running CPU's redistributor, so it must not migrate between finding
// the match and storing it. Returns 0 to stop the walk on a match and 1 to go on.
static int __gic_populate_rdist(gic_chip_data *d, void __iomem *ptr, unsigned int region)
{
    u64 mpidr = cpu_logical_map(smp_processor_id());
    // Packs the affinity the way GICR_TYPER holds it in its upper half. MPIDR 0x100000203 has Aff3
    // 1, Aff1 2 and Aff0 3, giving 0x01000203.
    u32 aff = (u32)((mpidr >> 32) & 0xff) << 24 | (u32)((mpidr >> 16) & 0xff) << 16 |
              (u32)((mpidr >> 8) & 0xff) << 8 | (u32)(mpidr & 0xff);
    u64 typer = readq_relaxed((char __iomem *)ptr + GICR_TYPER);
    if ((typer >> 32) == aff) {
        // The offset inside the virtual mapping is added to the region's physical start to get the
        // physical address of this redistributor.
        u64 offset = (char __iomem *)ptr - (char __iomem *)d->redist_regions[region].redist_base;
        rdist_percpu *rd = this_cpu_ptr(&gic_rdists);
        spin_lock_init(&rd->rd_lock);
        rd->rd_base = ptr;
        rd->phys_base = d->redist_regions[region].phys_base + offset;
        pr_info("CPU%d: found redistributor %llx region %d:%pa\n", smp_processor_id(), (unsigned long long)mpidr,
                region, &rd->phys_base);
        return 0;
    }
    return 1;
}

static int gic_populate_rdist(void)
{
    if (gic_iterate_rdists(__gic_populate_rdist) == 0)
        return 0;
    WARN(true, "CPU%d: mpidr %llx has no re-distributor!\n", smp_processor_id(),
         (unsigned long long)cpu_logical_map(smp_processor_id()));
    return -ENODEV;
}

// Callback that narrows the shared feature flags by one redistributor. It always returns 1 so that
// the walk reaches them all.
static int __gic_update_rdist_properties(gic_chip_data *d, void __iomem *ptr, unsigned int region)
{
    char __iomem *p = (char __iomem *)ptr;
    u64 typer = readq_relaxed(p + GICR_TYPER);
    u32 ctlr = readl_relaxed(p + GICR_CTLR);
    // Earlier software may have left the virtual pending and property tables marked valid. Both
    // Valid bits are cleared so the redistributor stops using memory that may since have been
    // reused.
    if ((typer & GICR_TYPER_VLPIS) && (typer & GICR_TYPER_RVPEID)) {
        u64 val = readq_relaxed(p + GICR_VPENDBASER);
        if (val & GICR_VPENDBASER_Valid)
            writeq_relaxed(GICR_VPENDBASER_PendingLast, p + GICR_VPENDBASER);
        val = readq_relaxed(p + GICR_VPROPBASER);
        writeq_relaxed(val & ~GICR_VPROPBASER_Valid, p + GICR_VPROPBASER);
    }
    d->vlpi_capable &= !!(typer & GICR_TYPER_VLPIS);
    d->rvpeid_capable &= !!(typer & GICR_TYPER_RVPEID);
    // Uses rvpeid_capable as just updated by the line above, so these two must keep their order.
    d->direct_lpi_capable &= (typer & GICR_TYPER_DirectLPIS) || (ctlr & GICR_CTLR_IR) || d->rvpeid_capable;
    d->vpend_valid_dirty_capable &= !!(typer & GICR_TYPER_DIRTY);
    // RVPEID makes no sense without VLPIS, so on such a contradiction all three features are given
    // up, not just one.
    if (d->rvpeid_capable && !d->vlpi_capable) {
        WARN(true, "GICR_TYPER.RVPEID without VLPIS\n");
        d->direct_lpi_capable = d->vlpi_capable = d->rvpeid_capable = false;
    }
    unsigned int ppinum = (typer >> 27) & 0x1f;
    // Field values 1 and 2 stand for 48 and 80 PPIs: the 16 ordinary ones plus 32 or 64 extended.
    // Any other value is read as 16. The most, 64, matches the range 1056 to 1119.
    unsigned int ppis = (ppinum == 1 || ppinum == 2) ? 16 + 32 * ppinum : 16;
    if (ppis < d->ppi_nr)
        d->ppi_nr = ppis;
    return 1;
}

static void gic_update_rdist_properties(void)
{
    // Starts at the highest value so that the callback can take the minimum. If it is still there
    // afterwards no redistributor was seen, and it becomes 0 so that no loop runs over a huge
    // range.
    gic_data.ppi_nr = ~0u;
    gic_iterate_rdists(__gic_update_rdist_properties);
    if (WARN_ON(gic_data.ppi_nr == ~0u))
        gic_data.ppi_nr = 0;
    pr_info("GICv3 features: %d PPIs%s%s\n", gic_data.ppi_nr, gic_data.has_rss ? ", RSS" : "",
            gic_data.direct_lpi_capable ? ", DirectLPI" : "");
    if (gic_data.vlpi_capable)
        pr_info("GICv4 features: %s%s%s\n", gic_data.direct_lpi_capable ? "DirectLPI " : "",
                gic_data.rvpeid_capable ? "RVPEID " : "", gic_data.vpend_valid_dirty_capable ? "Valid+Dirty " : "");
}

// --- CPU interface ------------------------------------------------------------------------

static void gic_cpu_sys_reg_init(void)
{
    u64 val = read_sysreg_s(ICC_SRE_EL1);
    // Turns on the system-register interface and reads back to see whether it stuck. If a higher
    // exception level denies it, the remaining ICC registers cannot be used, so the function stops
    // there.
    if (!(val & ICC_SRE_EL1_SRE)) {
        wsys(ICC_SRE_EL1, val | ICC_SRE_EL1_SRE);
        isb();
        val = read_sysreg_s(ICC_SRE_EL1);
    }
    if (!(val & ICC_SRE_EL1_SRE)) {
        pr_err("GIC: unable to set SRE (disabled at EL2), panic ahead\n");
        return;
    }
    u32 pribits = ((read_sysreg_s(ICC_CTLR_EL1) >> ICC_CTLR_EL1_PRI_BITS_SHIFT) & 7) + 1;
    // Group 0 is accessible when the lowest implemented priority bit sticks.
    u64 pmr = read_sysreg_s(ICC_PMR_EL1);
    // With 5 priority bits this writes 1 << 3, the lowest bit implemented. If group 0 belongs to
    // the secure side, the non-secure view shifts that bit out and the register reads 0. The old
    // mask is put back before the real threshold is set.
    wsys(ICC_PMR_EL1, 1u << (8 - pribits));
    bool group0 = read_sysreg_s(ICC_PMR_EL1) != 0;
    wsys(ICC_PMR_EL1, pmr);
    wsys(ICC_PMR_EL1, GICC_INT_PRI_THRESHOLD);
    wsys(ICC_BPR1_EL1, 0);
    // Must match the chip picked in gic_irq_domain_map: drop mode needs the later write to DIR,
    // the other mode never issues one.
    wsys(ICC_CTLR_EL1, supports_deactivate ? ICC_CTLR_EL1_EOImode_drop : 0);
    isb();
    if (group0) {
        // How many of these registers exist depends on the priority bits: four for 7 or 8 bits,
        // two for 6, one for 4 or 5. The cases fall through so that only those present are
        // written, as touching a missing one would trap.
        switch (pribits) {
        case 8:
        case 7:
            wsys("s3_0_c12_c8_7", 0);
            wsys("s3_0_c12_c8_6", 0);
            fallthrough;
        case 6:
            wsys("s3_0_c12_c8_5", 0);
            fallthrough;
        case 5:
        case 4:
            wsys("s3_0_c12_c8_4", 0);
        }
        isb();
    }
    switch (pribits) {
    case 8:
    case 7:
        wsys("s3_0_c12_c9_3", 0);
        wsys("s3_0_c12_c9_2", 0);
        fallthrough;
    case 6:
        wsys("s3_0_c12_c9_1", 0);
        fallthrough;
    case 5:
    case 4:
        wsys("s3_0_c12_c9_0", 0);
    }
    isb();
    // Group 1 is enabled last, after the mask, EOI mode and leftover priority state have been set.
    wsys(ICC_IGRPEN1_EL1, 1);
    isb();

    bool rss = read_sysreg_s(ICC_CTLR_EL1) & ICC_CTLR_EL1_RSS;
    // Stored before the loop because this CPU may already be in the online mask and would then be
    // compared with itself.
    this_cpu_write(icc_rss_capable, rss);
    bool need_rss = false;
    u64 my = cpu_logical_map(smp_processor_id());
    // SGI target lists cover Aff0 0 to 15. A CPU with, say, Aff0 0x12 can only be reached through
    // a range selector, which sender and receiver must both support since IPIs go both ways.
    need_rss |= (my & 0xf0) != 0;
    int cpu;
    for_each_online_cpu(cpu) {
        u64 other = cpu_logical_map(cpu);
        bool have_rss = per_cpu(icc_rss_capable, cpu);
        need_rss |= (other & 0xf0) != 0;
        if (need_rss && (!have_rss || !rss))
            pr_crit("CPU%d (%llx) can't SGI CPU%d (%llx), no RSS\n", smp_processor_id(), (unsigned long long)my, cpu,
                    (unsigned long long)other);
    }
    static bool rss_warned;
    if (need_rss && !gic_data.has_rss && !rss_warned) {
        rss_warned = true;
        pr_crit("RSS is required but GICD doesn't support it\n");
    }
}

static void gic_cpu_init(void)
{
    // Everything below goes through this CPU's rd_base, so without a redistributor there is
    // nothing to set up.
    if (gic_populate_rdist())
        return;
    // The redistributor has to be awake before its SGI and PPI registers are programmed.
    gic_enable_redist(true);
    if ((gic_data.ppi_nr > 16 || (gic_data.typer & GICD_TYPER_ESPI)) &&
        !(read_sysreg_s(ICC_CTLR_EL1) & ICC_CTLR_EL1_ExtRange))
        WARN(true, "Distributor has extended ranges, but CPU%d doesn't\n", smp_processor_id());
    char __iomem *rbase = gic_data_rdist_sgi_base();
    // One bit per interrupt, all put in group 1. With 16 PPIs a single word is written; with 48
    // the bound is 64, so a second word at offset 4 covers the extended ones.
    for (unsigned int i = 0; i < gic_data.ppi_nr + 16; i += 32)
        writel_relaxed(~0u, rbase + GICD_IGROUPR + i / 8);
    gic_cpu_config(rbase, gic_data.ppi_nr + 16, gic_redist_wait_for_rwp);
    // Comes last, so the CPU can take interrupts only after its SGIs and PPIs have been
    // configured.
    gic_cpu_sys_reg_init();
}

static int gic_starting_cpu(unsigned int cpu)
{
    gic_cpu_init();
    // FIXME: its_cpu_init once the ITS driver exists
    return 0;
}

static int gic_cpu_pm_notifier(notifier_block *self, unsigned long cmd, void *v)
{
    // A failed entry is undone just like a real exit, since the interface may already have been
    // shut down.
    if (cmd == CPU_PM_EXIT || cmd == CPU_PM_ENTER_FAILED) {
        // GICD_CTLR.DS set means there is a single security state and the kernel controls
        // redistributor sleep. Otherwise that is left to firmware, and only the system registers
        // are set up again.
        if (readl_relaxed(dist(GICD_CTLR)) & GICD_CTLR_DS)
            gic_enable_redist(true);
        gic_cpu_sys_reg_init();
    } else if (cmd == CPU_PM_ENTER && (readl_relaxed(dist(GICD_CTLR)) & GICD_CTLR_DS)) {
        // Stops delivery to this CPU before its redistributor is put to sleep;
        // gic_cpu_sys_reg_init turns group 1 back on when the CPU returns.
        wsys(ICC_IGRPEN1_EL1, 0);
        isb();
        gic_enable_redist(false);
    }
    return NOTIFY_OK;
}

static notifier_block gic_cpu_pm_notifier_block = {.notifier_call = gic_cpu_pm_notifier};

// --- distributor ---------------------------------------------------------------------------

static unsigned int gic_spi_lines(void) { unsigned int n = 32 * ((gic_data.typer & 0x1f) + 1);
    // The count includes the 32 SGIs and PPIs: a field of 3 gives 128 lines, so 96 SPIs. The
    // highest value, 31, would give 1024 and is cut to 1020, as the last four INTIDs are special.
    return n < 1020 ? n : 1020; }
// Without the ESPI bit the count is 0 and the loops over extended registers do nothing. Otherwise
// a field of 0 gives 32 lines and 31 gives 1024, the full range from 4096 to 5119.
static unsigned int gic_espi_lines(void)
{
    return (gic_data.typer & GICD_TYPER_ESPI) ? 32 * (((gic_data.typer >> 27) & 0x1f) + 1) : 0;
}

static void gic_dist_init(void)
{
    // The distributor is switched off, and the switch-off waited for, before groups and priorities
    // change underneath it.
    writel_relaxed(0, dist(GICD_CTLR));
    gic_dist_wait_for_rwp();
    unsigned int spis = gic_spi_lines(), espis = gic_espi_lines();
    for (unsigned int i = 32; i < spis; i += 32)
        writel_relaxed(~0u, dist(GICD_IGROUPR + i / 8));
    // Extended SPIs are set up by loops here because gic_dist_config is given only the ordinary
    // line count. They are first disabled and deactivated, in case earlier software left some in
    // use.
    for (unsigned int i = 0; i < espis; i += 32) {
        writel_relaxed(~0u, dist(GICD_ICENABLERnE + i / 8));
        writel_relaxed(~0u, dist(GICD_ICACTIVERnE + i / 8));
    }
    for (unsigned int i = 0; i < espis; i += 32)
        writel_relaxed(~0u, dist(GICD_IGROUPRnE + i / 8));
    // Two configuration bits per interrupt, so one word covers 16 and i / 4 is its byte offset.
    // Zero makes them level-triggered.
    for (unsigned int i = 0; i < espis; i += 16)
        writel_relaxed(0, dist(GICD_ICFGRnE + i / 4));
    // One priority byte per interrupt, hence a step of 4 and the same default priority four times
    // in a word.
    for (unsigned int i = 0; i < espis; i += 4)
        writel_relaxed(GICD_INT_DEF_PRI_X4, dist(GICD_IPRIORITYRnE + i));
    gic_dist_config(gic_data.dist_base, spis, nullptr);
    u32 val = GICD_CTLR_ARE_NS | GICD_CTLR_ENABLE_G1A | GICD_CTLR_ENABLE_G1;
    if (gic_data.typer2 & GICD_TYPER2_nASSGIcap) {
        pr_info("Enabling SGIs without active state\n");
        val |= GICD_CTLR_nASSGIreq;
    }
    writel_relaxed(val, dist(GICD_CTLR));
    gic_dist_wait_for_rwp();
    // The route registers work only with affinity routing on, so this must follow the GICD_CTLR
    // write and its wait. Each SPI starts out on the CPU running this code, until gic_set_affinity
    // moves it.
    u64 affinity = gic_cpu_to_affinity(smp_processor_id());
    for (unsigned int i = 32; i < spis; i++)
        writeq_relaxed(affinity, dist(GICD_IROUTER + i * 8));
    for (unsigned int i = 0; i < espis; i++)
        writeq_relaxed(affinity, dist(GICD_IROUTERnE + i * 8));
}

static bool gic_enable_quirk_msm8996(void *data)
{
    ((gic_chip_data *)data)->flags |= FLAGS_WORKAROUND_GICR_WAKER_MSM8996;
    return true;
}
static bool gic_enable_quirk_mtk_gicr(void *data)
{
    ((gic_chip_data *)data)->flags |= FLAGS_WORKAROUND_MTK_GICR_SAVE;
    return true;
}
// Edits the cached typer, not the hardware: with the ESPI bit gone gic_espi_lines returns 0 and
// extended SPIs are never touched. It has to run before anything uses the line counts.
static bool gic_enable_quirk_hip06_07(void *data)
{
    gic_chip_data *d = (gic_chip_data *)data;
    if (d->typer & GICD_TYPER_ESPI) {
        d->typer &= ~(3u << 8);
        return true;
    }
    return false;
}
// Only records the flag; gic_init_bases then skips the read of GICD_TYPER2 on this hardware.
static bool gic_enable_quirk_cavium_38539(void *data)
{
    ((gic_chip_data *)data)->flags |= FLAGS_WORKAROUND_CAVIUM_ERRATUM_38539;
    return true;
}
// FIXME: the T241 alias windows need the SMCCC SoC-ID call; the quirk is
// recognised but never applies until that exists.
static bool gic_enable_quirk_nvidia_t241(void *data) { return false; }

// One table serves two passes: gic_v3_of_init offers it the device-tree node, gic_init_bases the
// value of GICD_IIDR. Rows for the first have a compatible string or a property, rows for the
// second an ID and mask. The empty row ends the table.
static const gic_quirk gic_quirks[] = {
    {"GICv3: Qualcomm MSM8996 broken firmware", "qcom,msm8996-gic-v3", nullptr, gic_enable_quirk_msm8996, 0, 0},
    {"GICv3: Mediatek Chromebook GICR save problem", nullptr, "mediatek,broken-save-restore-fw",
     gic_enable_quirk_mtk_gicr, 0, 0},
    {"GICv3: HIP06 erratum 161010803", nullptr, nullptr, gic_enable_quirk_hip06_07, 0x0204043b, 0xffffffff},
    {"GICv3: HIP07 erratum 161010803", nullptr, nullptr, gic_enable_quirk_hip06_07, 0x00000000, 0xffffffff},
    {"GICv3: Cavium erratum 38539", nullptr, nullptr, gic_enable_quirk_cavium_38539, 0xa000034c, 0xe8f00fff},
    {"GICv3: NVIDIA erratum T241-FABRIC-4", nullptr, nullptr, gic_enable_quirk_nvidia_t241, 0x0402043b,
     0xffffffff},
    {},
};

static int gic_init_bases(u64 dist_phys_base, void __iomem *dist_base, gicr_region *rdist_regs,
                          u32 nr_redist_regions, u64 redist_stride, fwnode_handle *handle)
{
    if (!cpu_entered_at_el2())
        supports_deactivate = false;
    if (supports_deactivate)
        pr_info("GIC: Using split EOI/Deactivate mode\n");

    // The fields are set one by one and flags is left alone, because the device-tree quirk pass
    // has already stored its bits there. dist() works only from the dist_base assignment on.
    gic_data.fwnode = handle;
    gic_data.dist_phys_base = dist_phys_base;
    gic_data.dist_base = dist_base;
    gic_data.redist_regions = rdist_regs;
    gic_data.nr_redist_regions = nr_redist_regions;
    gic_data.redist_stride = redist_stride;
    gic_data.typer = readl_relaxed(dist(GICD_TYPER));
    // Runs after typer is cached, since a quirk may edit it, and before typer2 is read, since a
    // quirk may forbid that.
    gic_enable_quirks(readl_relaxed(dist(GICD_IIDR)), gic_quirks, &gic_data);

    pr_info("%d SPIs implemented\n", gic_spi_lines() - 32);
    pr_info("%d Extended SPIs implemented\n", gic_espi_lines());
    if (!(gic_data.flags & FLAGS_WORKAROUND_CAVIUM_ERRATUM_38539))
        gic_data.typer2 = readl_relaxed(dist(GICD_TYPER2));

    gic_data.domain = irq_domain_create_tree(handle, &gic_irq_domain_ops, &gic_data);
    gic_data.vlpi_capable = gic_data.rvpeid_capable = gic_data.direct_lpi_capable =
        gic_data.vpend_valid_dirty_capable = true;
    // Without a domain nothing can be dispatched. This is the only failure returned, and it comes
    // before the root handler is installed, so the caller may still unmap everything.
    if (WARN_ON(!gic_data.domain))
        return -ENOMEM;
    irq_domain_update_bus_token(gic_data.domain, DOMAIN_BUS_WIRED);

    gic_data.has_rss = gic_data.typer & GICD_TYPER_RSS;
    if (gic_data.typer & GICD_TYPER_MBIS) {
        // FIXME: message-based SPIs come with their driver
        pr_err("Failed to initialize MBIs\n");
    }
    set_handle_irq(gic_handle_irq);
    // Has to precede gic_cpu_init, which sizes its register loops by ppi_nr, and follow has_rss,
    // which it prints.
    gic_update_rdist_properties();
    gic_dist_init();
    // Sets up the boot CPU directly. The hotplug state is then registered in its nocalls form, so
    // the callback runs for CPUs that start later and not again here.
    gic_cpu_init();

    // the SGIs the SMP code uses as IPIs
    // a fixed state can only fail when it is taken twice: a bug
    WARN_ON(cpuhp_setup_state_nocalls(CPUHP_AP_IRQ_GIC_STARTING, "irqchip/arm/gicv3:starting", gic_starting_cpu,
                                      nullptr) < 0);
    irq_fwspec sgi_fwspec = {};
    sgi_fwspec.fwnode = gic_data.fwnode;
    sgi_fwspec.param_count = 1;
    sgi_fwspec.param[0] = 0;
    // Asks for eight interrupts starting at SGI 0. The domain maps them in sequence, so base_sgi +
    // 3 is SGI 3, and the SMP code needs only the base and the count. A failure is reported but
    // does not fail the probe.
    int base_sgi = irq_domain_alloc_irqs(gic_data.domain, 8, -1, &sgi_fwspec);
    if (WARN_ON(base_sgi <= 0))
        pr_warn("Failed to allocate IPIs\n");
    else
        set_smp_ipi_range(base_sgi, 8);

    cpu_pm_register_notifier(&gic_cpu_pm_notifier_block);
    // FIXME: the ITS (LPIs) and GICv2m frames come with the MSI work
    (void)gic_dist_supports_lpis;
    return 0;
}

// Reads the architecture ID from the mapped registers, so a wrong address or another GIC version
// is caught before anything is written.
static int gic_validate_dist_version(void __iomem *dist_base)
{
    u32 reg = readl_relaxed((char __iomem *)dist_base + GICD_PIDR2) & GIC_PIDR2_ARCH_MASK;
    return reg == GIC_PIDR2_ARCH_GICv3 || reg == GIC_PIDR2_ARCH_GICv4 ? 0 : -ENODEV;
}

int __init gic_v3_of_init(device_node *node, device_node *parent)
{
    resource res;
    if (of_address_to_resource(node, 0, &res)) {
        pr_err("%pOF: unable to map gic dist registers\n", node);
        return -ENXIO;
    }
    // The end of a resource is inclusive, hence the + 1.
    void __iomem *dist_base = ioremap(res.start, res.end - res.start + 1);
    if (!dist_base) {
        pr_err("%pOF: unable to map gic dist registers\n", node);
        return -ENOMEM;
    }
    int err = gic_validate_dist_version(dist_base);
    if (err) {
        pr_err("%pOF: no distributor detected, giving up\n", node);
        goto out_unmap_dist;
    }
    {
        u32 nr_redist_regions;
        if (of_property_read_u32(node, "#redistributor-regions", &nr_redist_regions))
            nr_redist_regions = 1;
        gicr_region *rdist_regs = (gicr_region *)kcalloc(nr_redist_regions, sizeof(*rdist_regs), GFP_KERNEL);
        if (!rdist_regs) {
            err = -ENOMEM;
            goto out_unmap_dist;
        }
        // Counts the regions mapped so far. It is declared outside the loop because the cleanup
        // path needs it: if region 2 fails, i is 2 and regions 0 and 1 are unmapped.
        u32 i;
        for (i = 0; i < nr_redist_regions; i++) {
            resource r;
            // Address 0 of the node is the distributor, so redistributor region i is at index 1 +
            // i.
            if (of_address_to_resource(node, 1 + i, &r) ||
                !(rdist_regs[i].redist_base = ioremap(r.start, r.end - r.start + 1))) {
                pr_err("%pOF: couldn't map region %d\n", node, i);
                err = -ENODEV;
                goto out_unmap_rdist;
            }
            rdist_regs[i].phys_base = r.start;
        }
        u64 redist_stride;
        if (of_property_read_u64(node, "redistributor-stride", &redist_stride))
            redist_stride = 0;
        // Has to come before gic_init_bases, which acts on the flags set here.
        gic_enable_of_quirks(node, gic_quirks, &gic_data);
        err = gic_init_bases(res.start, dist_base, rdist_regs, nr_redist_regions, redist_stride,
                             of_fwnode_handle(node));
        if (err)
            goto out_unmap_rdist;
        // FIXME: PPI partitions and the hypervisor's view of the virtual
        // interface come with their users.
        return 0;
    // The labels fall through in reverse order of acquisition: regions, their array, then the
    // distributor. On success none of this runs, because gic_data keeps pointing at the mappings
    // and the array.
    out_unmap_rdist:
        for (u32 j = 0; j < i; j++)
            iounmap(rdist_regs[j].redist_base);
        kfree(rdist_regs);
    }
out_unmap_dist:
    iounmap(dist_base);
    return err;
}
