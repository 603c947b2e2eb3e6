// Supplementary group lists: allocation, sorting and membership search.
// Portable: the lists are plain sorted arrays.
#include <ovrel/cred.h>
#include <ovrel/slab.h>
#include <ovrel/sort.h>

// Keeps supplementary group ids in one allocation, a header followed by the id array, and answers
// membership by binary search. A new list starts with one reference and uninitialised ids, so the
// caller fills them and runs groups_sort before groups_search; on an unsorted list the search can
// miss members.
group_info *groups_alloc(int gidsetsize)
{
    if (gidsetsize < 0 || (size_t)gidsetsize > (((size_t)1 << 31) - sizeof(group_info)) / sizeof(kgid_t))
        return nullptr;
    // large lists fall back to virtually contiguous memory
    group_info *gi = (group_info *)kvmalloc(sizeof(group_info) + sizeof(kgid_t) * gidsetsize, GFP_KERNEL_ACCOUNT);
    if (!gi)
        return nullptr;
    atomic_set(&gi->usage, 1);
    gi->ngroups = gidsetsize;
    return gi;
}

void groups_free(group_info *gi)
{
    kvfree(gi);
}

static int gid_cmp(const void *a, const void *b)
{
    kgid_t ga = *(const kgid_t *)a, gb = *(const kgid_t *)b;
    return gid_gt(ga, gb) - gid_lt(ga, gb);
}

void groups_sort(group_info *gi)
{
    sort(gi->gid, gi->ngroups, sizeof(*gi->gid), gid_cmp, nullptr);
}

bool groups_search(const group_info *gi, kgid_t grp)
{
    if (!gi)
        return false;
    // The range is half-open: with ids 10, 20, 30 and grp 30, mid 1 moves left to 2, then mid 2
    // matches.
    unsigned int left = 0, right = gi->ngroups;
    while (left < right) {
        unsigned int mid = (left + right) / 2;
        if (gid_gt(grp, gi->gid[mid]))
            left = mid + 1;
        else if (gid_lt(grp, gi->gid[mid]))
            right = mid;
        else
            return true;
    }
    return false;
}
