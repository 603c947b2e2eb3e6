// Mount namespaces: allocation, copying at clone and unshare, references.
#include "mount.h"
#include <ovrel/mnt_namespace.h>
#include <ovrel/err.h>

mnt_namespace *copy_mnt_ns(unsigned long flags, mnt_namespace *ns, user_namespace *user_ns,
                           fs_struct *new_fs)
{
    get_mnt_ns(ns);
    return ns;
}

void put_mnt_ns(mnt_namespace *ns)
{
    (void)ns;
}
