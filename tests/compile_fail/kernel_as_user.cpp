// expect: no known conversion from 'char \*' to '__user void \*'
// A kernel buffer handed where a user address is expected: the copy would go
// through the unprivileged path and fault, or worse reach kernel memory.
#include <ovrel/uaccess.h>

unsigned long fill_reply(char *kernel_buf, const char *data, unsigned long n)
{
    return copy_to_user(kernel_buf, data, n);
}
