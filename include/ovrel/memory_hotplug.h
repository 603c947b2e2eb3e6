#pragma once
// Memory hot-add and hot-remove: what the architecture provides.
#include <ovrel/range.h>

// Physical addresses hot-added memory may use: those the linear map reaches.
range arch_get_mappable_range(void);
