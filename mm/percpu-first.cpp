// The first per-CPU chunk, laid out at boot before the slab allocator runs.
//
// The unit layout comes from the CPU topology (CPUs close to each other
// share a group, whose units are allocated together); the memory comes from
// boot memory, either embedded in the linear map or page by page mapped into
// the vmalloc space. Each unit starts with a copy of the static per-CPU
// section, followed by the reserved region (module per-CPU variables) and
// the first dynamic region.
#include "percpu-internal.h"
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/sprintf.h>
#include <ovrel/bug.h>
#include <ovrel/err.h>
#include <ovrel/log2.h>
#include <ovrel/panic.h>
#include <ovrel/init.h>
#include <ovrel/memblock.h>
#include <ovrel/mmzone.h>
#include <ovrel/cpumask.h>
#include <asm/memory.h>
#include <asm/pgtable.h>

#ifndef VMALLOC_TOTAL
// size of the vmalloc range, whose 3/4 bound the spread of embedded groups
#define VMALLOC_TOTAL (VMALLOC_END - VMALLOC_START)
#endif
// The distance cpu_distance_fn must report in both directions for two CPUs to share a group.
#define PCPU_LOCAL_DISTANCE 10
// Rounds up to a page boundary: with 4096-byte pages, 1 becomes 4096 and 4096 stays as it is.
#define PFN_ALIGN(x) (((unsigned long)(x) + (PAGE_SIZE - 1)) & PAGE_MASK)
#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)
#define PCPU_CACHE_BYTES 64

// Indexed by enum pcpu_fc, so the order has to follow the enum.
const char *const pcpu_fc_names[PCPU_FC_NR] = {"auto", "embed", "page"};
enum pcpu_fc pcpu_chosen_fc = PCPU_FC_AUTO;

// "percpu_alloc=embed|page" chooses the first-chunk allocator.
int percpu_alloc_setup(char *str)
{
    if (!str)
        return -EINVAL;
    if (!strcmp(str, "embed"))
        pcpu_chosen_fc = PCPU_FC_EMBED;
    else if (!strcmp(str, "page"))
        pcpu_chosen_fc = PCPU_FC_PAGE;
    else
        pr_warn("unknown allocator %s specified\n", str);
    // An unknown name is only warned about: the choice stays as it was and the parameter still
    // counts as handled.
    return 0;
}
#ifndef VMOVREL_HOST
early_param("percpu_alloc", percpu_alloc_setup);
#endif

static int pcpu_nr_possible_cpus(void)
{
    int cpu, nr = 0;
    for_each_possible_cpu(cpu)
        nr++;
    return nr;
}

// One page-rounded block holds the header, the group array and, from base_size on, a single CPU
// map for the units of all groups. Only groups[0] gets its map pointer here; pcpu_build_alloc_info
// hands out the slices for the others.
pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
    size_t base_size = ALIGN(sizeof(pcpu_alloc_info) + nr_groups * sizeof(pcpu_group_info),
                             alignof(unsigned int));
    size_t ai_size = base_size + nr_units * sizeof(unsigned int);
    char *ptr = (char *)memblock_alloc(PFN_ALIGN(ai_size), PAGE_SIZE);
    if (!ptr)
        return nullptr;
    pcpu_alloc_info *ai = (pcpu_alloc_info *)ptr;
    ai->groups[0].cpu_map = (unsigned int *)(ptr + base_size);
    // Slots that no CPU fills later keep this mark, which is how padding units are recognised.
    for (int unit = 0; unit < nr_units; unit++)
        ai->groups[0].cpu_map[unit] = PCPU_UNIT_NONE;
    ai->nr_groups = nr_groups;
    // pcpu_free_alloc_info has no other source for the size, so it must be the rounded one that
    // was allocated.
    ai->__ai_size = PFN_ALIGN(ai_size);
    return ai;
}

void pcpu_free_alloc_info(pcpu_alloc_info *ai) { memblock_free(ai, ai->__ai_size); }

