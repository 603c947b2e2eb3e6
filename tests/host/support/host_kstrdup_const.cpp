// Constant-string duplication for host builds: there is no read-only data
// section to recognise here, so every call makes a real copy.
#include <ovrel/slab.h>
#include <ovrel/string.h>

const char *kstrdup_const(const char *s, gfp_t flags) { return kstrdup(s, flags); }
void kfree_const(const void *p) { kfree(p); }
