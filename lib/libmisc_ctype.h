#pragma once
// Character classes of the kernel's character-type table (the Latin-1 table:
// 0xa0 is a space there too), for the text parsers of lib/. Kept private so
// that these parsers do not depend on the host's locale-aware versions.
#include <ovrel/types.h>

static inline bool lm_isspace(char c)
{
    unsigned char u = (unsigned char)c;
    return u == ' ' || (u >= '\t' && u <= '\r') || u == 0xa0;
}
static inline bool lm_isdigit(char c) { return c >= '0' && c <= '9'; }
static inline bool lm_isxdigit(char c)
{
    return lm_isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
static inline char lm_tolower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c | 0x20) : c; }
static inline bool lm_isalpha(char c) { c = lm_tolower(c); return c >= 'a' && c <= 'z'; }
