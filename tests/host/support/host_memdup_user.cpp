// Host service: kernel copies of user memory (the address-space code's
// helpers), over the fake user range of host_uaccess.cpp.
#include <ovrel/uaccess.h>
#include <ovrel/err.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

void *memdup_user_nul(const void __user *src, size_t len)
{
    char *p = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!p)
        return ERR_PTR(-ENOMEM);
    if (copy_from_user(p, src, len)) {
        kfree(p);
        return ERR_PTR(-EFAULT);
    }
    p[len] = '\0';
    return p;
}
