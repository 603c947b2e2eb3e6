// Spreading the vectors of a multi-queue device over the CPUs.
#include "internals.h"
#include <ovrel/slab.h>
#include <ovrel/group_cpus.h>

// Works out how many vectors a multi-queue device can use and which CPUs each one targets.
// Reserved vectors at the front and back keep the default mask, while those between are split into
// sets, spread by group_cpus_evenly and marked managed. A driver without calc_sets gets a single
// set covering them all.
static void default_calc_sets(irq_affinity *affd, unsigned int affvecs)
{
    affd->nr_sets = 1;
    affd->set_size[0] = affvecs;
}

irq_affinity_desc *irq_create_affinity_masks(unsigned int nvecs, irq_affinity *affd)
{
    unsigned int affvecs = nvecs > affd->pre_vectors + affd->post_vectors
                               ? nvecs - affd->pre_vectors - affd->post_vectors
                               : 0;
    if (!affd->calc_sets)
        affd->calc_sets = default_calc_sets;
    affd->calc_sets(affd, affvecs);
    if (WARN_ON_ONCE(affd->nr_sets > IRQ_AFFINITY_MAX_SETS))
        return nullptr;
    if (!affvecs)
        return nullptr;
    // The zeroed array leaves is_managed at 0 for reserved vectors. The caller owns the result.
    irq_affinity_desc *masks = (irq_affinity_desc *)kcalloc(nvecs, sizeof(*masks), GFP_KERNEL);
    if (!masks)
        return nullptr;
    unsigned int curvec;
    for (curvec = 0; curvec < affd->pre_vectors; curvec++)
        cpumask_copy(&masks[curvec].mask, &irq_default_affinity);
    unsigned int usedvecs = 0;
    for (unsigned int i = 0; i < affd->nr_sets; i++) {
        unsigned int this_vecs = affd->set_size[i];
        cpumask *result = group_cpus_evenly(this_vecs);
        if (!result) {
            kfree(masks);
            return nullptr;
        }
        for (unsigned int j = 0; j < this_vecs; j++)
            cpumask_copy(&masks[curvec + j].mask, &result[j]);
        kfree(result);
        curvec += this_vecs;
        usedvecs += this_vecs;
    }
    // With nvecs 10, one vector reserved at each end and a set of 8, curvec becomes 1 + 8 = 9, so
    // index 9 gets the default mask.
    curvec = affd->pre_vectors + (affvecs < usedvecs ? affvecs : usedvecs);
    for (; curvec < nvecs; curvec++)
        cpumask_copy(&masks[curvec].mask, &irq_default_affinity);
    for (unsigned int i = affd->pre_vectors; i < nvecs - affd->post_vectors; i++)
        masks[i].is_managed = 1;
    return masks;
}

unsigned int irq_calc_affinity_vectors(unsigned int minvec, unsigned int maxvec, const irq_affinity *affd)
{
    unsigned int resv = affd->pre_vectors + affd->post_vectors;
    if (resv > minvec)
        return 0;
    if (affd->calc_sets)
        return maxvec;
    // FIXME: counted under the CPU-hotplug read lock once CPU hotplug exists
    unsigned int possible = num_possible_cpus();
    // With 1 reserved vector, maxvec 16 and 8 possible CPUs the result is 1 + 8 = 9.
    return resv + (possible < maxvec - resv ? possible : maxvec - resv);
}