// Returns the layout or an ERR_PTR, not null, so callers test with IS_ERR. The caller owns the
// result and releases it with pcpu_free_alloc_info.
pcpu_alloc_info *pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size, size_t atom_size,
                                       pcpu_fc_cpu_distance_fn_t *cpu_distance_fn)
{
    static int group_map[NR_CPUS] __initdata;
    static int group_cnt[NR_CPUS] __initdata;
    DECLARE_BITMAP(mask, NR_CPUS);
    const size_t static_size = PCPU_STATIC_END - PCPU_STATIC_START;
    int nr_groups = 1, nr_units = 0;
    int last_allocs, group, unit, cpu, tcpu, upa, max_upa, best_upa;

    // The maps are static, so without clearing them a second call would add to the counts of the
    // first.
    memset(group_map, 0, sizeof(group_map));
    memset(group_cnt, 0, sizeof(group_cnt));

    // the dynamic region takes what rounding to whole pages leaves
    size_t size_sum = PFN_ALIGN(static_size + reserved_size + max(dyn_size, (size_t)PERCPU_DYNAMIC_EARLY_SIZE));
    // With 4096-byte pages, static 10000, reserved 8192 and a dynamic request of 20000 (if above
    // the early minimum), the sum 38192 rounds to 40960 and dyn_size grows to 22768.
    dyn_size = size_sum - static_size - reserved_size;

    // units per allocation: as many as fit, dividing the allocation into
    // page-multiple units
    size_t min_unit_size = max(size_sum, (size_t)PCPU_MIN_UNIT_SIZE);
    // For a 40960-byte minimum unit and a 2 MB atom, alloc_size is 2 MB and upa starts at 51. It
    // drops to 32, the first value that divides 2 MB into whole pages, giving units of 64 KB.
    size_t alloc_size = round_up(min_unit_size, atom_size);
    upa = (int)(alloc_size / min_unit_size);
    while (alloc_size % upa || ((alloc_size / upa) & ~PAGE_MASK))
        upa--;
    max_upa = upa;

    // group the CPUs that are local to each other
    bitmap_zero(mask, NR_CPUS);
    for_each_possible_cpu(cpu)
        set_bit(cpu, mask);
    for (group = 0; !bitmap_empty(mask, NR_CPUS); group++) {
        // The lowest CPU not yet placed starts the group. Others are compared with this CPU alone,
        // not with the members that joined after it.
        cpu = (int)find_first_bit(mask, NR_CPUS);
        group_map[cpu] = group;
        group_cnt[group]++;
        clear_bit(cpu, mask);
        for (tcpu = (int)find_first_bit(mask, NR_CPUS); tcpu < NR_CPUS;
             tcpu = (int)find_next_bit(mask, NR_CPUS, tcpu + 1)) {
            // Without a distance function every remaining CPU joins, which leaves a single group.
            // Clearing tcpu during the scan is harmless because the search goes on from tcpu + 1.
            if (!cpu_distance_fn || (cpu_distance_fn(cpu, tcpu) == PCPU_LOCAL_DISTANCE &&
                                     cpu_distance_fn(tcpu, cpu) == PCPU_LOCAL_DISTANCE)) {
                group_map[tcpu] = group;
                group_cnt[group]++;
                clear_bit(tcpu, mask);
            }
        }
    }
    nr_groups = group;

    // the fewest allocations that waste at most a third of the units
    last_allocs = INT_MAX;
    best_upa = 0;
    // With groups of 6 and 2 CPUs the waste limit is 8 / 3 = 2 units. Taking 8 per allocation
    // wastes 8 and 4 wastes 4, so both are passed over; 2 needs 4 allocations and wastes none; 1
    // needs 8 and ends the search. best_upa is 2.
    for (upa = max_upa; upa; upa--) {
        int allocs = 0, wasted = 0;
        if (alloc_size % upa || ((alloc_size / upa) & ~PAGE_MASK))
            continue;
        for (group = 0; group < nr_groups; group++) {
            int this_allocs = DIV_ROUND_UP(group_cnt[group], upa);
            allocs += this_allocs;
            wasted += this_allocs * upa - group_cnt[group];
        }
        if (wasted > pcpu_nr_possible_cpus() / 3)
            continue;
        // Smaller values of upa cannot need fewer allocations, so the first rise ends the search.
        // On a tie the smaller upa wins, which means larger units.
        if (allocs > last_allocs)
            break;
        last_allocs = allocs;
        best_upa = upa;
    }
    // One unit per allocation wastes nothing, so a page-multiple alloc_size always gives an
    // answer.
    BUG_ON(!best_upa);
    upa = best_upa;

    // upa is a power of two whenever atom_size is: either alloc_size equals atom_size, and upa
    // divides it, or the unit is larger than the atom and upa is 1. That suits rounding with
    // round_up.
    for (group = 0; group < nr_groups; group++)
        nr_units += round_up(group_cnt[group], upa);

    pcpu_alloc_info *ai = pcpu_alloc_alloc_info(nr_groups, nr_units);
    if (!ai)
        return (pcpu_alloc_info *)ERR_PTR(-ENOMEM);
    unsigned int *cpu_map = ai->groups[0].cpu_map;
    // Each group's slice covers its padding too. Groups of 6 and 2 CPUs with upa 2 start at
    // entries 0 and 6 of the shared map.
    for (group = 0; group < nr_groups; group++) {
        ai->groups[group].cpu_map = cpu_map;
        cpu_map += round_up(group_cnt[group], upa);
    }

    ai->static_size = static_size;
    ai->reserved_size = reserved_size;
    ai->dyn_size = dyn_size;
    ai->unit_size = alloc_size / upa;
    ai->atom_size = atom_size;
    ai->alloc_size = alloc_size;

    for (group = 0, unit = 0; group < nr_groups; group++) {
        pcpu_group_info *gi = &ai->groups[group];
        // groups back to back; the caller moves them where they landed
        gi->base_offset = unit * ai->unit_size;
        // CPUs fill the slice from the front, so padding can only be at its end. The count goes up
        // from what the allocation holds, so the info block has to start zeroed.
        for_each_possible_cpu(cpu)
            if (group_map[cpu] == group)
                gi->cpu_map[gi->nr_units++] = cpu;
        // From here on nr_units includes the padding, so it no longer equals the number of CPUs in
        // the group.
        gi->nr_units = round_up(gi->nr_units, upa);
        unit += gi->nr_units;
    }
    BUG_ON(unit != nr_units);
    return ai;
}

