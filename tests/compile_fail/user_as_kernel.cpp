// expect: (pointer to address space '1' as a pointer to generic address space|removes 'noderef')
// A user buffer handed to a routine that reads kernel memory.
#include <ovrel/uaccess.h>

size_t parse_name(const char *name);

size_t take_name(const char __user *name)
{
    return parse_name(name);
}
