#include <ovrel/memregion.h>
#include <ovrel/idr.h>

static DEFINE_IDA(memregion_ids);

int memregion_alloc(gfp_t gfp)
{
    // -1 reads as the IDA's maximum id.
    return ida_alloc(&memregion_ids, gfp);
}

void memregion_free(int id) { ida_free(&memregion_ids, id); }
