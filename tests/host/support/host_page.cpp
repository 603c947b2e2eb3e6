// Host versions of the architecture's whole-page operations.
#include <asm/page.h>
#include <string.h>

extern "C" void clear_page(void *addr) { memset(addr, 0, 4096); }
extern "C" void copy_page(void *to, const void *from) { memcpy(to, from, 4096); }
