// Kernel copies of user memory (the host tests have their own over a fake
// user range).
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>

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
