#pragma once
// String and memory routines of the kernel library. In the kernel they are
// the image's own; in host builds the host C library provides the same names.
#include <ovrel/types.h>
#include <ovrel/compiler.h>

#ifdef VMOVREL_HOST
#include <string.h>
#else
extern "C" {
char *strsep(char **s, const char *delim);
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *haystack, const char *needle);
char *strcpy(char *dst, const char *src);
char *strncpy(char *dst, const char *src, size_t n);
char *strcat(char *dst, const char *src);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strpbrk(const char *s, const char *accept);
}
#endif
// Copies at most size-1 bytes and always terminates; answers the number of
// bytes copied, or -7 (E2BIG) when the source did not fit.
ssize_t strscpy(char *dst, const char *src, size_t size);
size_t strlcpy(char *dst, const char *src, size_t size);
char *skip_spaces(const char *s);
char *strim(char *s);
char *strnstr(const char *haystack, const char *needle, size_t len);
#ifndef VMOVREL_HOST
extern "C" char *strchrnul(const char *s, int c);
#endif
// A kernel copy of `len` bytes of user memory with a NUL appended, or an
// error pointer (-14 on a fault, -12 without memory); freed with kfree.
[[nodiscard]] void *memdup_user_nul(const void __user *src, size_t len);
