// expect-success
// The accepted forms of the same operations: copies through user memory with
// their results checked, typed user pointers, and a drop said out loud.
#include <ovrel/errno.h>
#include <ovrel/slab.h>
#include <ovrel/uaccess.h>

int read_flag(const int __user *flag)
{
    int v;
    if (get_user(v, flag))
        return -EFAULT;
    return v;
}

long store_pair(user_ptr<u32> out, u32 a, u32 b)
{
    u32 pair[2] = {a, b};
    if (copy_to_user(out, pair, sizeof(pair)))
        return -EFAULT;
    return put_user(a, out.get());
}

int grab(unsigned long addr)
{
    char *buf = (char *)kmalloc(16, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    unsigned long left = copy_from_user(buf, (const void __user *)addr, 16);
    kfree(buf);
    return left ? -EFAULT : 0;
}

void hint(unsigned long addr)
{
    // a prefetch-like probe: a fault only means the data is not there yet
    char c;
    (void)copy_from_user(&c, (const char __user *)addr, 1);
}
