#pragma once
// Whether the image takes kmalloc and the object caches from this slab
// allocator (1) or still from the interim heap in kernel/standins.cpp (0).
// Host test programs build the allocator under other names either way.
#define SLUB_IN_KERNEL 1
