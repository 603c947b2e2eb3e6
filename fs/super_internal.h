#pragma once
// Shared between the super-block files (allocation and lookup, freezing and
// reconfiguring).
#include <ovrel/fs_super.h>

// Increments an active count unless it is zero (the super block is dying).
bool super_active_inc_not_zero(atomic_t *v);
// Entered with sb_lock held, returns with it released: true when an active
// reference was taken, with s_umount held for writing.
bool grab_super(super_block *s);
// The emergency walk: f on every live super block, without s_umount.
void __iterate_supers(void (*f)(super_block *, void *), void *arg);
// Writes the file system's state out (shutdown, freeze).
int super_sync(super_block *sb);

