#pragma once
// UCS-2 strings (arrays of 16-bit code units ended by 0), as firmware hands
// them over, and their conversion to UTF-8.
#include <ovrel/types.h>

typedef u16 ucs2_char_t;

// Code units before the terminator (at most maxlength).
unsigned long ucs2_strnlen(const ucs2_char_t *s, size_t maxlength);
unsigned long ucs2_strlen(const ucs2_char_t *s);
// Size in bytes without the terminator, of at most maxlength bytes.
unsigned long ucs2_strsize(const ucs2_char_t *data, unsigned long maxlength);
// -1, 0 or 1 over at most len code units compared as unsigned values.
int ucs2_strncmp(const ucs2_char_t *a, const ucs2_char_t *b, size_t len);
// Bytes of the UTF-8 form (surrogate halves are encoded one by one).
unsigned long ucs2_utf8size(const ucs2_char_t *src);
// Converts while each unit's encoding fits in maxlength bytes; writes the
// terminator only when a byte is left. Answers the bytes written without it.
unsigned long ucs2_as_utf8(u8 *dest, const ucs2_char_t *src, unsigned long maxlength);