// Boot memory for cpu, on its node when it has one with memory.
static void *pcpu_fc_alloc(unsigned int cpu, size_t size, size_t align,
                           pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn)
{
    int node = cpu_to_nd_fn ? cpu_to_nd_fn(cpu) : NUMA_NO_NODE;
    void *ptr;
    // Any of these conditions drops the node preference instead of failing. A null result of
    // either allocation goes back to the caller, which has to check it.
    if (node == NUMA_NO_NODE || !node_online(node) || !NODE_DATA(node)) {
        ptr = memblock_alloc_try_nid(size, align, memblock_start_of_DRAM(), MEMBLOCK_ALLOC_ACCESSIBLE,
                                     NUMA_NO_NODE);
        pr_info("cpu %d has no node %d or node-local memory\n", cpu, node);
        pr_debug("per cpu data for cpu%d %zu bytes at 0x%llx\n", cpu, size,
                 (unsigned long long)virt_to_phys(ptr));
    } else {
        ptr = memblock_alloc_try_nid(size, align, memblock_start_of_DRAM(), MEMBLOCK_ALLOC_ACCESSIBLE, node);
        pr_debug("per cpu data for cpu%d %zu bytes on node%d at 0x%llx\n", cpu, size, node,
                 (unsigned long long)virt_to_phys(ptr));
    }
    return ptr;
}

static void pcpu_fc_free(void *ptr, size_t size) { memblock_free(ptr, size); }

