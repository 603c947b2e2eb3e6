// The ASID allocator.
//
// Locking: cpu_asid_lock (interrupts off) protects the bitmaps, the kept
// ids, the pinned counts and roll-over. The switch fast path is one relaxed
// compare-and-exchange on the CPU's active id: a roll-over exchanges every
// active id with 0, so either the switching CPU sees 0 and takes the lock,
// or the roll-over sees its id and keeps it.
#define pr_fmt(fmt) fmt
#include <asm/mmu_context.h>
#include <ovrel/kernel.h>
#include <ovrel/bitmap.h>
#include <ovrel/bitops.h>
#include <ovrel/find.h>
#include <ovrel/cpumask.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/panic.h>
#include <ovrel/slab.h>
#include <ovrel/spinlock.h>
#include <ovrel/string.h>
#include <ovrel/bug.h>

#define ASID_FIRST_VERSION (1UL << 16)

static unsigned int asid_bits;
static atomic64_t asid_generation;
static unsigned long *asid_map;
static unsigned long *pinned_asid_map;
static unsigned long nr_pinned_asids, max_pinned_asids;
static bool kpti_asids;
static atomic64_t active_asids[NR_CPUS];
static u64 reserved_asids[NR_CPUS];
static cpumask tlb_flush_pending;
static unsigned long cur_idx = 1;
static DEFINE_SPINLOCK(cpu_asid_lock);

static inline unsigned long num_user_asids(void) { return 1UL << asid_bits; }
static inline u64 ctxid2asid(u64 id) { return id & ((1UL << asid_bits) - 1); }
static inline bool asid_gen_match(u64 id)
{
    return !((id ^ (u64)atomic64_read(&asid_generation)) >> asid_bits);
}

unsigned int asid_width(void) { return asid_bits; }

// Every odd ASID taken: the kernel view uses even ones, the user view n | 1.
static void set_kpti_asid_bits(unsigned long *map)
{
    memset(map, 0xaa, BITS_TO_LONGS(num_user_asids()) * sizeof(unsigned long));
}

static void set_reserved_asid_bits(void)
{
    if (pinned_asid_map)
        bitmap_copy(asid_map, pinned_asid_map, num_user_asids());
    else if (kpti_asids)
        set_kpti_asid_bits(asid_map);
    else
        bitmap_zero(asid_map, num_user_asids());
}

static void flush_context(void)
{
    set_reserved_asid_bits();
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        u64 asid = (u64)atomic64_xchg(&active_asids[cpu], 0);
        // a CPU that has not switched since the last roll-over keeps its id
        if (asid == 0)
            asid = reserved_asids[cpu];
        __set_bit(ctxid2asid(asid), asid_map);
        reserved_asids[cpu] = asid;
    }
    cpumask_setall(&tlb_flush_pending);
}

static bool check_update_reserved_asid(u64 asid, u64 newasid)
{
    bool hit = false;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (reserved_asids[cpu] == asid) {
            hit = true;
            reserved_asids[cpu] = newasid;
        }
    }
    return hit;
}

static u64 new_context(mm_context *ctx)
{
    u64 asid = (u64)atomic64_read(&ctx->id);
    u64 generation = (u64)atomic64_read(&asid_generation);

    if (asid != 0) {
        u64 newasid = ctxid2asid(asid) | generation;
        // running somewhere at the roll-over: the id was kept for it
        if (check_update_reserved_asid(asid, newasid))
            return newasid;
        if (refcount_read(&ctx->pinned))
            return newasid;
        // the old ASID is still free in the new generation
        if (!__test_and_set_bit(ctxid2asid(asid), asid_map))
            return newasid;
    }

    asid = find_next_zero_bit(asid_map, num_user_asids(), cur_idx);
    if (asid == num_user_asids()) {
        generation = (u64)atomic64_add_return(ASID_FIRST_VERSION, &asid_generation);
        flush_context();
        asid = find_next_zero_bit(asid_map, num_user_asids(), 1);
    }
    __set_bit(asid, asid_map);
    cur_idx = asid;
    return asid | generation;
}

