// The memory report, over the page allocator of this test program.
#include "../../../mm/show_mem.cpp"
