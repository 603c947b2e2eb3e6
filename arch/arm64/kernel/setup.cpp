// Architecture set-up of the boot CPU: its identity, the device tree, the
// command line, firmware interfaces and the CPU map.
#define pr_fmt(fmt) fmt
#include <ovrel/kernel.h>
#include <ovrel/init.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/of_fdt.h>
#include <ovrel/memblock.h>
#include <ovrel/mm.h>
#include <ovrel/early_ioremap.h>
#include <ovrel/psci.h>
#include <ovrel/sched.h>
#include <ovrel/serial_core.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/memory.h>
#include <asm/sections.h>
#include <asm/smp.h>
#include <ovrel/percpu.h>
#include <asm/sysreg.h>
#include <asm/barrier.h>
#include <asm/setup.h>
#include <ovrel/efi.h>
#include <asm/alternative.h>
#include <ovrel/reboot.h>
#include <ovrel/ioport.h>
#include <ovrel/panic.h>
#include <asm/cache.h>

u64 __cpu_logical_map[NR_CPUS] = {[0 ... NR_CPUS - 1] = INVALID_HWID};
static bool arm64_kaslr_needs_ng;
phys_addr_t __fdt_pointer;
extern "C" u64 reserved_pg_dir[];

void set_cpu_logical_map(unsigned int cpu, u64 hwid) { __cpu_logical_map[cpu] = hwid; }

void smp_setup_processor_id(void)
{
    u64 mpidr = read_sysreg(mpidr_el1) & MPIDR_HWID_BITMASK;
    set_cpu_logical_map(0, mpidr);
    pr_info("Booting Ovrel on physical CPU 0x%010lx [0x%08x]\n", (unsigned long)mpidr,
            (unsigned)read_sysreg(midr_el1));
}

// Whether kernel mappings must be non-global (randomized kernel without E0PD,
// except on CPUs that must not use non-global kernel mappings).
static bool kaslr_requires_kpti(void)
{
    if ((read_sysreg_s("s3_0_c0_c7_2") >> 60) & 0xf) // ID_AA64MMFR2_EL1.E0PD
        return false;
    u32 midr = (u32)read_sysreg(midr_el1);
    u32 model = midr & 0xff0ffff0u;
    u32 var_rev = ((midr >> 20) & 0xf) << 4 | (midr & 0xf);
    if ((model == 0x430f0a10u && var_rev <= 0x11) || (model == 0x430f0a20u && var_rev == 0))
        return false; // the CPUs of the "Cavium erratum 27456" list
    return kimage_vaddr != KIMAGE_VADDR;
}

static void __init setup_machine_fdt(phys_addr_t dt_phys)
{
    int size = 0;
    void *dt_virt = fixmap_remap_fdt(dt_phys, &size);
    if (!dt_virt || !early_init_dt_scan(dt_virt)) {
        pr_crit("\nError: invalid device tree blob at physical address %pa (virtual address 0x%px)\n"
                "The dtb must be 8-byte aligned and must not exceed 2 MB in size\n"
                "\nPlease check your bootloader.",
                &dt_phys, dt_virt);
        for (;;)
            cpu_relax();
    }
    memblock_reserve(dt_phys, size);
    // from now on the tree is only read
    fixmap_remap_fdt(dt_phys, &size, PAGE_KERNEL_RO);
    const char *name = of_flat_dt_get_machine_name();
    if (name) {
        pr_info("Machine model: %s\n", name);
        dump_stack_set_arch_desc("%s (DT)", name);
    }
}

// Drops the identity map: TTBR0 gets the empty table and T0SZ goes back to
// the 48-bit user range.
static void cpu_uninstall_idmap(void)
{
    write_sysreg(__pa_symbol(reserved_pg_dir), ttbr0_el1);
    isb();
    __asm__ volatile("tlbi vmalle1\n dsb nsh\n isb" ::: "memory");
    u64 tcr = read_sysreg(tcr_el1);
    tcr = (tcr & ~0x3fUL) | 16;
    write_sysreg(tcr, tcr_el1);
    isb();
}

// Hash of the MPIDR affinity bytes into one contiguous field.
static void __init smp_build_mpidr_hash(void)
{
    u64 mask = 0;
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (cpu_logical_map(cpu) != INVALID_HWID)
            mask |= cpu_logical_map(cpu) ^ cpu_logical_map(0);
    pr_debug("mask of set bits %#llx\n", (unsigned long long)mask);
    static const unsigned offs[4] = {0, 8, 16, 32};
    unsigned low[4], bits[4], total = 0, shift[4];
    for (int i = 0; i < 4; i++) {
        u8 byte = (mask >> offs[i]) & 0xff;
        if (!byte) {
            low[i] = bits[i] = 0;
        } else {
            low[i] = __builtin_ctz(byte);
            bits[i] = (32 - __builtin_clz(byte)) - low[i];
        }
    }
    for (int i = 0; i < 4; i++) {
        unsigned below = 0;
        for (int j = 0; j < i; j++)
            below += bits[j];
        shift[i] = offs[i] + low[i] - below;
        total += bits[i];
    }
    pr_debug("MPIDR hash: aff0[%u] aff1[%u] aff2[%u] aff3[%u] mask[%#llx] bits[%u]\n", shift[0],
             shift[1], shift[2], shift[3], (unsigned long long)mask, total);
    if ((1UL << total) > 4UL * nr_cpu_ids)
        pr_warn("Large number of MPIDR hash buckets detected\n");
}

