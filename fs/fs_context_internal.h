#pragma once
// Shared between the context files.
#include <ovrel/fs_context.h>

// Sets up the adapter for types that only have the older mount method.
int legacy_init_fs_context(fs_context *fc);
// Drops the context's reference on its log ring.
void put_fc_log(fs_context *fc);
// Whether the context uses the legacy adapter.
bool fc_is_legacy(const fs_context *fc);
