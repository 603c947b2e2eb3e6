// expect: ignoring return value of function declared with 'nodiscard'
// An allocation whose failure nobody looks at.
#include <ovrel/slab.h>

void make_room(void)
{
    kmalloc(64, GFP_KERNEL);
}
