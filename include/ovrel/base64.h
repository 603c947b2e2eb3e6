#pragma once
// Base64 with the RFC 4648 alphabet and '=' padding.
#include <ovrel/types.h>

#define BASE64_CHARS(nbytes) (((nbytes) + 2) / 3 * 4)

// Characters written (no terminator); 0 for srclen <= 0.
int base64_encode(const u8 *src, int srclen, char *dst);
// Bytes written, or -1: a character outside the alphabet, or left-over bits
// that are not zero. Padding is optional and may appear anywhere.
int base64_decode(const char *src, int srclen, u8 *dst);
