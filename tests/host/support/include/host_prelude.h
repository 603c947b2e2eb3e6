// Force-included first into every host translation unit (portable code and
// host tests). It pulls in the host C library headers once, then renames the
// kernel library functions whose names the host C library also uses, so that
// tests exercise the kernel's own implementation and can still call the host
// one (as host_vsnprintf and so on) as an oracle.
#pragma once
#ifdef __cplusplus
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <cinttypes>
#include <climits>
// C++ library headers that use the renamed names internally must be seen
// before the renaming.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#if __has_include(<gtest/gtest.h>)
#include <gtest/gtest.h>
#endif
#endif

static inline int host_vsnprintf(char *b, size_t n, const char *f, va_list a) { return vsnprintf(b, n, f, a); }
__attribute__((format(printf, 3, 4))) static inline int host_snprintf(char *b, size_t n, const char *f, ...)
{
    va_list a;
    va_start(a, f);
    int r = vsnprintf(b, n, f, a);
    va_end(a);
    return r;
}

static inline int host_vsscanf(const char *b, const char *f, va_list a) { return vsscanf(b, f, a); }
__attribute__((format(scanf, 2, 3))) static inline int host_sscanf(const char *b, const char *f, ...)
{
    va_list a;
    va_start(a, f);
    int r = vsscanf(b, f, a);
    va_end(a);
    return r;
}

#define snprintf kernel_snprintf
#define vsnprintf kernel_vsnprintf
#define sprintf kernel_sprintf
#define vsprintf kernel_vsprintf
#define sscanf kernel_sscanf
#define vsscanf kernel_vsscanf
#define strsep kernel_strsep
#define sort kernel_sort
#define bsearch kernel_bsearch