// Returns 0 or a negative errno. On success the units stay allocated and become the first chunk;
// on failure the groups allocated so far are freed. The layout info and the areas array are
// released on both paths.
int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
                           pcpu_fc_cpu_distance_fn_t *cpu_distance_fn,
                           pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn)
{
    void *base = (void *)ULONG_MAX;
    void **areas = nullptr;
    size_t size_sum, areas_size;
    unsigned long max_distance;
    int group, i, highest_group, rc = 0;

    pcpu_alloc_info *ai = pcpu_build_alloc_info(reserved_size, dyn_size, atom_size, cpu_distance_fn);
    if (IS_ERR(ai))
        return (int)PTR_ERR(ai);

    // The bytes of a unit that are really used; unit_size can be larger after the split of
    // alloc_size.
    size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
    areas_size = PFN_ALIGN(ai->nr_groups * sizeof(void *));
    // The cleanup tests each entry for null, so it relies on the array starting out zeroed when a
    // later group's allocation fails.
    areas = (void **)memblock_alloc(areas_size, PCPU_CACHE_BYTES);
    if (!areas) {
        rc = -ENOMEM;
        goto out_free;
    }

    // one allocation per group, on the node of its first CPU
    highest_group = 0;
    for (group = 0; group < ai->nr_groups; group++) {
        pcpu_group_info *gi = &ai->groups[group];
        unsigned int cpu = NR_CPUS;
        // Each group has at least one CPU, and it sits at the front of the map, so the first entry
        // already ends this search.
        for (i = 0; i < gi->nr_units && cpu == NR_CPUS; i++)
            cpu = gi->cpu_map[i];
        BUG_ON(cpu == NR_CPUS);
        void *ptr = pcpu_fc_alloc(cpu, gi->nr_units * ai->unit_size, atom_size, cpu_to_nd_fn);
        if (!ptr) {
            rc = -ENOMEM;
            goto out_free_areas;
        }
        // Stored before the comparison below, since for group 0 areas[highest_group] is this very
        // entry.
        areas[group] = ptr;
        base = min(ptr, base);
        if (ptr > areas[highest_group])
            highest_group = group;
    }
    // later chunks repeat the layout in the vmalloc space
    max_distance = (unsigned long)areas[highest_group] - (unsigned long)base;
    max_distance += ai->unit_size * ai->groups[highest_group].nr_units;
    // This has to be decided before the next loop gives back parts of the groups: the cleanup
    // frees each group whole, and nothing after this point can fail.
    if (max_distance > VMALLOC_TOTAL * 3 / 4) {
        pr_warn("max_distance=0x%lx too large for vmalloc space 0x%lx\n", max_distance,
                (unsigned long)VMALLOC_TOTAL);
        rc = -EINVAL;
        goto out_free_areas;
    }

    // copy the static section into each used unit and give back the rest
    for (group = 0; group < ai->nr_groups; group++) {
        pcpu_group_info *gi = &ai->groups[group];
        char *ptr = (char *)areas[group];
        for (i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
            if (gi->cpu_map[i] == PCPU_UNIT_NONE) {
                pcpu_fc_free(ptr, ai->unit_size);
                continue;
            }
            memcpy(ptr, PCPU_STATIC_START, ai->static_size);
            // For a 64 KB unit with 40960 bytes in use, the last 24576 bytes go back to boot
            // memory. The chunk records cover only size_sum, so this tail must not be treated as
            // part of the unit.
            if (ai->unit_size > size_sum)
                pcpu_fc_free(ptr + size_sum, ai->unit_size - size_sum);
        }
    }
    // Replaces the back-to-back offsets with the real distances from the lowest area, so that area
    // gets 0. pcpu_setup_first_chunk copies these values and must therefore run afterwards.
    for (group = 0; group < ai->nr_groups; group++)
        ai->groups[group].base_offset = (unsigned long)areas[group] - (unsigned long)base;

    pr_info("Embedded %zu pages/cpu s%zu r%zu d%zu u%zu\n", (size_t)PFN_DOWN(size_sum), ai->static_size,
            ai->reserved_size, ai->dyn_size, ai->unit_size);
    pcpu_setup_first_chunk(ai, base);
    // Jumps over the group cleanup, since the areas are now live per-CPU memory.
    goto out_free;

out_free_areas:
    for (group = 0; group < ai->nr_groups; group++)
        if (areas[group])
            pcpu_fc_free(areas[group], ai->groups[group].nr_units * ai->unit_size);
out_free:
    pcpu_free_alloc_info(ai);
    if (areas)
        memblock_free(areas, areas_size);
    return rc;
}

int pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn)
{
    // Static because the area stays registered after this function returns.
    static vm_struct vm;
    char psize_str[16];
    int unit_pages, nr_possible = pcpu_nr_possible_cpus();
    size_t pages_size;
    page **pages;
    int unit, i, j, rc = 0, upa, nr_g0_units;

    snprintf(psize_str, sizeof(psize_str), "%luK", PAGE_SIZE >> 10);

    // The dynamic size of 0 is raised to the early minimum. Without a distance function there is
    // one group, and with a page-sized atom one unit per allocation, so unit numbers below
    // nr_possible all belong to CPUs.
    pcpu_alloc_info *ai = pcpu_build_alloc_info(reserved_size, 0, PAGE_SIZE, nullptr);
    if (IS_ERR(ai))
        return (int)PTR_ERR(ai);
    BUG_ON(ai->nr_groups != 1);
    upa = (int)(ai->alloc_size / ai->unit_size);
    nr_g0_units = round_up(nr_possible, upa);
    if (WARN_ON(ai->groups[0].nr_units != nr_g0_units)) {
        pcpu_free_alloc_info(ai);
        return -EINVAL;
    }

    unit_pages = (int)(ai->unit_size >> PAGE_SHIFT);
    pages_size = PFN_ALIGN(unit_pages * nr_possible * sizeof(pages[0]));
    pages = (page **)memblock_alloc(pages_size, PCPU_CACHE_BYTES);
    if (!pages)
        panic("%s: Failed to allocate %zu bytes\n", __func__, pages_size);

    // every page of every unit, from its CPU's node
    j = 0;
    for (unit = 0; unit < nr_possible; unit++) {
        unsigned int cpu = ai->groups[0].cpu_map[unit];
        // Single pages are enough, as they need not be contiguous: the mapping below lines them
        // up. j counts the pages obtained, which the failure path uses to free exactly those.
        for (i = 0; i < unit_pages; i++) {
            void *ptr = pcpu_fc_alloc(cpu, PAGE_SIZE, PAGE_SIZE, cpu_to_nd_fn);
            if (!ptr) {
                pr_warn("failed to allocate %s page for cpu%u\n", psize_str, cpu);
                goto enomem;
            }
            pages[j++] = virt_to_page(ptr);
        }
    }

    // the units side by side in an early vmalloc area
    vm.flags = VM_ALLOC;
    vm.size = nr_possible * ai->unit_size;
    // Sets vm.addr, so flags and size have to be filled in before and the unit addresses computed
    // after.
    vm_area_register_early(&vm, PAGE_SIZE);

    for (unit = 0; unit < nr_possible; unit++) {
        unsigned long unit_addr = (unsigned long)vm.addr + unit * ai->unit_size;
        // the tables must exist: nothing can allocate them later this early
        for (i = 0; i < unit_pages; i++)
            pcpu_populate_pte(unit_addr + ((unsigned long)i << PAGE_SHIFT));
        // Pages were stored unit by unit: with 10 pages per unit, unit 2 owns entries 20 to 29 of
        // the array.
        rc = vmap_pages_range_noflush(unit_addr, unit_addr + ((unsigned long)unit_pages << PAGE_SHIFT),
                                      PAGE_KERNEL, &pages[unit * unit_pages], PAGE_SHIFT);
        if (rc < 0)
            panic("failed to map percpu area, err=%d\n", rc);
        // The copy goes through the new mapping, the only place where the unit's pages are
        // adjacent.
        memcpy((void *)unit_addr, PCPU_STATIC_START, ai->static_size);
    }

    pr_info("%d %s pages/cpu s%zu r%zu d%zu\n", unit_pages, psize_str, ai->static_size,
            ai->reserved_size, ai->dyn_size);
    pcpu_setup_first_chunk(ai, vm.addr);
    goto out_free_ar;

enomem:
    // j is one past the last page stored, so it is lowered before use.
    while (--j >= 0)
        pcpu_fc_free(page_address(pages[j]), PAGE_SIZE);
    rc = -ENOMEM;
out_free_ar:
    // Only the array of page pointers is released; on success the pages themselves stay mapped as
    // the first chunk.
    memblock_free(pages, pages_size);
    pcpu_free_alloc_info(ai);
    return rc;
}

void pcpu_dump_alloc_info(const char *lvl, const pcpu_alloc_info *ai)
{
    int group_width = 1, cpu_width = 1, width;
    char empty_str[] = "--------";
    int alloc = 0, alloc_end = 0;
    int group, v, upa, apl;

    v = ai->nr_groups;
    while (v /= 10)
        group_width++;
    v = pcpu_nr_possible_cpus();
    while (v /= 10)
        cpu_width++;
    // Padding units print as dashes as wide as a CPU number, up to the 8 that the string holds.
    empty_str[min(cpu_width, (int)sizeof(empty_str) - 1)] = '\0';

    upa = (int)(ai->alloc_size / ai->unit_size);
    // A row is "[group] " plus upa CPU columns. With one-digit numbers and upa 8 it takes 20
    // characters, so 60 / 20 = 3 rows fit and apl rounds down to 2. A row wider than 60 still gets
    // a line of its own.
    width = upa * (cpu_width + 1) + group_width + 3;
    apl = (int)rounddown_pow_of_two(max(60 / width, 1));

    printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size, ai->reserved_size,
           ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size, ai->atom_size);

    for (group = 0; group < ai->nr_groups; group++) {
        const pcpu_group_info *gi = &ai->groups[group];
        int unit = 0, unit_end = 0;
        BUG_ON(gi->nr_units % upa);
        // alloc runs on across groups, so line breaks fall every apl allocations, whatever the
        // group. Each bracketed row is one allocation of upa units.
        for (alloc_end += gi->nr_units / upa; alloc < alloc_end; alloc++) {
            if (!(alloc % apl)) {
                pr_cont("\n");
                printk("%spcpu-alloc: ", lvl);
            }
            pr_cont("[%0*d] ", group_width, group);
            for (unit_end += upa; unit < unit_end; unit++) {
                if (gi->cpu_map[unit] != PCPU_UNIT_NONE)
                    pr_cont("%0*d ", cpu_width, gi->cpu_map[unit]);
                else
                    pr_cont("%s ", empty_str);
            }
        }
    }
    pr_cont("\n");
}

