// Once the kernel is unmapped at user level, its own mappings must not be
// global: a global translation survives the switch to the user's tables.
// A kernel that started with global mappings rewrites them all, once, on
// every online CPU together (the boot CPU walks, the others park on the
// empty table meanwhile).
#include <ovrel/kernel.h>
#include <ovrel/cpumask.h>
#include <ovrel/gfp.h>
#include <ovrel/mm.h>
#include <ovrel/panic.h>
#include <ovrel/percpu.h>
#include <asm/barrier.h>
#include <asm/cpufeature.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/smp.h>
#include <asm/sysreg.h>

extern "C" char idmap_pg_dir[], reserved_pg_dir[];
extern "C" void idmap_kpti_install_ng_mappings(int cpu, int num_secondaries, phys_addr_t temp_pgd,
                                               unsigned long temp_pte_va);

// The temporary table maps its own last-level page at this 2 MB-aligned
// address, so that the walk can write that page's entries while it runs.
#define KPTI_NG_TEMP_VA (-(1UL << PMD_SHIFT))
// One table page per level.
#define KPTI_NG_ORDER 2

static phys_addr_t kpti_ng_temp_alloc;

// Table pages of the temporary table, from the top of the block down: the
// top level is the highest page, the last level the lowest, which is the
// page the table maps.
static phys_addr_t kpti_ng_pgd_alloc(int shift)
{
    kpti_ng_temp_alloc -= PAGE_SIZE;
    return kpti_ng_temp_alloc;
}

static void kpti_flush_local_tlb(void)
{
    dsb(nshst);
    __asm__ volatile("tlbi vmalle1" ::: "memory");
    dsb(nsh);
    isb();
}

static void kpti_set_t0sz(u64 t0sz)
{
    write_sysreg((read_sysreg(tcr_el1) & ~0x3fUL) | t0sz, tcr_el1);
    isb();
}

void kpti_install_ng_mappings(const cpu_capability *cap)
{
    int cpu = smp_processor_id();
    unsigned long alloc = 0;
    phys_addr_t temp_pgd = 0;

    if (arm64_use_ng_mappings)
        return;

    if (!cpu) {
        alloc = __get_free_pages(GFP_ATOMIC | __GFP_ZERO, KPTI_NG_ORDER);
        if (!alloc)
            panic("Failed to allocate the temporary table for non-global kernel mappings\n");
        temp_pgd = __pa(alloc) + ((1UL << KPTI_NG_ORDER) - 1) * PAGE_SIZE;
        kpti_ng_temp_alloc = temp_pgd;
        __create_pgd_mapping((u64 *)__va(temp_pgd), __pa(alloc), KPTI_NG_TEMP_VA, PAGE_SIZE,
                             _PAGE_KERNEL, kpti_ng_pgd_alloc, 0);
    }

    // Nothing may be taken while TTBR1 holds other tables: the vectors
    // themselves are out of reach.
    unsigned long daif = read_sysreg(daif);
    __asm__ volatile("msr daifset, #0xf" ::: "memory");

    kpti_set_t0sz(__builtin_clzl(__pa_symbol(_end) | GENMASK(47, 0)));
    write_sysreg(__pa_symbol(idmap_pg_dir), ttbr0_el1);
    isb();
    kpti_flush_local_tlb();

    auto remap = (void (*)(int, int, phys_addr_t, unsigned long))__pa_symbol(
        idmap_kpti_install_ng_mappings);
    remap(cpu, (int)num_online_cpus() - 1, temp_pgd, KPTI_NG_TEMP_VA);

    write_sysreg(__pa_symbol(reserved_pg_dir), ttbr0_el1);
    isb();
    kpti_flush_local_tlb();
    kpti_set_t0sz(64 - VA_BITS);
    write_sysreg(daif, daif);

    if (!cpu) {
        free_pages(alloc, KPTI_NG_ORDER);
        arm64_use_ng_mappings = true;
    }
}
