// expect: (reading|writing) variable 'count' requires holding spinlock 'lists->lock'
// A field that names its lock cannot be touched without that lock.
#include <ovrel/spinlock.h>

struct counted_list {
    spinlock lock;
    int count __guarded_by(lock);
};

int counted_list_add(counted_list *lists)
{
    lists->count++;
    return lists->count;
}