// The record of a first-chunk region [tmp_addr, tmp_addr + map_size),
// widened to whole pages with the extra head and tail hidden as allocated.
// Runs during early boot on the boot CPU alone, before the allocator can be
// reached from anywhere else: the state under pcpu_lock is set up without it.
pcpu_chunk *pcpu_alloc_first_chunk(unsigned long tmp_addr, int map_size) __no_thread_safety_analysis
{
    // A region at page offset 1808 with map_size 8192 gives, for 4096-byte pages, a region_size of
    // 12288, an end_offset of 2288 and 3 pages.
    unsigned long aligned_addr = tmp_addr & PAGE_MASK;
    int start_offset = (int)(tmp_addr - aligned_addr);
    int region_size = ALIGN(start_offset + map_size, (int)PAGE_SIZE);
    int nr_pages = region_size >> PAGE_SHIFT;
    size_t alloc_size = sizeof(pcpu_chunk) + BITS_TO_LONGS(nr_pages) * sizeof(unsigned long);

    pcpu_chunk *chunk = (pcpu_chunk *)memblock_alloc(alloc_size, PCPU_CACHE_BYTES);
    if (!chunk)
        panic("%s: Failed to allocate %zu bytes\n", "pcpu_alloc_first_chunk", alloc_size);
    INIT_LIST_HEAD(&chunk->list);
    chunk->base_addr = (void *)aligned_addr;
    chunk->start_offset = start_offset;
    chunk->end_offset = region_size - chunk->start_offset - map_size;
    chunk->nr_pages = nr_pages;
    int region_bits = pcpu_chunk_map_bits(chunk);

    alloc_size = BITS_TO_LONGS(region_bits) * sizeof(chunk->alloc_map[0]);
    chunk->alloc_map = (unsigned long *)memblock_alloc(alloc_size, PCPU_CACHE_BYTES);
    if (!chunk->alloc_map)
        panic("%s: Failed to allocate %zu bytes\n", "pcpu_alloc_first_chunk", alloc_size);
    // One bit more than the allocation map, because the boundary at the very end of the region,
    // bit region_bits, is set as well when a tail is hidden.
    alloc_size = BITS_TO_LONGS(region_bits + 1) * sizeof(chunk->bound_map[0]);
    chunk->bound_map = (unsigned long *)memblock_alloc(alloc_size, PCPU_CACHE_BYTES);
    if (!chunk->bound_map)
        panic("%s: Failed to allocate %zu bytes\n", "pcpu_alloc_first_chunk", alloc_size);
    alloc_size = chunk->nr_pages * sizeof(chunk->md_blocks[0]);
    chunk->md_blocks = (pcpu_block_md *)memblock_alloc(alloc_size, PCPU_CACHE_BYTES);
    if (!chunk->md_blocks)
        panic("%s: Failed to allocate %zu bytes\n", "pcpu_alloc_first_chunk", alloc_size);

    // the first chunk has no cgroup owners
    chunk->obj_cgroups = nullptr;
    // Has to come before the head and tail are hidden, since those steps update the hints that are
    // set up here.
    pcpu_init_md_blocks(chunk);

    // all pages populated and empty, never to change
    chunk->immutable = true;
    bitmap_fill(chunk->populated, chunk->nr_pages);
    chunk->nr_populated = chunk->nr_pages;
    chunk->nr_empty_pop_pages = chunk->nr_pages;
    // Only the bytes really offered count as free; the hidden head and tail are left out from the
    // start.
    chunk->free_bytes = map_size;

    if (chunk->start_offset) {
        // hide the head
        int offset_bits = chunk->start_offset / PCPU_MIN_ALLOC_SIZE;
        bitmap_set(chunk->alloc_map, 0, offset_bits);
        // A boundary at each end makes the hidden head look like one ordinary allocation. It is
        // never freed, so nothing is handed out below start_offset.
        set_bit(0, chunk->bound_map);
        set_bit(offset_bits, chunk->bound_map);
        chunk->chunk_md.first_free = offset_bits;
        pcpu_block_update_hint_alloc(chunk, 0, offset_bits);
    }
    if (chunk->end_offset) {
        // hide the tail
        int offset_bits = chunk->end_offset / PCPU_MIN_ALLOC_SIZE;
        bitmap_set(chunk->alloc_map, pcpu_chunk_map_bits(chunk) - offset_bits, offset_bits);
        // The boundary where the usable part stops is also the first bit of the hidden tail; the
        // one at region_bits closes it.
        set_bit((chunk->start_offset + map_size) / PCPU_MIN_ALLOC_SIZE, chunk->bound_map);
        set_bit(region_bits, chunk->bound_map);
        pcpu_block_update_hint_alloc(chunk, pcpu_chunk_map_bits(chunk) - offset_bits, offset_bits);
    }
    return chunk;
}

