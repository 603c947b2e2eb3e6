#pragma once
// Freestanding stand-in of the C header that the called libraries' headers
// include (format macros only).
#include <stdint.h>
#define PRId64 "lld"
#define PRIu64 "llu"
#define PRIx64 "llx"
#define PRIu32 "u"
#define PRIx32 "x"
