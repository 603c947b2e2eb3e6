// The consistency rules of an address-space description, kept apart so
// that they are checked the same way for one boundary or a whole record.
#include <ovrel/prctl.h>

bool prctl_mm_map_valid(const prctl_mm_map *m, unsigned long mmap_min, unsigned long task_size,
                        unsigned long data_limit)
{
    const u64 *v = &m->start_code;
    for (int i = 0; i < 11; i++)
        if (v[i] >= task_size || v[i] < mmap_min)
            return false;
    if (m->start_code >= m->end_code || m->start_data > m->end_data)
        return false;
    if (m->start_brk > m->brk || m->arg_start > m->arg_end || m->env_start > m->env_end)
        return false;
    // heap and data together within the data limit, when there is one
    if (data_limit != ~0UL && (m->brk - m->start_brk) + (m->end_data - m->start_data) > data_limit)
        return false;
    return true;
}
