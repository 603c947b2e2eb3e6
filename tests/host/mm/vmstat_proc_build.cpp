// The statistics files' text generators, in a unit of their own: they
// allocate through the shared host library's kmalloc, whose names the slab
// host tests rename in the unit they share with the page allocator.
#include "../../../mm/vmstat_proc.cpp"
