#pragma once
// declared ahead of its implementation (file status); the owner's header
// carries the same declaration
struct inode;
struct kstat;
struct user_namespace;
void generic_fillattr(struct user_namespace *mnt_userns, struct inode *inode, struct kstat *stat);
