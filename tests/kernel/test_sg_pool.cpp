// Chained scatter-gather tables whose chunks come from the boot-time pools,
// with and without a first chunk embedded by the caller.
#include <ovrel/ktest.h>
#include <ovrel/scatterlist.h>
#include <ovrel/slab.h>

KTEST(sg_pool_chained_tables)
{
    static scatterlist first[8];
    sg_table t;

    // fits in the caller's chunk: nothing else is used
    t.sgl = first;
    KASSERT(sg_alloc_table_chained(&t, 5, first, 8) == 0);
    KEXPECT(t.sgl == first && t.cpu_nents == 5 && t.nents == 5);
    KEXPECT(sg_is_last(&first[4]));
    sg_free_table_chained(&t, 8);

    // 7 data entries and a chain in the caller's chunk, 13 in a pool chunk
    t.sgl = first;
    KASSERT(sg_alloc_table_chained(&t, 20, first, 8) == 0);
    KEXPECT(t.sgl == first && t.cpu_nents == 20);
    KEXPECT(sg_is_chain(&first[7]));
    scatterlist *second = sg_chain_ptr(&first[7]);
    KEXPECT(ksize(second) >= 16 * sizeof(scatterlist));
    KEXPECT(sg_is_last(&second[12]));
    KEXPECT(sg_nents(t.sgl) == 20);
    KEXPECT(sg_next(&first[6]) == second);
    sg_free_table_chained(&t, 8);
    KEXPECT(t.sgl == nullptr);

    // no caller chunk: pool chunks of at most 128 entries, chained
    KASSERT(sg_alloc_table_chained(&t, 300, nullptr, 0) == 0);
    KEXPECT(t.cpu_nents == 300);
    KEXPECT(sg_nents(t.sgl) == 300);
    KEXPECT(sg_is_chain(&t.sgl[127]));
    scatterlist *last = sg_last(t.sgl, 300);
    KEXPECT(sg_is_last(last));
    sg_free_table_chained(&t, 0);
}
