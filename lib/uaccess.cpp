// Out-of-line instances of the user copies, for callers that prefer a call
// to the inline expansion.
#include <ovrel/uaccess.h>

unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n)
{
    return copy_from_user(to, from, n);
}

unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n)
{
    return copy_to_user(to, from, n);
}
