#pragma once
// A location in the mount tree: a mount and a dentry on it.
struct vfsmount;
struct dentry;

// A held path owns one reference on each part; path_get and path_put take
// and drop both.
struct path {
    vfsmount *mnt;
    struct dentry *dentry;
};

// Takes a reference on the mount and, when present, on the dentry.
void path_get(const struct path *path);
// Drops the dentry reference, then the mount reference.
void path_put(const struct path *path);

static inline bool path_equal(const struct path *a, const struct path *b)
{
    return a->mnt == b->mnt && a->dentry == b->dentry;
}
