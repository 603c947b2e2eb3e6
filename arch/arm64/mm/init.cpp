// The kernel's view of physical memory: boot memory trimmed to what the
// linear map can cover, the "mem=" limit, the kernel image and the initial
// RAM disk reserved, the zone limits, and the memory map's placement.
#define pr_fmt(fmt) fmt
#include <asm/barrier.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/hugetlb.h>
#include <asm/sections.h>
#include <asm/setup.h>
#include <asm/sysreg.h>
#include <asm/zone_limits.h>
#include <ovrel/kernel.h>
#include <ovrel/memblock.h>
#include <ovrel/of_reserved_mem.h>
#include <ovrel/mm.h>
#include <ovrel/init.h>
#include <ovrel/initrd.h>
#include <ovrel/cmdline.h>
#include <ovrel/printk.h>
#include <ovrel/panic.h>
#include <ovrel/notifier.h>
#include <ovrel/bug.h>
#include <ovrel/sparse.h>
#include <ovrel/mmzone.h>
#include <ovrel/arch_topology.h>
#include <ovrel/crash_core.h>
#include <ovrel/errno.h>
#include <ovrel/ioport.h>
#include <ovrel/mm_types.h>

#define ARM64_MEMSTART_ALIGN SZ_1G

extern "C" {
s64 memstart_addr = -1;
}
// "mem=": all-ones until set.
phys_addr_t mem_limit_bytes = PHYS_ADDR_MAX;
phys_addr_t dma_zone_end;
unsigned int dma_zone_bits;
bool crash_page_granular;
void *high_memory;
unsigned long frame_limit, boot_min_frame;
// Zone maxima (frames), for the zone set-up.
static unsigned long arm64_max_zone_pfns[MAX_NR_ZONES];

void *phys_to_virt(phys_addr_t phys) { return __va(phys); }
phys_addr_t virt_to_phys(const void *virt) { return __pa(virt); }

// The memory map: the descriptor of frame f is vmemmap + f, at
// VMEMMAP_START + (f - (memstart_addr >> 12)) * 64.
static_assert(sizeof(page) == STRUCT_PAGE_SIZE);
page *pfn_to_page(unsigned long pfn) { return vmemmap + pfn; }
unsigned long page_to_pfn(const page *p) { return (unsigned long)(p - vmemmap); }
phys_addr_t page_to_phys(const page *p) { return __pfn_to_phys(page_to_pfn(p)); }
void *page_address(const page *p) { return __va(page_to_phys(p)); }
page *virt_to_page(const void *addr) { return pfn_to_page(__pa(addr) >> PAGE_SHIFT); }
page *nth_page(page *p, unsigned long n) { return pfn_to_page(page_to_pfn(p) + n); }

static int __init early_mem(char *p)
{
    if (!p)
        return 1;
    mem_limit_bytes = memparse(p, &p) & PAGE_MASK;
    pr_notice("Memory limited to %lldMB\n", (long long)mem_limit_bytes >> 20);
    return 0;
}
early_param("mem", early_mem);

// The size is parsed when the area is reserved; here it only decides that
// the linear map is built from pages.
static int __init early_crashkernel(char *p)
{
    crash_page_granular = true;
    return 0;
}
early_param("crashkernel", early_crashkernel);

// The kernel image's bounds, as the initial address space's code, data
// and break.
void __init setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk)
{
    init_mm.start_code = (unsigned long)start_code;
    init_mm.end_code = (unsigned long)end_code;
    init_mm.end_data = (unsigned long)end_data;
    init_mm.brk = (unsigned long)brk;
}

// Physical-address range of the processor, in bits.
static unsigned int parange_bits(void)
{
    static const unsigned char bits[] = {32, 36, 40, 42, 44, 48, 52};
    unsigned field = read_sysreg(id_aa64mmfr0_el1) & 0xf;
    return field < ARRAY_SIZE(bits) ? bits[field] : 48;
}

