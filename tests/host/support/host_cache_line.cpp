// Host stand-in of the CPU's cache-line size (a common 64-byte line).
#include <asm/cache.h>

int cache_line_size(void) { return 64; }
