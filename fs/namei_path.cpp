// References on paths.
#include <ovrel/path.h>
#include <ovrel/dcache.h>
#include <ovrel/mount.h>

// Takes and drops a path's two references, the dentry's going first while the mount still pins the
// superblock.
void path_get(const struct path *path)
{
    mntget(path->mnt);
    if (path->dentry)
        dget(path->dentry);
}

void path_put(const struct path *path)
{
    dput(path->dentry);
    mntput(path->mnt);
}