// Uses the variable ai of the function it stands in, and prints the failed condition and the
// layout before it stops the boot.
#define PCPU_SETUP_BUG_ON(cond)                                                         \
    do {                                                                                \
        if (unlikely(cond)) {                                                           \
            pr_emerg("failed to initialize, %s\n", #cond);                              \
            pr_emerg("cpu_possible_mask=%*pb\n", (int)nr_cpu_ids,                       \
                     cpumask_bits(cpu_possible_mask));                                  \
            pcpu_dump_alloc_info(KERN_EMERG, ai);                                       \
            BUG();                                                                      \
        }                                                                               \
    } while (0)

static void *pcpu_boot_alloc(size_t size)
{
    void *p = memblock_alloc(size, PCPU_CACHE_BYTES);
    if (!p)
        panic("%s: Failed to allocate %zu bytes\n", "pcpu_setup_first_chunk", size);
    return p;
}

// Early boot on the boot CPU alone, as pcpu_alloc_first_chunk.
void pcpu_setup_first_chunk(const pcpu_alloc_info *ai, void *base_addr) __no_thread_safety_analysis
{
    size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
    size_t static_size, dyn_size;
    unsigned long tmp_addr;
    int map_size, group, unit, i;
    unsigned int cpu;

    // All layout checks come before the first allocation or global write. Page-aligned base and
    // unit sizes are needed because the unit size is kept in whole pages below.
    PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
    PCPU_SETUP_BUG_ON(!ai->static_size);
    PCPU_SETUP_BUG_ON(!base_addr);
    PCPU_SETUP_BUG_ON(offset_in_page(base_addr));
    PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
    PCPU_SETUP_BUG_ON(offset_in_page(ai->unit_size));
    PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);
    PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);
    PCPU_SETUP_BUG_ON(!IS_ALIGNED(ai->reserved_size, PCPU_MIN_ALLOC_SIZE));

    // The tables are copies: the callers free ai after this returns, while the globals keep
    // pointing here.
    unsigned long *group_offsets = (unsigned long *)pcpu_boot_alloc(ai->nr_groups * sizeof(unsigned long));
    size_t *group_sizes = (size_t *)pcpu_boot_alloc(ai->nr_groups * sizeof(size_t));
    unsigned int *unit_map = (unsigned int *)pcpu_boot_alloc(nr_cpu_ids * sizeof(unsigned int));
    unsigned long *unit_off = (unsigned long *)pcpu_boot_alloc(nr_cpu_ids * sizeof(unsigned long));

    // UINT_MAX means no unit yet. The loop below uses it to catch a CPU listed twice, and the
    // check after it to catch one left out.
    for (cpu = 0; cpu < nr_cpu_ids; cpu++)
        unit_map[cpu] = UINT_MAX;

    pcpu_low_unit_cpu = NR_CPUS;
    pcpu_high_unit_cpu = NR_CPUS;
    // After the inner loop i equals the group's nr_units, so unit numbers go on across groups and
    // count padding units too.
    for (group = 0, unit = 0; group < ai->nr_groups; group++, unit += i) {
        const pcpu_group_info *gi = &ai->groups[group];
        group_offsets[group] = gi->base_offset;
        group_sizes[group] = gi->nr_units * ai->unit_size;
        for (i = 0; i < gi->nr_units; i++) {
            cpu = gi->cpu_map[i];
            if (cpu == PCPU_UNIT_NONE)
                continue;
            PCPU_SETUP_BUG_ON(cpu >= nr_cpu_ids);
            PCPU_SETUP_BUG_ON(!cpu_possible(cpu));
            PCPU_SETUP_BUG_ON(unit_map[cpu] != UINT_MAX);
            unit_map[cpu] = unit + i;
            // The offset is measured from base_addr: a group at 0x40000000 with units of 0x40000
            // puts its third unit at 0x40080000.
            unit_off[cpu] = gi->base_offset + i * ai->unit_size;
            // Lowest and highest go by offset, not by CPU number, as groups can land in memory in
            // any order. NR_CPUS stands for none chosen yet.
            if (pcpu_low_unit_cpu == NR_CPUS || unit_off[cpu] < unit_off[pcpu_low_unit_cpu])
                pcpu_low_unit_cpu = cpu;
            if (pcpu_high_unit_cpu == NR_CPUS || unit_off[cpu] > unit_off[pcpu_high_unit_cpu])
                pcpu_high_unit_cpu = cpu;
        }
    }
    pcpu_nr_units = unit;
    // every possible CPU has a unit
    for (cpu = 0; cpu < nr_cpu_ids; cpu++)
        PCPU_SETUP_BUG_ON(unit_map[cpu] == UINT_MAX);

    pcpu_dump_alloc_info(KERN_DEBUG, ai);

    pcpu_nr_groups = ai->nr_groups;
    pcpu_group_offsets = group_offsets;
    pcpu_group_sizes = group_sizes;
    pcpu_unit_map = unit_map;
    pcpu_unit_offsets = unit_off;
    pcpu_unit_pages = (int)(ai->unit_size >> PAGE_SHIFT);
    pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
    pcpu_atom_size = (int)ai->atom_size;
    pcpu_chunk_struct_size = sizeof(pcpu_chunk) + BITS_TO_LONGS(pcpu_unit_pages) * sizeof(unsigned long);

    // active slots by largest free run, then the sidelined, free and
    // to-depopulate slots
    int s = max(fls(pcpu_unit_size) - PCPU_MIN_ALLOC_SHIFT - 1, 1);
    // For a 64 KB unit fls gives 17; if PCPU_MIN_ALLOC_SHIFT were 2, s would be 14, the special
    // slots 15, 16 and 17, and the number of lists 18.
    pcpu_sidelined_slot = s + 1;
    pcpu_free_slot = s + 2;
    pcpu_to_depopulate_slot = s + 3;
    pcpu_nr_slots = s + 4;
    // The list heads must be ready before pcpu_chunk_relocate is called for the first chunk.
    pcpu_chunk_lists = (list_head *)pcpu_boot_alloc(pcpu_nr_slots * sizeof(list_head));
    for (i = 0; i < pcpu_nr_slots; i++)
        INIT_LIST_HEAD(&pcpu_chunk_lists[i]);

    // the dynamic region starts on the allocation granularity
    static_size = ALIGN(ai->static_size, (size_t)PCPU_MIN_ALLOC_SIZE);
    // The padding of the static part is taken from the dynamic part, so the three regions still
    // add up to size_sum. Rounding 10001 up to 10004 makes dyn_size 3 smaller.
    dyn_size = ai->dyn_size - (static_size - ai->static_size);

    // the reserved region, when there is one, is a chunk of its own
    tmp_addr = (unsigned long)base_addr + static_size;
    // Without a reserved region this first call already makes the dynamic chunk, and the block
    // below is skipped.
    map_size = (int)(ai->reserved_size ? ai->reserved_size : dyn_size);
    pcpu_chunk *chunk = pcpu_alloc_first_chunk(tmp_addr, map_size);
    if (ai->reserved_size) {
        pcpu_reserved_chunk = chunk;
        // The dynamic region follows the reserved one directly. Both can share a page, in which
        // case each chunk hides the other's part as its head or tail.
        tmp_addr = (unsigned long)base_addr + static_size + ai->reserved_size;
        map_size = (int)dyn_size;
        chunk = pcpu_alloc_first_chunk(tmp_addr, map_size);
    }

    // chunk is the dynamic one in both cases. The reserved chunk is not passed to
    // pcpu_chunk_relocate and is not counted in pcpu_nr_empty_pop_pages; it is kept in
    // pcpu_reserved_chunk.
    pcpu_first_chunk = chunk;
    pcpu_nr_empty_pop_pages = pcpu_first_chunk->nr_empty_pop_pages;
    pcpu_chunk_relocate(pcpu_first_chunk, -1);
    // Counts the pages of one unit, not of all units together, and includes the static and
    // reserved parts.
    pcpu_nr_populated += PFN_DOWN(size_sum);
    pcpu_base_addr = base_addr;
}
