#pragma once
// FIXME: references on dentries and mounts, until the dentry cache and the
// mount objects publish their headers.
struct dentry;
struct vfsmount;
struct dentry *dget(struct dentry *dentry);
void dput(struct dentry *dentry);
vfsmount *mntget(vfsmount *mnt);
void mntput(vfsmount *mnt);
