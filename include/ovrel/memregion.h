#pragma once
// System-wide small integer ids of memory regions.
#include <ovrel/gfp.h>

// The lowest free id, or -28 (no id left) / -12.
[[nodiscard]] int memregion_alloc(gfp_t gfp);
void memregion_free(int id);