u64 asid_switch_context(mm_context *ctx, unsigned int cpu)
{
    u64 asid = (u64)atomic64_read(&ctx->id);
    s64 old_active = atomic64_read(&active_asids[cpu]);
    if (old_active && asid_gen_match(asid) &&
        atomic64_cmpxchg(&active_asids[cpu], old_active, (s64)asid) == old_active)
        return asid;

    unsigned long flags;
    spin_lock_irqsave(&cpu_asid_lock, flags);
    asid = (u64)atomic64_read(&ctx->id);
    if (!asid_gen_match(asid)) {
        asid = new_context(ctx);
        atomic64_set(&ctx->id, (s64)asid);
    }
    if (cpumask_test_and_clear_cpu(cpu, &tlb_flush_pending))
        asid_flush_local_tlb();
    atomic64_set(&active_asids[cpu], (s64)asid);
    spin_unlock_irqrestore(&cpu_asid_lock, flags);
    return asid;
}

unsigned long arm64_mm_context_get(mm_context *ctx)
{
    if (!pinned_asid_map)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&cpu_asid_lock, flags);
    u64 asid = (u64)atomic64_read(&ctx->id);
    if (!refcount_inc_not_zero(&ctx->pinned)) {
        if (nr_pinned_asids >= max_pinned_asids) {
            asid = 0;
        } else {
            if (!asid_gen_match(asid)) {
                asid = new_context(ctx);
                atomic64_set(&ctx->id, (s64)asid);
            }
            nr_pinned_asids++;
            __set_bit(ctxid2asid(asid), pinned_asid_map);
            refcount_set(&ctx->pinned, 1);
        }
    }
    spin_unlock_irqrestore(&cpu_asid_lock, flags);
    asid = ctxid2asid(asid);
    if (asid && kpti_asids)
        asid |= 1; // the user view
    return asid;
}

void arm64_mm_context_put(mm_context *ctx)
{
    if (!pinned_asid_map)
        return;
    unsigned long flags;
    spin_lock_irqsave(&cpu_asid_lock, flags);
    u64 asid = ctxid2asid((u64)atomic64_read(&ctx->id));
    if (refcount_dec_and_test(&ctx->pinned)) {
        __clear_bit(asid, pinned_asid_map);
        nr_pinned_asids--;
    }
    spin_unlock_irqrestore(&cpu_asid_lock, flags);
}

#ifdef VMOVREL_HOST
static void asids_no_memory(unsigned long count) { BUG(); }
#else
static void asids_no_memory(unsigned long count)
{
    panic("Failed to allocate bitmap for %lu ASIDs\n", count);
}
#endif

static unsigned int get_cpu_asid_bits(u64 mmfr0)
{
    unsigned int fld = (mmfr0 >> 4) & 0xf;
    switch (fld) {
    case 0:
        return 8;
    case 2:
        return 16;
    default:
        pr_warn("CPU%d: Unknown ASID size (%d); assuming 8-bit\n", 0, fld);
        return 8;
    }
}

void asids_setup(u64 mmfr0)
{
    asid_bits = get_cpu_asid_bits(mmfr0);
    atomic64_set(&asid_generation, ASID_FIRST_VERSION);
    cur_idx = 1;
    kfree(asid_map);
    kfree(pinned_asid_map);
    asid_map = (unsigned long *)kcalloc(BITS_TO_LONGS(num_user_asids()), sizeof(unsigned long),
                                        GFP_KERNEL);
    if (!asid_map)
        asids_no_memory(num_user_asids());
    pinned_asid_map = (unsigned long *)kcalloc(BITS_TO_LONGS(num_user_asids()),
                                               sizeof(unsigned long), GFP_KERNEL);
    nr_pinned_asids = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        atomic64_set(&active_asids[cpu], 0);
        reserved_asids[cpu] = 0;
    }
    cpumask_clear(&tlb_flush_pending);
    // the capabilities are not final yet: assume the kernel is unmapped
    set_kpti_asid_bits(asid_map);
}

