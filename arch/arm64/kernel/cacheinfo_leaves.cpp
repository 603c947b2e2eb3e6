// Cache information from the processor: levels and leaves from
// CLIDR_EL1 of the CPU this runs on, reconciled with the last level the
// device tree describes (system caches CLIDR does not show).
#include <ovrel/cacheinfo.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/of.h>
#include <asm/sysreg.h>

int init_cache_level(unsigned int cpu)
{
    cpu_cacheinfo *this_cpu_ci = get_cpu_cacheinfo(cpu);
    unsigned int levels, leaves;
    int ret = cache_levels_from_clidr(read_sysreg(clidr_el1), of_find_last_cache_level(cpu), &levels, &leaves);
    if (ret)
        return ret;
    this_cpu_ci->num_levels = levels;
    this_cpu_ci->num_leaves = leaves;
    return 0;
}

int populate_cache_leaves(unsigned int cpu)
{
    cpu_cacheinfo *this_cpu_ci = get_cpu_cacheinfo(cpu);
    cache_leaf_desc descs[2 * MAX_CACHE_LEVEL + 8];
    unsigned int nr = this_cpu_ci->num_leaves < ARRAY_SIZE(descs) ? this_cpu_ci->num_leaves : ARRAY_SIZE(descs);
    unsigned int filled = cache_leaves_from_clidr(read_sysreg(clidr_el1), this_cpu_ci->num_levels, nr, descs);
    for (unsigned int i = 0; i < filled; i++) {
        cacheinfo *leaf = &this_cpu_ci->info_list[i];
        leaf->type = (enum clidr_cache_type)descs[i].type;
        leaf->level = descs[i].level;
    }
    return 0;
}
