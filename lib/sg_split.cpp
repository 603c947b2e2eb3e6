// Cutting one scatter-gather list, possibly DMA-mapped, into several new
// lists of given byte sizes without copying data.
#include <ovrel/scatterlist.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

// One output list: where it starts in the input and what it needs.
struct sg_splitter {
    scatterlist *in_first;
    int nents;
    long skip_first;
    u32 last_len;
    scatterlist *out;
    // entries allocated for `out`
    int out_nents;
};

// Finds each output's first input entry, offset, entry count and last
// length, over the physical lengths or (mapped) the DMA lengths. Stops as
// soon as the last split is complete.
static int sg_calculate_split(scatterlist *in, int nents, int nb_splits, long skip,
                              const size_t *sizes, sg_splitter *splitters, bool mapped)
{
    for (int i = 0; i < nb_splits; i++) {
        splitters[i].in_first = nullptr;
        splitters[i].nents = 0;
    }
    size_t size = sizes[0];
    int nb = nb_splits;
    sg_splitter *curr = splitters;
    scatterlist *sg;
    int i;
    for_each_sg(in, sg, nents, i) {
        size_t sglen = mapped ? sg_dma_len(sg) : sg->length;
        if (skip > (long)sglen) {
            skip -= (long)sglen;
            continue;
        }
        size_t len = min(size, sglen - skip);
        if (!curr->in_first) {
            curr->in_first = sg;
            curr->skip_first = skip;
        }
        size -= len;
        curr->nents++;
        curr->last_len = (u32)len;
        // further splits that start inside this same entry
        while (!size && (size_t)skip + len < sglen && --nb > 0) {
            curr++;
            size = *(++sizes);
            skip += (long)len;
            len = min(size, sglen - skip);
            curr->in_first = sg;
            curr->skip_first = skip;
            curr->nents = 1;
            curr->last_len = (u32)len;
            size -= len;
        }
        skip = 0;
        if (!size && --nb > 0) {
            curr++;
            size = *(++sizes);
        }
        // the last split is complete (its count may have gone below zero
        // in either test above)
        if (nb <= 0)
            break;
    }
    if (size)
        return -EINVAL;
    // every output needs an entry: an empty piece at the very end of the
    // input would give a list of none (and its end mark nowhere to go)
    for (int k = 0; k < nb_splits; k++)
        if (!splitters[k].in_first)
            return -EINVAL;
    return 0;
}

static void sg_split_phys(sg_splitter *splitters, int nb_splits)
{
    for (int i = 0; i < nb_splits; i++, splitters++) {
        scatterlist *in_sg = splitters->in_first;
        scatterlist *out_sg = splitters->out;
        for (int j = 0; j < splitters->nents; j++, out_sg++) {
            *out_sg = *in_sg;
            if (!j) {
                out_sg->offset += (u32)splitters->skip_first;
                out_sg->length -= (u32)splitters->skip_first;
            }
            sg_dma_address(out_sg) = 0;
            sg_dma_len(out_sg) = 0;
            in_sg = sg_next(in_sg);
        }
        sg_unmark_end(out_sg - 1);
        out_sg[-1].link &= ~SG_LINK_CHAIN;
        out_sg[-1].length = splitters->last_len;
        sg_mark_end(out_sg - 1);
    }
}

static void sg_split_mapped(sg_splitter *splitters, int nb_splits)
{
    for (int i = 0; i < nb_splits; i++, splitters++) {
        scatterlist *in_sg = splitters->in_first;
        scatterlist *out_sg = splitters->out;
        for (int j = 0; j < splitters->nents; j++, out_sg++) {
            sg_dma_address(out_sg) = sg_dma_address(in_sg);
            sg_dma_len(out_sg) = sg_dma_len(in_sg);
            if (!j) {
                sg_dma_address(out_sg) += splitters->skip_first;
                sg_dma_len(out_sg) -= (u32)splitters->skip_first;
            }
            in_sg = sg_next(in_sg);
        }
        sg_dma_len(--out_sg) = splitters->last_len;
    }
}

int sg_split(scatterlist *in, int in_mapped_nents, long skip, int nb_splits,
             const size_t *split_sizes, scatterlist **out, int *out_mapped_nents, gfp_t gfp_mask)
{
    if (nb_splits <= 0)
        return -EINVAL;
    sg_splitter *splitters =
        (sg_splitter *)kcalloc((size_t)nb_splits, sizeof(*splitters), gfp_mask);
    if (!splitters)
        return -ENOMEM;
    int ret = sg_calculate_split(in, sg_nents(in), nb_splits, skip, split_sizes, splitters, false);
    if (ret < 0)
        goto err;
    ret = -ENOMEM;
    for (int i = 0; i < nb_splits; i++) {
        splitters[i].out = (scatterlist *)kmalloc_array((size_t)splitters[i].nents,
                                                        sizeof(scatterlist), gfp_mask);
        if (!splitters[i].out)
            goto err;
        splitters[i].out_nents = splitters[i].nents;
    }
    // the physical fill clears the DMA fields the mapped pass then sets
    sg_split_phys(splitters, nb_splits);
    if (in_mapped_nents) {
        ret = sg_calculate_split(in, in_mapped_nents, nb_splits, skip, split_sizes, splitters,
                                 true);
        if (ret < 0)
            goto err;
        // a mapping never has more pieces than the memory it maps
        for (int i = 0; i < nb_splits; i++) {
            if (splitters[i].nents > splitters[i].out_nents) {
                ret = -EINVAL;
                goto err;
            }
        }
        sg_split_mapped(splitters, nb_splits);
    }
    for (int i = 0; i < nb_splits; i++) {
        out[i] = splitters[i].out;
        if (out_mapped_nents)
            out_mapped_nents[i] = splitters[i].nents;
    }
    kfree(splitters);
    return 0;

err:
    for (int i = 0; i < nb_splits; i++)
        kfree(splitters[i].out);
    kfree(splitters);
    return ret;
}