void asids_set_limit(bool kernel_unmapped, unsigned int possible_cpus)
{
    unsigned long num_available_asids = num_user_asids();
    kpti_asids = kernel_unmapped;
    if (kernel_unmapped) {
        num_available_asids /= 2;
        if (pinned_asid_map)
            set_kpti_asid_bits(pinned_asid_map);
    }
    // one ASID per CPU could be kept at a roll-over, plus the one being
    // allocated, plus ASID 0
    WARN_ON(num_available_asids - 1 <= possible_cpus);
    pr_info("ASID allocator initialised with %lu entries\n", num_available_asids);
    max_pinned_asids = num_available_asids - possible_cpus - 2;
}

#ifndef VMOVREL_HOST
#include <asm/cpufeature.h>
#include <asm/sysreg.h>
#include <asm/barrier.h>
#include <ovrel/init.h>
#include <ovrel/mm_types.h>
#include <asm/memory.h>

void asid_flush_local_tlb(void)
{
    dsb(nshst);
    __asm__ volatile("tlbi vmalle1" ::: "memory");
    dsb(nsh);
    isb();
}

void cpu_do_switch_mm(phys_addr_t pgd_phys, mm_context *ctx)
{
    u64 asid = (u64)atomic64_read(&ctx->id) & 0xffff;
    u64 ttbr0 = pgd_phys;
    if (system_has_cap(ARM64_HAS_CNP) && asid)
        ttbr0 |= 1; // common not private
    u64 ttbr1 = (read_sysreg(ttbr1_el1) & ~(0xffffUL << 48)) | (asid << 48);
    write_sysreg(ttbr1, ttbr1_el1);
    isb();
    write_sysreg(ttbr0, ttbr0_el1);
    isb();
}

extern "C" u64 reserved_pg_dir[];
extern "C" u64 swapper_pg_dir[];
void arm64_apply_bp_hardening(void);

// The user half walks the reserved empty table until a user table is loaded.
static void cpu_set_reserved_ttbr0(void)
{
    write_sysreg(__pa_symbol(reserved_pg_dir), ttbr0_el1);
    isb();
}

void cpu_switch_mm(u64 *pgd, mm_struct *mm)
{
    BUG_ON(pgd == swapper_pg_dir);
    cpu_set_reserved_ttbr0();
    cpu_do_switch_mm(virt_to_phys(pgd), &mm->context);
}

void check_and_switch_context(mm_struct *mm)
{
    // with common-not-private tables, TLB entries of the old table may be
    // shared with other CPUs: leave it before the ASID changes
    if (system_has_cap(ARM64_HAS_CNP))
        cpu_set_reserved_ttbr0();
    asid_switch_context(&mm->context, smp_processor_id());
    arm64_apply_bp_hardening();
    cpu_switch_mm(mm->pgd, mm);
}

void verify_cpu_asid_bits(void)
{
    unsigned int bits = get_cpu_asid_bits(read_sysreg(id_aa64mmfr0_el1));
    if (bits < asid_bits) {
        // the boot CPU may already have handed out ASIDs this one lacks
        pr_crit("CPU%d: smaller ASID size(%u) than boot CPU (%u)\n", smp_processor_id(), bits,
                asid_bits);
        cpu_park_panic();
    }
}

static int __init asids_init(void)
{
    asids_setup(read_sysreg(id_aa64mmfr0_el1));
    return 0;
}
early_initcall(asids_init);

static int __init asids_update_limit(void)
{
    asids_set_limit(system_has_cap(ARM64_UNMAP_KERNEL_AT_EL0), num_possible_cpus());
    return 0;
}
arch_initcall(asids_update_limit);
#endif
