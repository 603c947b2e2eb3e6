#pragma once
// declared ahead of their implementation (page-cache write-back, file
// status); the owners' headers carry the same declarations
#include <ovrel/types.h>
struct address_space;
struct folio;
struct inode;
struct kstat;
struct user_namespace;
bool folio_mark_dirty(folio *folio);
bool noop_dirty_folio(address_space *mapping, folio *folio);
void generic_fillattr(struct user_namespace *mnt_userns, struct inode *inode, struct kstat *stat);
