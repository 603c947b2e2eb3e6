#pragma once
// The kernel's one text formatter (lib/vsprintf.cpp). In host builds the names
// that clash with the host C library are renamed by the host prelude.
#include <ovrel/compiler.h>

__printf(3, 4) int snprintf(char *buf, size_t size, const char *fmt, ...);
__printf(3, 0) int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int scnprintf(char *buf, size_t size, const char *fmt, ...);
__printf(3, 0) int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(2, 3) int sprintf(char *buf, const char *fmt, ...);
__printf(2, 0) int vsprintf(char *buf, const char *fmt, va_list args);
int sscanf(const char *buf, const char *fmt, ...);
int vsscanf(const char *buf, const char *fmt, va_list args);

// Allocated formatting (lib/vsprintf.cpp): null when the allocation fails.
__printf(2, 3) char *kasprintf(gfp_t gfp, const char *fmt, ...);
__printf(2, 0) char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
// May answer fmt itself (or the one "%s" argument) without copying: free the
// result with kfree_const.
__printf(2, 0) const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list args);

// The decimal digits of num right-aligned to width, without a terminator;
// 0 (nothing written) when they do not fit in size.
int num_to_str(char *buf, int size, unsigned long long num, unsigned int width);
// Reads a run of decimal digits at *s and advances *s past them.
int skip_atoi(const char **s);

// "%pV": a nested format and its argument list.
struct va_format {
    const char *fmt;
    va_list *va;
};

// "%ptR": a broken-down calendar time.
struct calendar_time {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;  // 0-11
    int tm_year; // years since 1900
};

// Plain "%p" prints a keyed hash of the pointer: the same identifier for the
// same pointer throughout a boot. ptr_to_hashval gives that identifier to
// other callers (-16 until the key exists).
int ptr_to_hashval(const void *ptr, unsigned long *hashval_out);
extern bool no_hash_pointers;
extern int kptr_restrict;
int no_hash_pointers_enable(char *str);
int debug_boot_weak_hash_enable(char *str);

// Binary printf: pack the arguments now, render the text later.
int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args);
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf);
__printf(3, 4) int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...);