// The kernel image and every memory region in the memory resource tree:
// regions kept out of the linear map are "reserved" (not busy, widened to
// whole pages), the rest "System RAM" (busy, narrowed to whole pages); the
// image's code and data become children of the RAM that holds them.
static resource kernel_code = {0, 0, "Kernel code", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY,
                               IORES_DESC_NONE, nullptr, nullptr, nullptr};
static resource kernel_data = {0, 0, "Kernel data", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY,
                               IORES_DESC_NONE, nullptr, nullptr, nullptr};

// A range that overlaps a resource already in the tree without containing
// it is left out with a warning; boot goes on without that entry.
static void __init insert_standard_resource(resource *res)
{
    resource *conflict = insert_resource_conflict(&iomem_resource, res);
    if (conflict)
        pr_warn("%s %pR conflicts with %s %pR; left out of the resource tree\n", res->name, res,
                conflict->name, conflict);
}

static void __init request_standard_resources(void)
{
    kernel_code.start = __pa_symbol(_stext);
    kernel_code.end = __pa_symbol(__init_begin) - 1;
    kernel_data.start = __pa_symbol(_sdata);
    // The boot page tables at the end of the image go back to the allocator
    // once paging_init has switched away from them: the data claim stops
    // before them, or it would cover pages that others allocate and claim.
    kernel_data.end = __pa_symbol(init_pg_dir) - 1;
    insert_standard_resource(&kernel_code);
    insert_standard_resource(&kernel_data);

    size_t size = memblock.memory.used_entries * sizeof(resource);
    resource *res = (resource *)memblock_alloc_try_nid(size, L1_CACHE_BYTES, 0,
                                                       MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
    if (!res)
        panic("%s: Failed to allocate %zu bytes\n", "request_standard_resources", size);
    int i = 0;
    for_each_memblock_entry(&memblock.memory, region) {
        resource *r = &res[i++];
        phys_addr_t end = region->base + region->size;
        if (region->flags & MEMBLOCK_NOMAP) {
            r->name = "reserved";
            r->flags = IORESOURCE_MEM;
            r->start = region->base & PAGE_MASK;
            r->end = PAGE_ALIGN(end) - 1;
        } else {
            r->name = "System RAM";
            r->flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
            r->start = PAGE_ALIGN(region->base);
            r->end = (end & PAGE_MASK) - 1;
        }
        r->desc = IORES_DESC_NONE;
        insert_standard_resource(r);
    }
}

void __init setup_arch(char **cmdline_p)
{
    setup_initial_init_mm(_stext, _etext, _edata, _end);
    *cmdline_p = boot_cmdline_text;
    arm64_kaslr_needs_ng = kaslr_requires_kpti();
    arm64_use_ng_mappings = arm64_kaslr_needs_ng;
    early_fixmap_init();
    early_ioremap_init();
    setup_machine_fdt(boot_fdt_phys);
    parse_early_param();

    // debug and SError exceptions on; interrupts stay masked
    __asm__ volatile("msr daif, %0" ::"r"(0xc0UL));
    cpu_uninstall_idmap();

    efi_init();
    if (!efi_booted() && (__pa_symbol(_text) & (SZ_2M - 1)))
        pr_warn("[Firmware Bug]: Kernel image misaligned at boot, please fix your bootloader!\n");

    arm64_memblock_init();
    paging_init();
    // the NUMA set-up in bootmem_init reads the nodes from the live tree
    unflatten_device_tree();
    bootmem_init();

    request_standard_resources();

    if (earlycon_acpi_spcr_enable)
        early_init_dt_scan_chosen_stdout();

    early_ioremap_reset();
    psci_dt_init();
    smp_init_cpus();
    smp_build_mpidr_hash();

    if (saved_boot_regs[1] || saved_boot_regs[2] || saved_boot_regs[3])
        pr_err("WARNING: x1-x3 nonzero in violation of boot protocol:\n"
               "\tx1: %016llx\n\tx2: %016llx\n\tx3: %016llx\n"
               "This indicates a broken bootloader or old kernel\n",
               (unsigned long long)saved_boot_regs[1], (unsigned long long)saved_boot_regs[2],
               (unsigned long long)saved_boot_regs[3]);
}

void cpuinfo_store_boot_cpu(void); // asm/cpufeature.h, whose kaslr_requires_kpti differs

void smp_prepare_boot_cpu(void)
{
    // from here on the boot CPU uses its own unit of the per-CPU areas
    write_sysreg(__per_cpu_offset[0], tpidr_el1);
    cpuinfo_store_boot_cpu();
    // what the boot CPU alone decides is patched before anything else runs
    apply_boot_alternatives();
}

// Machine hooks of the reboot paths.
void machine_power_off(void)
{
    local_irq_disable();
    smp_send_stop();
    do_kernel_power_off();
    pr_emerg("Power off not supported\n");
    for (;;)
        cpu_relax();
}

void machine_halt(void)
{
    local_irq_disable();
    smp_send_stop();
    for (;;)
        wfi();
}

void machine_restart(char *cmd)
{
    local_irq_disable();
    smp_send_stop();
    do_kernel_restart(cmd);
    pr_emerg("Reboot failed -- System halted\n");
    for (;;)
        wfi();
}

void machine_emergency_restart(void) { machine_restart(nullptr); }
