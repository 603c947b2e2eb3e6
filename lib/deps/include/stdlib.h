#pragma once
// Freestanding stand-in of the C header that the called libraries' headers
// include; the functions are the kernel's (lib/deps).
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *malloc(size_t size);
void *calloc(size_t n, size_t size);
void *realloc(void *p, size_t size);
void free(void *p);
#ifdef __cplusplus
}
#endif