void __init arm64_memblock_init(void)
{
    s64 linear_region_size = (s64)LINEAR_MAP_SIZE;

    // nothing above what physical addresses can reach
    memblock_remove(1ULL << PHYS_MASK_SHIFT, PHYS_ADDR_MAX);

    memstart_addr = round_down(memblock_start_of_DRAM(), ARM64_MEMSTART_ALIGN);
    if ((s64)(memblock_end_of_DRAM() - memstart_addr) > linear_region_size)
        pr_warn("Memory doesn't fit in the linear mapping, VA_BITS too small\n");

    // what the linear map cannot cover goes, from the top down
    memblock_remove(max<u64>(memstart_addr + linear_region_size, __pa_symbol(_end)), PHYS_ADDR_MAX);
    if (memstart_addr + linear_region_size < (s64)memblock_end_of_DRAM()) {
        memstart_addr = round_up(memblock_end_of_DRAM() - linear_region_size, ARM64_MEMSTART_ALIGN);
        memblock_remove(0, memstart_addr);
    }

    // "mem=": the kernel image stays mapped whatever the limit
    if (mem_limit_bytes != PHYS_ADDR_MAX) {
        memblock_mem_limit_remove_map(mem_limit_bytes);
        memblock_add(__pa_symbol(_text), (u64)(_end - _text));
    }

    if (phys_initrd_size) {
        phys_addr_t base = phys_initrd_start & PAGE_MASK;
        phys_addr_t size = PAGE_ALIGN(phys_initrd_start + phys_initrd_size) - base;
        if (WARN(base < memblock_start_of_DRAM() ||
                     base + size > memblock_start_of_DRAM() + linear_region_size,
                 "initrd not fully accessible via the linear mapping -- please check your bootloader ...\n")) {
            phys_initrd_size = 0;
        } else {
            memblock_add(base, size);
            memblock_clear_nomap(base, size);
        }
    }

    // the linear map's place is randomised with the kernel's
    s64 range = linear_region_size - (s64)(1ULL << parange_bits());
    if (linear_map_seed > 0 && range >= (s64)ARM64_MEMSTART_ALIGN) {
        range /= ARM64_MEMSTART_ALIGN;
        memstart_addr -= ARM64_MEMSTART_ALIGN * ((range * linear_map_seed) >> 16);
    }

    memblock_reserve(__pa_symbol(_text), (u64)(_end - _text));
    // the RAM disk gets its reservation and its linear-map addresses
    if (phys_initrd_size)
        reserve_initrd_mem();

    // what the firmware keeps for itself stays out of the allocator
    early_init_fdt_scan_reserved_mem();

    high_memory = (char *)__va(memblock_end_of_DRAM() - 1) + 1;
}

// ---- the crash-kernel reservation -------------------------------------------------

// Crash areas start on a block boundary so that the crash kernel can be
// mapped with blocks.
#define CRASH_ALIGN SZ_2M
// The ",high" form may be placed anywhere physical addresses reach.
#define CRASH_ADDR_HIGH_MAX (1ULL << PHYS_MASK_SHIFT)

// The reserved crash area stays reserved even when its resource overlaps
// one already in the tree; it is only missing from the tree then.
static void __init insert_crash_resource(resource *res)
{
    resource *conflict = insert_resource_conflict(&iomem_resource, res);
    if (conflict)
        pr_warn("%s %pR conflicts with %s %pR; left out of the resource tree\n", res->name, res,
                conflict->name, conflict);
}

// A crash kernel placed above the DMA zone still needs some memory below it
// for its DMA buffers: 0, or -ENOMEM when there is none.
static int __init reserve_crashkernel_low(unsigned long long low_size)
{
    phys_addr_t low_base = memblock_phys_alloc_range(low_size, CRASH_ALIGN, 0, dma_zone_end);
    if (!low_base) {
        pr_err("cannot allocate crashkernel low memory (size:0x%llx).\n", low_size);
        return -ENOMEM;
    }
    pr_info("crashkernel low memory reserved: 0x%08llx - 0x%08llx (%lld MB)\n",
            (unsigned long long)low_base, (unsigned long long)(low_base + low_size),
            (long long)(low_size >> 20));
    crash_region_low.start = low_base;
    crash_region_low.end = low_base + low_size - 1;
    insert_crash_resource(&crash_region_low);
    return 0;
}

// Keeps the memory that "crashkernel=" asks for out of the page allocator.
// A value that cannot be parsed or placed leaves the boot going without it.
static void __init reserve_crashkernel(void)
{
    unsigned long long crash_base, crash_size, crash_low_size = 0;
    unsigned long long crash_max = dma_zone_end;
    const char *cmdline = boot_cmdline_text;

    int ret = parse_crashkernel(cmdline, memblock_phys_mem_size(), &crash_size, &crash_base);
    if (ret == -ENOENT) {
        ret = parse_crashkernel_high(cmdline, 0, &crash_size, &crash_base);
        if (ret || !crash_size)
            return;
        // the low parser clears the base too: a ",high" area has none
        ret = parse_crashkernel_low(cmdline, 0, &crash_low_size, &crash_base);
        if (ret && ret != -ENOENT)
            return;
        crash_max = CRASH_ADDR_HIGH_MAX;
    } else if (ret || !crash_size) {
        return;
    }

    crash_size = PAGE_ALIGN(crash_size);
    if (crash_base)
        crash_max = crash_base + crash_size;

    phys_addr_t base = memblock_phys_alloc_range(crash_size, CRASH_ALIGN, crash_base, crash_max);
    if (!base) {
        pr_warn("cannot allocate crashkernel (size:0x%llx)\n", crash_size);
        return;
    }
    if (base >= dma_zone_end && crash_low_size && reserve_crashkernel_low(crash_low_size)) {
        memblock_phys_free(base, crash_size);
        return;
    }

    pr_info("crashkernel reserved: 0x%016llx - 0x%016llx (%lld MB)\n", (unsigned long long)base,
            (unsigned long long)(base + crash_size), (long long)(crash_size >> 20));
    crash_region.start = base;
    crash_region.end = base + crash_size - 1;
    insert_crash_resource(&crash_region);
}

