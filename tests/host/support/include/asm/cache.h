#pragma once
// The kernel header has no assembly: the host uses it as it is.
#include "../../../../../arch/arm64/include/asm/cache.h"
