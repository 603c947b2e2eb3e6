#pragma once
// Shell-style pattern matching: ?, *, [...] classes (with ! and ranges) and
// backslash escapes. An asterisk also matches slashes.
#include <ovrel/types.h>

// Common worker: `end` is the end of the string, or null when it is
// NUL-terminated.
bool glob_match_str(const char *pat, const char *str, const char *end);
[[nodiscard]] bool glob_match(const char *pat, const char *str);
[[nodiscard]] bool glob_match_len(const char *pat, const char *str, size_t len);
