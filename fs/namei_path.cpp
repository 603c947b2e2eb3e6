// References on paths.
#include <ovrel/path.h>
#include "namei_ahead.h"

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