void __init bootmem_init(void)
{
    boot_min_frame = PAGE_ALIGN(memblock_start_of_DRAM()) >> PAGE_SHIFT;
    frame_limit = boot_max_frame = memblock_end_of_DRAM() >> PAGE_SHIFT;

    // FIXME: the contiguous-area and hypervisor reservations come with
    // their subsystems.
    arch_numa_init();
    sparse_init();
    arm64_hugetlb_cma_reserve();

    // FIXME: the device tree and ACPI limits of DMA addressing come with
    // those subsystems; until then nothing narrows the zone below 32 bits.
    phys_addr_t dma32_phys_limit = max_zone_phys(32);
    dma_zone_bits = arm64_dma_zone_bits(PHYS_ADDR_MAX, PHYS_ADDR_MAX);
    dma_zone_end = max_zone_phys(dma_zone_bits);
    if (!dma_zone_end)
        dma_zone_end = dma32_phys_limit;
    arm64_max_zone_pfns[ZONE_DMA] = dma_zone_end >> PAGE_SHIFT;
    arm64_max_zone_pfns[ZONE_DMA32] = dma32_phys_limit >> PAGE_SHIFT;
    arm64_max_zone_pfns[ZONE_NORMAL] = frame_limit;
    free_area_init(arm64_max_zone_pfns);

    reserve_crashkernel();
    memblock_dump_all();
}

// Hands free boot memory to the page allocator.
void __init mem_init(void) { memblock_free_all(); }

static int dump_mem_limit(notifier_block *self, unsigned long v, void *p)
{
    if (mem_limit_bytes != PHYS_ADDR_MAX)
        pr_emerg("Memory Limit: %llu MB\n", (unsigned long long)mem_limit_bytes >> 20);
    else
        pr_emerg("Memory Limit: none\n");
    return 0;
}

static notifier_block mem_limit_notifier = {.notifier_call = dump_mem_limit};

static int __init register_mem_limit_dumper(void)
{
    atomic_notifier_chain_register(&panic_notifier_list, &mem_limit_notifier);
    return 0;
}
device_initcall(register_mem_limit_dumper);

// ---- end of start-up ---------------------------------------------------------------

// Clears the kernel-image mapping of [start, end) (page aligned). The image
// segments were mapped one by one, so a contiguous run or a block never
// reaches past a segment's end; only whole blocks can go.
static void unmap_kernel_image_range(unsigned long start, unsigned long end)
{
    const u64 *pgd = (const u64 *)__va(read_sysreg(ttbr1_el1) & PTE_ADDR_MASK);
    for (unsigned long addr = start; addr < end;) {
        u64 v = pgd[pgd_index(addr)];
        unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
        if (!pmd_table_val(v))
            goto skip;
        {
            u64 *pud = (u64 *)__va(pte_phys_val(v));
            v = pud[pud_index(addr)];
            next = (addr + PUD_SIZE) & PUD_MASK;
            if (!pmd_table_val(v)) {
                WARN_ON(pmd_sect_val(v));
                goto skip;
            }
            u64 *pmd = (u64 *)__va(pte_phys_val(v));
            u64 *pmdp = pmd + pmd_index(addr);
            next = (addr + PMD_SIZE) & PMD_MASK;
            if (pmd_sect_val(*pmdp)) {
                // a block entirely inside the range goes as a whole
                if (!WARN_ON((addr & ~PMD_MASK) || next > end))
                    WRITE_ONCE(*pmdp, 0);
                goto skip;
            }
            if (!pmd_table_val(*pmdp))
                goto skip;
            u64 *pte = (u64 *)__va(pte_phys_val(*pmdp));
            next = min(next, end);
            for (unsigned long a = addr; a < next; a += PAGE_SIZE)
                WRITE_ONCE(pte[pte_index(a)], 0);
        }
    skip:
        if (next <= addr)
            break;
        addr = next;
    }
    dsb(ishst);
    __asm__ __volatile__("tlbi vmalle1is" ::: "memory");
    dsb(ish);
    isb();
}

void free_initmem(void)
{
    // the linear alias of the init sections goes back to the allocator,
    // then the image's own view of those pages disappears
    free_reserved_area(lm_alias(__init_begin), lm_alias(__init_end), 0xcc,
                       "unused kernel");
    unmap_kernel_image_range((unsigned long)__init_begin, (unsigned long)__init_end);
}
